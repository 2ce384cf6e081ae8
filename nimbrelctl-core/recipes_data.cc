#include "nimbrelctl-core/recipes_data.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace nimbrel::core::recipes_data {
namespace {

bool valid_utf8(std::string_view s) {
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// Tree order: each directory's entries ascend by name, so paths compare part
// by part ("a/x" before "a-b/x", although '-' sorts before '/').
bool tree_less(std::string_view a, std::string_view b) {
  for (;;) {
    std::size_t ea = a.find('/'), eb = b.find('/');
    std::string_view pa = a.substr(0, ea), pb = b.substr(0, eb);
    if (pa != pb) return pa < pb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return ea == std::string_view::npos && eb != ea;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace

std::vector<RecipeFile> select(std::span<const EmbeddedFile> tree) {
  std::vector<const EmbeddedFile*> files;
  for (const EmbeddedFile& f : tree) files.push_back(&f);
  std::stable_sort(files.begin(), files.end(),
                   [](const EmbeddedFile* a, const EmbeddedFile* b) { return tree_less(a->path, b->path); });
  std::vector<RecipeFile> out;
  for (const EmbeddedFile* f : files) {
    std::string_view file_name = f->path.substr(f->path.rfind('/') + 1);
    std::size_t dot = file_name.rfind('.');
    // A name whose only dot is its first character has no extension.
    if (dot == std::string_view::npos || dot == 0 || file_name.substr(dot + 1) != "yaml") continue;
    if (!valid_utf8(f->path) || !valid_utf8(f->text)) continue;
    out.push_back(RecipeFile{file_name.substr(0, dot), f->path, f->text});
  }
  std::stable_sort(out.begin(), out.end(), [](const RecipeFile& a, const RecipeFile& b) { return a.name < b.name; });
  return out;
}

// The embedded files never change, so they are selected once: every lookup
// by name would otherwise check the whole tree's text again.
static const std::vector<RecipeFile>& selected() {
  static const std::vector<RecipeFile> files = select(embedded_recipe_files());
  return files;
}

std::vector<RecipeFile> all() { return selected(); }

std::optional<RecipeFile> get(std::string_view name) {
  for (const RecipeFile& f : selected()) {
    if (f.name == name) return f;
  }
  return std::nullopt;
}

}  // namespace nimbrel::core::recipes_data
