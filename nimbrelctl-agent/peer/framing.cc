/*
 * Converts between a PeerFrame and its bytes on the wire, with no stream involved. The read and
 * write templates in the header call in here, so both directions share one size limit.
 */
#include "nimbrelctl-agent/peer/framing.h"

#include <limits>

#include <fmt/format.h>

namespace nimbrel::agent::peer::transport {

namespace {
constexpr std::size_t kPrefix = 4;
}

Result<std::string> frame_bytes(const PeerFrame& frame) {
  std::string out;
  // Most frames are small; the prefix is filled in once the body's size is known.
  out.reserve(kPrefix + 128);
  out.append(kPrefix, '\0');
  frame.encode_to(out);
  std::size_t body = out.size() - kPrefix;
  // Both checks come before the narrowing to 32 bits, so the prefix can't announce a shortened
  // size.
  if (body > std::numeric_limits<std::uint32_t>::max()) return fail("frame is absurdly large");
  if (body > kMaxFrameBytes) return fail(fmt::format("refusing to send a {}-byte frame", body));
  auto n = static_cast<std::uint32_t>(body);
  // Most significant byte first: a 300-byte body gives 00 00 01 2C.
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

Result<std::uint32_t> announced_length(const std::array<std::uint8_t, 4>& prefix) {
  std::uint32_t n = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 | std::uint32_t{prefix[2]} << 8 |
                    std::uint32_t{prefix[3]};
  // read_frame sizes its buffer from this number, so an oversized claim has to stop here. Exactly
  // the limit passes, as does zero.
  if (n > kMaxFrameBytes) {
    return fail(fmt::format("peer announced a {}-byte frame; the limit is {}", n, kMaxFrameBytes),
                ErrorKind::InvalidInput);
  }
  return n;
}

Result<PeerFrame> decode_body(std::string_view body) {
  auto frame = PeerFrame::decode(body);
  if (!frame) return fail(protocol::json::to_error(frame.error()).context("decoding a peer frame"));
  return std::move(*frame);
}

}  // namespace nimbrel::agent::peer::transport
