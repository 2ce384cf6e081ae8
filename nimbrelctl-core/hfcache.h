#pragma once
// The layout of the model cache on the host. Launches run with the model hub
// offline, so before a container starts the callers ask here whether the
// model's weights are already in the cache.
//
// Layout: {root}/hub/models--{org}--{name}/snapshots/{revision}/<files>,
// where the files are usually links into the repository's blob store.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::core {

enum class CacheState {
  Absent,     // the model directory does not exist or cannot be examined
  NoWeights,  // it exists, but no revision holds a weight file (an interrupted download)
  Weights,    // some revision holds a weight file whose target exists
};

// The model's directory under the cache root, or nothing when `repo` is not
// an "org/name" repository id (a path-like or malformed id has no place in
// the cache, and the caller then skips the check).
std::optional<std::filesystem::path> hub_dir(const std::filesystem::path& root, std::string_view repo);

// Reads the file system only.
CacheState cache_state(const std::filesystem::path& model_dir);

// The longest repository id the hub accepts.
inline constexpr std::size_t kMaxHubIdLength = 96;

// Whether `repo` is a model repository id as the hub makes them: an
// organisation and a name joined by one "/", each of ASCII letters, digits,
// "-", "_" and ".", beginning and ending with a letter, a digit or "_",
// with no "--" or ".." anywhere, at most kMaxHubIdLength bytes in all.
bool is_hub_id(std::string_view repo);

// The command that fetches `repo` into the cache, for a person to run: the
// id quoted as every command line this program shows is.
std::string download_command(std::string_view repo);

}  // namespace nimbrel::core
