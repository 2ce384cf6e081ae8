#pragma once
// The recipe files compiled into the executable, as the build embedded them
// from nimbrel-recipes-data/ (sorted by path).
#include <span>
#include <string_view>

namespace nimbrel::core {

struct EmbeddedFile {
  std::string_view path;  // relative to nimbrel-recipes-data/, e.g. "qwen3/qwen3-8b.yaml"
  std::string_view text;
};

std::span<const EmbeddedFile> embedded_recipe_files();

}  // namespace nimbrel::core
