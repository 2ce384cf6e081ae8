#pragma once
// Frames on a byte stream: a 4-byte big-endian body length, then the body,
// the compact JSON of one PeerFrame. At most kMaxFrameBytes of body either
// way. The same code runs over a plain socket and over both ends of a TLS
// stream (anything with async_read_some / async_write_some).
//
// Neither operation has a deadline or retries: callers bound reads with
// their own deadlines. After any failure, or a read abandoned part-way, the
// position in the frame sequence is lost, and the link's owner must end it.
// Each call needs the stream to itself for its whole duration, except that
// one read and one write may be under way at once.
//
// With g++ 12, give write_frame a named frame: a braced temporary inside a
// co_await expression (`co_await write_frame(s, PeerFrame{...})`) is
// destroyed twice by that compiler.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/peer/stream_error.h"
#include "nimbrelctl-agent/peer/wire.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::peer {

inline constexpr std::size_t kMaxFrameBytes = 1'048'576;

namespace transport {

// The whole frame as it goes on the wire, prefix and body in one buffer, so
// that a frame leaves in one write and is not held back waiting for the
// next one. "frame is absurdly large" for a body of 2^32 bytes or more and
// "refusing to send a {}-byte frame" above the limit.
Result<std::string> frame_bytes(const PeerFrame& frame);

// The body length a prefix announces, or "peer announced a {}-byte frame;
// the limit is 1048576".
Result<std::uint32_t> announced_length(const std::array<std::uint8_t, 4>& prefix);

// The body decoded, or "decoding a peer frame" over the reader's text.
Result<PeerFrame> decode_body(std::string_view body);

// Reads exactly `into.size()` bytes, accumulating short reads. The stream
// ending first is "early eof".
template <class AsyncReadStream>
asio::awaitable<Status> read_exact(AsyncReadStream& stream, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.data() + got, into.size() - got),
                                                   asio::as_tuple(asio::use_awaitable));
    got += n;
    if (got == into.size()) break;
    if (is_end_of_stream(ec) || (!ec && n == 0)) co_return fail("early eof", ErrorKind::Io);
    if (ec) co_return fail(stream_error(ec));
  }
  co_return Status{};
}

// Writes all of `bytes`, continuing short writes. A write that takes no
// bytes at all is "write zero".
template <class AsyncWriteStream>
asio::awaitable<Status> write_all(AsyncWriteStream& stream, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(stream_error(ec));
    if (n == 0) co_return fail("write zero", ErrorKind::Io);
    sent += n;
  }
  co_return Status{};
}

}  // namespace transport

// The next frame. Errors: "reading a peer frame length" or "reading a peer
// frame body" over "early eof" or the stream's error; "peer announced a
// {}-byte frame; the limit is 1048576" with only the 4 length bytes read
// and nothing set aside for the body; "decoding a peer frame" over the
// decoder's text.
template <class AsyncReadStream>
asio::awaitable<Result<PeerFrame>> read_frame(AsyncReadStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto st = co_await transport::read_exact(stream, prefix); !st) {
    co_return fail(std::move(st.error()).context("reading a peer frame length"));
  }
  auto length = transport::announced_length(prefix);
  if (!length) co_return fail(std::move(length.error()));
  std::vector<std::uint8_t> body(*length);
  if (auto st = co_await transport::read_exact(stream, std::span<std::uint8_t>(body)); !st) {
    co_return fail(std::move(st.error()).context("reading a peer frame body"));
  }
  co_return transport::decode_body(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Sends one frame. A frame refused for its size ("refusing to send a
// {}-byte frame", "frame is absurdly large") leaves the stream untouched;
// stream failures come back as they are, without context.
template <class AsyncWriteStream>
asio::awaitable<Status> write_frame(AsyncWriteStream& stream, const PeerFrame& frame) {
  auto bytes = transport::frame_bytes(frame);
  if (!bytes) co_return fail(std::move(bytes.error()));
  co_return co_await transport::write_all(
      stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace nimbrel::agent::peer
