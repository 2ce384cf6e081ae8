#pragma once
// Helpers shared by the test programs.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-core/io/fs.h"

namespace nimbrel::testing {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `relative` (creating parent folders) and gives its path.
  std::filesystem::path write(const std::string& relative, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// The operating system's files, for code under test that takes a file
// system and should use the disk. Outlives every test.
const core::io::FileSystem& real_files();
// The names of the entries in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);
// All that has been written to `f` (a temporary file standing in for a
// log), read from its start.
std::string read_back(std::FILE* f);
// How many of this process's descriptors are open on `file` (the same
// device and inode): what code that opens that file still holds, whatever
// else the process has open.
std::size_t descriptors_on(const std::filesystem::path& file);
// The id of a process that has ended and been reaped: what a file that
// names its writer by process id names once the writer was killed.
pid_t ended_process();

// Whether `done()` holds, asked every millisecond for at most `limit`: a
// wait for something another thread or process does, bounded far above
// what a loaded machine needs.
template <class Done>
bool eventually(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The checkout's root and the built executable.
std::filesystem::path source_dir();
std::filesystem::path nimbrelctl_bin();

struct Run {
  int status = -1;  // exit status, or -1 after a signal
  std::string out;
  std::string err;
};

// Runs argv (argv[0] looked up on PATH) with the environment changed by
// `env` (a value of nullopt removes the variable), standard input empty,
// and returns what it printed.
Run run_program(const std::vector<std::string>& argv,
                const std::map<std::string, std::optional<std::string>>& env = {},
                const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A program started as run_program starts one, but left running: in a
// process group of its own, with its output discarded. The group (the
// program and whatever it started) is killed, and the program reaped, by
// `kill` or when the value goes away.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  void kill();

 private:
  pid_t pid_ = -1;
};

// An environment snapshot holding exactly the variables that have a value
// here, for code under test that takes one instead of reading the process's.
core::Environment environment(const std::map<std::string, std::optional<std::string>>& vars);

// Runs the built nimbrelctl with `args`.
Run run_nimbrelctl(const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace nimbrel::testing
