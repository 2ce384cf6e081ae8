#include "nimbrelctl-agent/peer/reach.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel::agent::peer {
namespace {

Error connecting(int errnum) {
  return Error::from_errno(errnum, "connecting to 10.0.0.2:34334").context("dialling spark-2");
}

TEST(NeverReached, TheOperatingSystemsNothingAnsweredErrorsCountWhereverTheyLie) {
  struct Case {
    std::string name;
    Error error;
    bool never_reached;
  };
  const std::vector<Case> cases = {
      {"refused", connecting(ECONNREFUSED), true},
      {"host unreachable", connecting(EHOSTUNREACH), true},
      {"network unreachable", connecting(ENETUNREACH), true},
      {"address not available", connecting(EADDRNOTAVAIL), true},
      {"timed out", connecting(ETIMEDOUT), true},
      {"no such file", connecting(ENOENT), true},
      {"reset: something answered", connecting(ECONNRESET), false},
      {"permission denied", connecting(EACCES), false},
      // Plain messages, however they are worded or whatever kind they carry.
      {"connect deadline", Error("10.0.0.2:34334 did not answer within 5s"), false},
      {"handshake deadline", Error("TLS handshake with 10.0.0.2:34334 timed out", ErrorKind::TimedOut), false},
      {"end of stream", Error("early eof", ErrorKind::Io).context("reading a peer frame length"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(reach::never_reached(c.error), c.never_reached) << c.name;
}

// A context inherits its cause's kind, so a decision by kind would see a
// refusal in a chain whose refused connection was replaced by a message.
TEST(NeverReached, IsDecidedByEachCausesOwnErrorNotAnInheritedKind) {
  Error inherited = Error::from_errno(ECONNREFUSED).context("connecting to 10.0.0.2:34334");
  Error retold(inherited.joined(), inherited.kind());  // the text kept, the cause dropped
  ASSERT_EQ(retold.kind(), ErrorKind::ConnectionRefused);
  EXPECT_FALSE(reach::never_reached(retold));
  EXPECT_TRUE(reach::never_reached(inherited));
}

TEST(NeverReached, TheMarkerReadsAsNoAddressAnsweredAndIsFoundUnderContexts) {
  EXPECT_EQ(NeverReached::error().joined(), "no address answered");
  EXPECT_EQ(debug(NeverReached{}), "NeverReached");

  Error all_silent = NeverReached::under("10.0.0.2:34334: connecting to 10.0.0.2:34334: Connection refused")
                         .context("joining the fleet");
  EXPECT_TRUE(reach::was_never_reached(all_silent));
  EXPECT_EQ(all_silent.joined(),
            "joining the fleet: 10.0.0.2:34334: connecting to 10.0.0.2:34334: Connection refused: no address answered");
  // A refused connection alone is no marker: some other address may have
  // answered.
  EXPECT_FALSE(reach::was_never_reached(connecting(ECONNREFUSED)));
  EXPECT_FALSE(reach::was_never_reached(Error("no address answered")));
}

}  // namespace
}  // namespace nimbrel::agent::peer
