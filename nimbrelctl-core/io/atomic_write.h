#pragma once
// The one way this system replaces a file: FileSystem::write_atomic and the
// secret files both go through it. A reader, or the machine after a crash,
// sees either the old contents or the new ones whole, never a mix.
//
// Each write gets a temporary sibling of its own, `.{name}.tmp{pid}.{n}`
// (the process id and a process-wide counter; created exclusively, so two
// writers, in one process or in two, never share one). The data is flushed
// to the disk before the rename and the directory after it, so success means
// durable; on any failure the temporary file is removed again.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::io {

struct ReplaceOptions {
  // Permission bits of a new file, subject to the umask unless `exact`.
  mode_t mode = 0666;
  // Set `mode` outright: the umask cannot widen or narrow it.
  bool exact = false;
  // The temporary's name stem when the target's own name is not text.
  std::string_view fallback_name = "nimbrelctl";
};

// The step that failed, so that each caller can word its own message.
enum class ReplaceStep {
  Create,          // making the temporary file
  Write,           // writing the bytes into it
  Flush,           // flushing them to the disk
  Rename,          // renaming it over the target
  FlushDirectory,  // flushing the directory that holds the rename
};

struct ReplaceFailure {
  ReplaceStep step;
  std::filesystem::path temporary;  // already removed again
  Error cause;                      // the operating system's error
};

// Replaces `target` (whose directory must exist) with `bytes`. A symbolic
// link at `target` is replaced by a file; resolve it first to keep it.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                 const ReplaceOptions& options);

// Flushes the directory that holds `target` (the working directory for a
// bare name), so that a rename or link just made in it survives a crash.
// The operating system's error without context; a file system that cannot
// flush a directory (EINVAL) has nothing more to do and counts as flushed.
Status flush_directory_of(const std::filesystem::path& target);

// The process id in a temporary file's name, when `name` is one that
// replace_file makes; nothing for any other name.
std::optional<pid_t> temporary_writer(std::string_view name);

// Whether a process with `pid` exists (one of another account's counts).
bool process_exists(pid_t pid);

// A writer killed between creating its temporary file and renaming it
// leaves the file behind, and nothing else ever removes it. Removes, from
// `dir` alone (not below it), every regular file named as replace_file
// names its temporaries whose writer `exists` says is gone, and gives their
// paths. A file that cannot be removed is left, and so is anything that
// cannot be inspected; only a directory that cannot be read is an error.
Result<std::vector<std::filesystem::path>> remove_abandoned_temporaries(
    const std::filesystem::path& dir, const std::function<bool(pid_t)>& exists = process_exists);

}  // namespace nimbrel::core::io
