// Recipe files come from git registries that anyone may publish: reading one
// must never crash, and a recipe it yields must hold the model's guarantees.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-core/flags.h"
#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-core/scalar.h"

using namespace nimbrel::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A short text is also an `-o` value.
  if (size < 64) (void)scalar_from_yaml(text);
  auto parsed = Recipe::parse("fuzz", text, RecipeSource{RecipeSource::Registry{"lab", "https://example.org/x.git"}});
  if (!parsed) {
    if (parsed.error().message().rfind("fuzz: ", 0) != 0) std::abort();
    return 0;
  }
  const Recipe& r = *parsed;
  if (r.min_nodes < 1) std::abort();
  if (r.max_nodes && *r.max_nodes < r.min_nodes) std::abort();
  if (r.model.empty() || r.container.empty()) std::abort();
  if (r.content_hash().size() != 64) std::abort();
  auto reason = r.launchable();
  if (reason.has_value() == r.is_launchable()) std::abort();
  if (reason) (void)reason->message();
  auto resolved = ResolvedConfig::resolve(r.defaults, {}, {});
  (void)flags::validate_no_alias_conflict(resolved);
  auto rendered = flags::render(resolved);
  if (rendered.unmapped.size() > resolved.settings.size()) std::abort();
  return 0;
}
