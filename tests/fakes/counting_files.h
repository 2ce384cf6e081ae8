#pragma once
// The real file system, counting what a caller asks of it for registry
// clones: how many directories it lists, how many clone roots it resolves
// and how many files it reads. A cost that grows with the square of a
// registry's size shows in these counts at any size, without a clock. A
// test may also hold each listing until it lets it go: a registry slower
// to list than anyone waits.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/io/fs.h"

namespace nimbrel::testing {

class CountingFiles final : public core::io::FileSystem {
 public:
  mutable std::atomic<std::size_t> listings{0};     // list_files
  mutable std::atomic<std::size_t> resolutions{0};  // a clone root resolved: either read_contained by root, or
                                                    // resolve_contained
  mutable std::atomic<std::size_t> reads{0};        // either read_contained
  std::function<void()> before_listing;              // runs at the start of each list_files

  Result<std::string> read_to_string(const std::filesystem::path& path) const override {
    return real_.read_to_string(path);
  }
  Result<std::string> read_contained(const std::filesystem::path& root, const std::filesystem::path& path,
                                     std::size_t limit) const override {
    ++resolutions;
    ++reads;
    return real_.read_contained(root, path, limit);
  }
  Result<core::io::ContainedDir> resolve_contained(const std::filesystem::path& root,
                                                   const std::filesystem::path& dir) const override {
    ++resolutions;
    return real_.resolve_contained(root, dir);
  }
  Result<std::string> read_contained(const core::io::ContainedDir& at, const std::filesystem::path& path,
                                     std::size_t limit) const override {
    ++reads;
    return real_.read_contained(at, path, limit);
  }
  Result<std::string> read_kept(const std::filesystem::path& path, std::size_t limit,
                                core::io::Links links) const override {
    return real_.read_kept(path, limit, links);
  }
  Status write_kept(const std::filesystem::path& path, std::string_view bytes, core::io::Links links) const override {
    return real_.write_kept(path, bytes, links);
  }
  Status write_atomic(const std::filesystem::path& path, std::string_view bytes) const override {
    return real_.write_atomic(path, bytes);
  }
  Result<bool> exists(const std::filesystem::path& path) const override { return real_.exists(path); }
  Status create_dir_all(const std::filesystem::path& path) const override { return real_.create_dir_all(path); }
  Result<std::vector<std::filesystem::path>> list_files(const std::filesystem::path& dir,
                                                        std::string_view extension) const override {
    ++listings;
    if (before_listing) before_listing();
    return real_.list_files(dir, extension);
  }
  Status remove_file(const std::filesystem::path& path) const override { return real_.remove_file(path); }
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) const override {
    return real_.free_bytes(path);
  }
  Result<std::string> read_secret(const std::filesystem::path& path, std::size_t limit) const override {
    return real_.read_secret(path, limit);
  }
  Result<bool> create_secret(const std::filesystem::path& path, std::string_view bytes) const override {
    return real_.create_secret(path, bytes);
  }
  Result<core::io::Fd> open_lock_file(const std::filesystem::path& path, bool create) const override {
    return real_.open_lock_file(path, create);
  }

 private:
  core::io::StdFileSystem real_;
};

}  // namespace nimbrel::testing
