/*
 * Maps a repository id to its cache directory and inspects that directory for usable weights.
 * `hub_dir` builds the path without touching the disk, and `cache_state` then searches the
 * revisions under it through `has_weights`. File system errors are not reported: they count as
 * absent or as no weights. `is_hub_id` is a separate and stricter test, which `hub_dir` does not
 * apply.
 */
#include "nimbrelctl-core/hfcache.h"

#include <array>
#include <string>
#include <vector>

#include "nimbrelctl-core/docker/quote.h"

namespace nimbrel::core {
namespace fs = std::filesystem;
namespace {

// A revision's files live in it and up to this many directory levels below.
constexpr unsigned kRevisionDepth = 3;

// Reads metadata following links, as a test that the target exists.
bool resolves(const fs::path& path) {
  // `status` follows links, so a dangling link gives `not_found`; the error code form keeps an
  // unreadable path from throwing.
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool is_weight_file(const std::string& name) {
  static constexpr std::array<std::string_view, 5> kExtensions = {"safetensors", "gguf", "bin", "pt", "pth"};
  // Only the last extension counts, and case matters: "model.safetensors.index.json" is an index,
  // not a weight file.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  for (auto e : kExtensions)
    if (ext == e) return true;
  return false;
}

bool has_weights(const fs::path& dir, unsigned depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  // Subdirectories wait until the files at this level are checked, so a weight file near the top
  // ends the search without descending.
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    auto own = it->symlink_status(type_ec);
    if (type_ec) continue;
    // Links to directories are not followed: a cache only links files.
    if (own.type() == fs::file_type::directory) {
      subdirs.push_back(it->path());
      continue;
    }
    if (!is_weight_file(it->path().filename().string())) continue;
    // A link into a blob that never finished downloading does not count.
    if (resolves(it->path())) return true;
  }
  // Starting from 3, the revision directory and three levels below it are read; a file four levels
  // down is not found.
  if (depth == 0) return false;
  for (const auto& sub : subdirs)
    if (has_weights(sub, depth - 1)) return true;
  return false;
}

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool is_id_edge(char c) { return is_id_character(c) && c != '-' && c != '.'; }

// One half of a repository id.
bool is_id_part(std::string_view part) {
  if (part.empty() || !is_id_edge(part.front()) || !is_id_edge(part.back())) return false;
  for (char c : part)
    if (!is_id_character(c)) return false;
  // `hub_dir` joins the halves with "--", so a half holding it would be ambiguous: "a--b/c" and
  // "a/b--c" would both become "models--a--b--c".
  return part.find("--") == std::string_view::npos && part.find("..") == std::string_view::npos;
}

}  // namespace

bool is_hub_id(std::string_view repo) {
  const auto slash = repo.find('/');
  if (repo.size() > kMaxHubIdLength || slash == std::string_view::npos) return false;
  // A second "/" lands in the name half and is refused there, since it is not an id character.
  return is_id_part(repo.substr(0, slash)) && is_id_part(repo.substr(slash + 1));
}

std::string download_command(std::string_view repo) { return "hf download " + docker::shell_quote(repo); }

std::optional<fs::path> hub_dir(const fs::path& root, std::string_view repo) {
  // Turns away local paths such as "./org/name" or "~/models" before the split at the slash could
  // take them for an id.
  if (!repo.empty() && (repo.front() == '.' || repo.front() == '/' || repo.front() == '~')) return std::nullopt;
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view org = repo.substr(0, slash);
  std::string_view name = repo.substr(slash + 1);
  if (org.empty() || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return root / "hub" / ("models--" + std::string(org) + "--" + std::string(name));
}

CacheState cache_state(const fs::path& model_dir) {
  if (!resolves(model_dir)) return CacheState::Absent;
  std::error_code ec;
  fs::directory_iterator it(model_dir / "snapshots", ec);
  // A model directory without a readable "snapshots" exists but offers nothing to load.
  if (ec) return CacheState::NoWeights;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // One revision with weights is enough, whichever it is; the result does not say which.
    if (has_weights(it->path(), kRevisionDepth)) return CacheState::Weights;
  }
  return CacheState::NoWeights;
}

}  // namespace nimbrel::core
