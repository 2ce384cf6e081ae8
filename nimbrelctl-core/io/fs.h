#pragma once
// Ordinary files the system owns or reads: the registries file, the recipe
// files of a registry clone, the agent's service definition; the files the
// agent keeps (the pins, the cluster record), read and replaced whole; and
// the reading and first creation of secret files (the node key, the browser
// token) and the opening of lock files, so that a test can stand in for a
// secret that cannot be read or a lock that cannot be made. Secret and kept
// files are replaced through the secret writer (private_file.h).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::io {

// A directory whose files another party supplies (a registry's recipe
// directory) and the root every read of them must stay inside (its clone),
// each as written and as its real path, every link followed. Resolved once
// for any number of reads: a registry of thousands of files costs one
// resolution of its root, not one per file.
struct ContainedDir {
  std::filesystem::path root;
  std::filesystem::path real_root;
  std::filesystem::path dir;
  std::filesystem::path real_dir;
};

// What a reader or writer of a file this program keeps does with a
// symbolic link at the file's own path.
enum class Links {
  Follow,    // go on to the link's destination
  NoFollow,  // a reader refuses the link; a writer replaces the link itself
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file as text; a file that is not valid UTF-8 is an error.
  virtual Result<std::string> read_to_string(const std::filesystem::path& path) const = 0;

  // The text of the regular file at `path`, for files another party
  // supplies (a registry's clone): read only when its real path, every link
  // followed, lies inside the real path of `root`, and only up to `limit`
  // bytes. A link that leads out of `root`, anything but a regular file (a
  // device, a FIFO, a directory) and a longer file are refused
  // (InvalidInput) with a short reason, before anything is read: a FIFO is
  // looked at, never opened, so it cannot block, and a device is never
  // read, so it cannot feed bytes for ever. A path that does not exist, or
  // whose root does not, is NotFound; text that is not UTF-8 is refused as
  // by read_to_string.
  virtual Result<std::string> read_contained(const std::filesystem::path& root, const std::filesystem::path& path,
                                             std::size_t limit) const = 0;

  // The real paths of `root` and of `dir`, for reading many files of one
  // directory with the read_contained below. `dir` need not lie inside
  // `root`: what is read from it is checked file by file. A root or
  // directory that does not exist is NotFound.
  virtual Result<ContainedDir> resolve_contained(const std::filesystem::path& root,
                                                 const std::filesystem::path& dir) const = 0;
  // As read_contained above, with the root and the directory already
  // resolved: the same refusals, the same messages. A file directly in
  // `at.dir` that is not a link costs no resolution at all; any other path
  // is resolved whole.
  virtual Result<std::string> read_contained(const ContainedDir& at, const std::filesystem::path& path,
                                             std::size_t limit) const = 0;
  // The text of a file this program keeps in its state directory (the pins,
  // the cluster record), which another program, a crash or a careless hand
  // may have left as something else: read only when it is a regular file of
  // at most `limit` bytes, and with Links::NoFollow only when it is not a
  // symbolic link. A FIFO is looked at, never opened, so it cannot block; a
  // device is never read, so it cannot feed bytes for ever. What is refused
  // is InvalidInput, "it is a FIFO, not a regular file", "it is larger than
  // 1 MiB" and the like, said before anything is read. Otherwise the
  // operating system's error without context (NotFound when nothing is
  // there), or "stream did not contain valid UTF-8" as by read_to_string;
  // callers say what they were reading.
  virtual Result<std::string> read_kept(const std::filesystem::path& path, std::size_t limit,
                                        Links links) const = 0;

  // Replaces such a file through the secret writer (private_file.h): owner
  // only, whole or not at all. With Links::Follow a symbolic link at `path`
  // keeps pointing where it did and its destination is replaced; with
  // Links::NoFollow the link itself is replaced and its destination left
  // alone. The directory must exist. The writer's errors, with its context.
  virtual Status write_kept(const std::filesystem::path& path, std::string_view bytes, Links links) const = 0;

  // Replaces the file in one step, durably (io/atomic_write.h: a temporary
  // sibling of this write's own, flushed, renamed over `path`, the directory
  // flushed). Missing parent directories are created. On failure the target
  // is untouched and no temporary file is left behind.
  virtual Status write_atomic(const std::filesystem::path& path, std::string_view bytes) const = 0;

  // Whether the path's metadata can be read, following symbolic links. Only
  // a not-found answer (a missing path or a dangling link) means false; any
  // other failure (say, a folder we may not search) is an error, so that
  // nobody mistakes an unreadable file for an absent one and replaces it.
  virtual Result<bool> exists(const std::filesystem::path& path) const = 0;

