# Writes OUT: a C++ source holding every .yaml file below ROOT as text, so the
# executable reads no recipe file at run time.
file(GLOB_RECURSE FILES ${ROOT}/*.yaml)
list(SORT FILES)
set(body "")
set(count 0)
foreach(f ${FILES})
  file(RELATIVE_PATH rel ${ROOT} ${f})
  file(READ ${f} text)
  string(FIND "${text}" ")nimbrel\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the embedding delimiter")
  endif()
  string(APPEND body "    {\"${rel}\", R\"nimbrel(${text})nimbrel\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  string(APPEND body "    {\"\", \"\"},\n")
endif()
file(WRITE ${OUT}.tmp
"// Generated from nimbrel-recipes-data/; do not edit.
#include \"nimbrelctl-core/embedded_recipes.h\"

namespace nimbrel::core {
namespace {
const EmbeddedFile kFiles[] = {
${body}};
}  // namespace

std::span<const EmbeddedFile> embedded_recipe_files() {
  return std::span<const EmbeddedFile>(kFiles, ${count});
}
}  // namespace nimbrel::core
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
