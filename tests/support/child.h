#pragma once
// A helper program that runs beside a test (a server the code under test
// talks to) and is stopped when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::testing {

class Child {
 public:
  // Starts argv (argv[0] looked up on PATH) with its standard output piped
  // to this process; standard error is inherited.
  explicit Child(const std::vector<std::string>& argv);
  // SIGTERM, then SIGKILL when it has not exited within two seconds.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line the child prints, without its line feed; nothing when it
  // closes its output or prints no whole line within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace nimbrel::testing
