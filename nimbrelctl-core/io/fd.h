#pragma once
// An owned file descriptor (a file, a pipe end, a socket), closed when
// dropped. Every place that holds a descriptor across an early return holds
// it in one of these, so no error path leaks it.
#include <unistd.h>

#include <utility>

namespace nimbrel::core::io {

class Fd {
 public:
  Fd() = default;
  // Takes `fd`; a negative value holds nothing (a failed open or socket).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes what is held and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace nimbrel::core::io
