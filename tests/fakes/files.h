#pragma once
// A file system held in memory, for code that only reads: the files it is
// given read back as their text, those marked unreadable fail with the
// test's error, every other path is missing, and the free space is whatever
// the test says. Writing is refused, so a test notices code that writes
// where it should only read.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-core/io/fs.h"

namespace nimbrel::testing {

class FakeFiles final : public core::io::FileSystem {
 public:
  std::map<std::filesystem::path, std::string> texts;
  std::map<std::filesystem::path, int> unreadable;  // the errno each read gives
  std::optional<std::uint64_t> free;                // the same answer for every path
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> listed;

  Result<std::string> read_to_string(const std::filesystem::path& path) const override {
    if (auto failing = unreadable.find(path); failing != unreadable.end())
      return fail(Error::from_errno(failing->second));
    auto it = texts.find(path);
    if (it == texts.end()) return fail(Error::from_errno(ENOENT));
    return it->second;
  }
  // Every text lies inside any root here; only the size is checked.
  Result<std::string> read_contained(const std::filesystem::path&, const std::filesystem::path& path,
                                     std::size_t limit) const override {
    auto text = read_to_string(path);
    if (text && text->size() > limit) return fail("larger than the limit", ErrorKind::InvalidInput);
    return text;
  }
  Result<core::io::ContainedDir> resolve_contained(const std::filesystem::path& root,
                                                   const std::filesystem::path& dir) const override {
    return core::io::ContainedDir{root, root, dir, dir};
  }
  Result<std::string> read_contained(const core::io::ContainedDir& at, const std::filesystem::path& path,
                                     std::size_t limit) const override {
    return read_contained(at.root, path, limit);
  }
  // Every text is a regular file here; only the size is checked.
  Result<std::string> read_kept(const std::filesystem::path& path, std::size_t limit,
                                core::io::Links) const override {
    return read_contained(std::filesystem::path(), path, limit);
  }
  Status write_kept(const std::filesystem::path&, std::string_view, core::io::Links) const override {
    return fail(Error::from_errno(EROFS));
  }
  Status write_atomic(const std::filesystem::path&, std::string_view) const override {
    return fail(Error::from_errno(EROFS));
  }
  Result<bool> exists(const std::filesystem::path& path) const override { return texts.contains(path); }
  Status create_dir_all(const std::filesystem::path&) const override { return fail(Error::from_errno(EROFS)); }
  // What each directory lists, whatever the extension asked for; other
  // directories list nothing.
  Result<std::vector<std::filesystem::path>> list_files(const std::filesystem::path& dir,
                                                        std::string_view) const override {
    auto it = listed.find(dir);
    if (it == listed.end()) return std::vector<std::filesystem::path>{};
    return it->second;
  }
  Status remove_file(const std::filesystem::path&) const override { return fail(Error::from_errno(EROFS)); }
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path&) const override { return free; }
  Result<std::string> read_secret(const std::filesystem::path& path, std::size_t limit) const override {
    auto text = read_to_string(path);
    if (text && text->size() > limit) text->resize(limit + 1);
    return text;
  }
  Result<bool> create_secret(const std::filesystem::path&, std::string_view) const override {
    return fail(Error::from_errno(EROFS));
  }
  Result<core::io::Fd> open_lock_file(const std::filesystem::path&, bool) const override {
    return fail(Error::from_errno(EROFS));
  }
};

}  // namespace nimbrel::testing