  // Creates the directory and its missing parents; an existing one is fine.
  virtual Status create_dir_all(const std::filesystem::path& path) const = 0;

  // The entries of `dir` (not recursive) whose extension is exactly
  // `extension` (no dot, case-sensitive), as full paths in ascending path
  // order. No type check is made. A directory that does not exist (or is not
  // a directory) lists as empty; one that cannot be opened for another
  // reason is an error.
  virtual Result<std::vector<std::filesystem::path>> list_files(const std::filesystem::path& dir,
                                                                std::string_view extension) const = 0;

  // Removes the file; one that does not exist is success.
  virtual Status remove_file(const std::filesystem::path& path) const = 0;

  // The space an unprivileged user may still fill on the file system that
  // holds `path`, measured at its nearest existing ancestor when it does not
  // exist yet. Nothing when that cannot be measured (a folder we may not
  // search, a loop of links, a count too large for 64 bits).
  virtual std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) const = 0;

  // Reads the whole secret file, but never more than `limit` bytes: a longer
  // file comes back as `limit` + 1 bytes, enough for the caller to refuse
  // it. The buffer is sized once, so no reallocation leaves a copy of a
  // secret behind; the caller wipes what it gets. Gives the operating
  // system's error without context.
  virtual Result<std::string> read_secret(const std::filesystem::path& path, std::size_t limit) const = 0;

  // Creates the secret file at `path` with `bytes` unless a file (or link)
  // is already there. The bytes go through the owner-only secret writer to a
  // private sibling, which is then hard-linked to `path`: the link either
  // makes a complete file appear or fails because another process placed its
  // own first. True when ours was placed, false when one was already there
  // (read that one instead). The writer's errors are returned unchanged; a
  // failed link is "creating {path}".
  virtual Result<bool> create_secret(const std::filesystem::path& path, std::string_view bytes) const = 0;

  // Opens the file that stands for a lock (io/lock.h), read and write; with
  // `create`, one that does not exist is made, owner-only. The operating
  // system's error without context ("not found" when the folder is missing).
  virtual Result<Fd> open_lock_file(const std::filesystem::path& path, bool create) const = 0;
};

// The operating system's files. Stateless: one value may be shared freely.
class StdFileSystem final : public FileSystem {
 public:
  Result<std::string> read_to_string(const std::filesystem::path& path) const override;
  Result<std::string> read_contained(const std::filesystem::path& root, const std::filesystem::path& path,
                                     std::size_t limit) const override;
  Result<ContainedDir> resolve_contained(const std::filesystem::path& root,
                                         const std::filesystem::path& dir) const override;
  Result<std::string> read_contained(const ContainedDir& at, const std::filesystem::path& path,
                                     std::size_t limit) const override;
  Result<std::string> read_kept(const std::filesystem::path& path, std::size_t limit, Links links) const override;
  Status write_kept(const std::filesystem::path& path, std::string_view bytes, Links links) const override;
  Status write_atomic(const std::filesystem::path& path, std::string_view bytes) const override;
  Result<bool> exists(const std::filesystem::path& path) const override;
  Status create_dir_all(const std::filesystem::path& path) const override;
  Result<std::vector<std::filesystem::path>> list_files(const std::filesystem::path& dir,
                                                        std::string_view extension) const override;
  Status remove_file(const std::filesystem::path& path) const override;
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) const override;
  Result<std::string> read_secret(const std::filesystem::path& path, std::size_t limit) const override;
  Result<bool> create_secret(const std::filesystem::path& path, std::string_view bytes) const override;
  Result<Fd> open_lock_file(const std::filesystem::path& path, bool create) const override;
};

// Creates `path` and its missing parents, each one 0700 whatever the
// umask: what this program keeps is no other account's to read, and a
// directory another account may write in lets it swap a file for a link.
// Directories that exist are left as they are. Gives the operating
// system's error (no context) on failure; an existing directory is success.
Status make_dirs(const std::filesystem::path& path);

// The whole file as text: the one way this system reads a file whole.
// Gives the operating system's error without context, or "stream did not
// contain valid UTF-8" (InvalidInput) for a file that is not UTF-8 text;
// callers say what they were reading.
Result<std::string> read_file(const std::filesystem::path& path);

// Whether `path` is `dir` or lies below it, comparing whole components, with
// empty and "." ones left out ("a/b/" and "a/./b" are "a/b"). Nothing is
// resolved: ".." is a component like any other.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`, retrying short writes.
Status write_all(int fd, std::string_view bytes);

}  // namespace nimbrel::core::io
