#pragma once
// An Asio stream over memory, for the frame transport's tests: reads hand
// out the scripted input at most `chunk` bytes at a time and count what they
// hand out; the input's end is end of stream, or a chosen error; writes
// append to `written`, or take nothing at all when told to. Completions are
// posted, as a real stream's are.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace nimbrel::testing {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type ex, std::string input, std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), input_(std::move(input)), chunk_(chunk) {}

  executor_type get_executor() { return ex_; }

  // What a read at the end of the input reports instead of end of stream.
  void fail_at_end(error_code ec) { end_error_ = ec; }
  // Every write takes no bytes.
  void refuse_writes() { refuse_writes_ = true; }

  std::size_t bytes_read() const { return pos_; }
  std::size_t read_calls() const { return read_calls_; }
  const std::string& written() const { return written_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          ++read_calls_;
          std::size_t want = std::min(asio::buffer_size(bufs), chunk_);
          std::size_t n = std::min(want, input_.size() - pos_);
          error_code ec;
          if (n == 0 && want > 0) ec = end_error_.value_or(asio::error::eof);
          asio::buffer_copy(bufs, asio::buffer(input_.data() + pos_, n));
          pos_ += n;
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          std::size_t n = 0;
          if (!refuse_writes_) {
            n = asio::buffer_size(bufs);
            std::string chunk(n, '\0');
            asio::buffer_copy(asio::buffer(chunk), bufs);
            written_ += chunk;
          }
          asio::post(ex_, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::string input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::size_t read_calls_ = 0;
  std::optional<error_code> end_error_;
  bool refuse_writes_ = false;
  std::string written_;
};

// Runs one coroutine to its end on `io` and gives its result. Everything
// these tests await completes without outside events, so run() returns.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace nimbrel::testing
