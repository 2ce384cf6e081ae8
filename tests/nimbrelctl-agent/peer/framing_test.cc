/*
 * Checks frame reading and writing over in-memory streams, with no sockets. Helpers build the raw
 * bytes, the fixture runs each read or write to its end on one io_context, and the tests compare
 * the decoded frame or the exact error text. Several also check how many bytes were consumed or
 * written, since a reader that takes too much would damage the next frame.
 */
#include "nimbrelctl-agent/peer/framing.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/nimbrelctl-agent/peer/frames.h"
#include "tests/nimbrelctl-agent/peer/memory_stream.h"

namespace nimbrel::agent::peer {
namespace {

using namespace fixtures;
using nimbrel::testing::MemoryStream;
using nimbrel::testing::run_to_end;
using F = PeerFrame;

// Each cast keeps the low eight bits, highest byte first: 1048577 is 0x00100001 and gives 00 10 00
// 01. The braces build the string from four characters, so zero bytes stay in it.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string framed(const std::string& body) { return prefix(static_cast<std::uint32_t>(body.size())) + body; }

// A frame whose body is exactly `size` bytes.
PeerFrame frame_of_size(std::size_t size) {
  // An empty reason gives the fixed cost of the JSON around it, and each x adds one byte because
  // it needs no escaping. size must be at least that cost, or the unsigned subtraction wraps.
  std::size_t overhead = F{F::PairRefused{""}}.encode().size();
  return F{F::PairRefused{std::string(size - overhead, 'x')}};
}

class Transport : public ::testing::Test {
 protected:
  Result<PeerFrame> read_from(MemoryStream& s) { return run_to_end(io_, read_frame(s)); }
  Status write_to(MemoryStream& s, const PeerFrame& f) { return run_to_end(io_, write_frame(s, f)); }
  MemoryStream stream(std::string input, std::size_t chunk = SIZE_MAX) {
    return MemoryStream(io_.get_executor(), std::move(input), chunk);
  }

  // Streams hold this context's executor, so it is a fixture member that outlives the streams
  // local to a test.
  asio::io_context io_;
};

TEST_F(Transport, FramesAreABigEndianLengthThenTheEncodedBody) {
  auto out = stream("");
  ASSERT_TRUE(write_to(out, F{F::Commit{"e"}}));
  // The body is 29 bytes, 0x1d. The explicit 4 is needed because the literal starts with a zero
  // byte, where a plain C string would end.
  EXPECT_EQ(out.written(), std::string("\0\0\0\x1d", 4) + R"({"type":"commit","epoch":"e"})");
}

TEST_F(Transport, BackToBackFramesDeliveredOneByteAtATimeReadAsTheyWereWritten) {
  auto out = stream("");
  const F first{full_hello()};
  const F second{F::Prepare{assignment(), kEpoch}};
  ASSERT_TRUE(write_to(out, first));
  ASSERT_TRUE(write_to(out, second));

  // With chunks of one byte, both the length and the body arrive in pieces that the reader has to
  // put together.
  auto in = stream(out.written(), 1);
  auto a = read_from(in);
  ASSERT_TRUE(a) << a.error().joined();
  EXPECT_EQ(*a, first);
  // The first read took its own frame and nothing of the next one.
  EXPECT_EQ(in.bytes_read(), 4 + first.encode().size());
  auto b = read_from(in);
  ASSERT_TRUE(b) << b.error().joined();
  EXPECT_EQ(*b, second);
  // At least one read call per byte, which shows that the input really came in pieces.
  EXPECT_GT(in.read_calls(), out.written().size() - 1);

  // Even between two frames the end of input is an error, named after the length that was being
  // read.
  auto end = read_from(in);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().joined(), "reading a peer frame length: early eof");
}

TEST_F(Transport, TheLimitIsOneMebibyteOfBodyBothWays) {
  const F largest = frame_of_size(kMaxFrameBytes);
  auto out = stream("");
  ASSERT_TRUE(write_to(out, largest));
  auto in = stream(out.written());
  auto back = read_from(in);
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_EQ(*back, largest);

  // One byte over the limit fails before anything is sent; not even the length may reach the
  // stream.
  auto refused = stream("");
  auto st = write_to(refused, frame_of_size(kMaxFrameBytes + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().joined(), "refusing to send a 1048577-byte frame");
  EXPECT_EQ(refused.written(), "");
}

TEST_F(Transport, ATooLongAnnouncedLengthIsRefusedAfterReadingOnlyTheLength) {
  // The 64 braces are there to be read, so a count of 4 shows that the reader stopped at the
  // length by itself.
  auto in = stream(prefix(1'048'577) + std::string(64, '{'));
  auto r = read_from(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined(), "peer announced a 1048577-byte frame; the limit is 1048576");
  EXPECT_EQ(in.bytes_read(), 4u);

  // The largest 32-bit length; held in a signed 32-bit integer it would be -1 and slip under the
  // limit.
  auto huge = stream(prefix(0xFFFFFFFF));
  auto h = read_from(huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().joined(), "peer announced a 4294967295-byte frame; the limit is 1048576");
}

struct BadStream {
  std::string label;
  std::string input;
  std::string error;
  // Lets a failing test print the label instead of raw input that may hold zero bytes.
  friend void PrintTo(const BadStream& c, std::ostream* os) { *os << c.label; }
};

class TransportRefuses : public Transport, public ::testing::WithParamInterface<BadStream> {};

TEST_P(TransportRefuses, WithTheStepAndItsCause) {
  auto in = stream(GetParam().input);
  auto r = read_from(in);
  ASSERT_FALSE(r) << r->debug_text();
  EXPECT_EQ(r.error().joined(), GetParam().error);
}

// 29 bytes long, so one more character in the same body stands at column 30.
const std::string kCommit = R"({"type":"commit","epoch":"e"})";

// The first four inputs end early: inside the length, or after 4 of 10 announced body bytes. A
// zero length is a complete frame, so its empty body fails in the decoder instead. The labels
// become part of the test names and must stay unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reads, TransportRefuses,
    ::testing::Values(BadStream{"empty", "", "reading a peer frame length: early eof"},
                      BadStream{"one_length_byte", std::string(1, '\0'), "reading a peer frame length: early eof"},
                      BadStream{"three_length_bytes", std::string(3, '\0'), "reading a peer frame length: early eof"},
                      BadStream{"inside_body", prefix(10) + "{\"ty", "reading a peer frame body: early eof"},
                      BadStream{"zero_length", prefix(0), "decoding a peer frame: EOF while parsing a value at line 1 column 0"},
                      BadStream{"not_a_frame", framed(R"({"type":"bye"})"),
                                "decoding a peer frame: unknown variant `bye`, expected one of `hello`, `pair_start`, "
                                "`pair_answer`, `pair_confirm`, `pair_refused`, `pair_accepted`, `preview_rank`, "
                                "`rank_previewed`, `rank_refused`, `prepare`, `prepared`, `commit`, `committed`, "
                                "`aborted`, `abort`, `is_rank_alive`, `rank_liveness`, `stop_rank`, `rank_stopped`, "
                                "`vitals`, `control_to`, `control`, `control_reply` at line 1 column 13"},
                      BadStream{"frame_then_more", framed(kCommit + "x"),
                                "decoding a peer frame: trailing characters at line 1 column 30"}),
    [](const auto& info) { return info.param.label; });

// The length counts the line feed, 30 bytes in all. JSON allows trailing white space, unlike the x
// in frame_then_more.
TEST_F(Transport, AFrameFollowedByALineFeedInItsBodyIsRead) {
  auto in = stream(framed(kCommit + "\n"));
  auto r = read_from(in);
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(*r, (F{F::Commit{"e"}}));
}

// Four body bytes are still due when the stream fails, so the reset must not be reported as an
// early eof.
TEST_F(Transport, StreamErrorsKeepTheirOwnWordsUnderTheStep) {
  auto in = stream(prefix(5) + "{");
  in.fail_at_end(asio::error::connection_reset);
  auto r = read_from(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined(), "reading a peer frame body: Connection reset by peer (os error 104)");
}

TEST_F(Transport, AWriteThatTakesNothingIsWriteZero) {
  auto out = stream("");
  out.refuse_writes();
  auto st = write_to(out, F{F::Commit{"e"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().joined(), "write zero");
}

}  // namespace
}  // namespace nimbrel::agent::peer
