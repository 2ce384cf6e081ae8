/*
 * Checks how a --join value is split into a code and the hosts to dial, and how a failed join is
 * explained. parse_join_target gives back either the parts or an error, and join_failure_message
 * turns the underlying error and a flag into the final text. Messages are compared in full,
 * because they tell the user whether the code can be used again.
 */
#include "nimbrelctl/commands/agent_join.h"

#include <gtest/gtest.h>

namespace nimbrel::cli {
namespace {

// The second case shows the clean-up: spaces go from around the code and each host, the blank
// entry between two commas is dropped, and the order is kept. The code stays text, so the leading
// zero of 01234567 survives, and the colons inside a bracketed IPv6 address split nothing.
TEST(ParseJoinTarget, SplitsTheCodeFromTheHostsInOrder) {
  struct Case {
    std::string value, code;
    std::vector<std::string> hosts;
  } cases[] = {
      {"12345678@10.10.10.1", "12345678", {"10.10.10.1"}},
      {"  01234567 @ spark-a:4000 , ,spark-b,[fe80::1]:34334  ", "01234567",
       {"spark-a:4000", "spark-b", "[fe80::1]:34334"}},
  };
  for (const auto& c : cases) {
    auto t = parse_join_target(c.value);
    ASSERT_TRUE(t.has_value()) << c.value << ": " << t.error().message();
    EXPECT_EQ(t->code, c.code);
    EXPECT_EQ(t->hosts, c.hosts);
  }
}

// A character that isn't a digit is reported ahead of a wrong length: "1234@5678" has 9
// characters, yet the message names the "@". Neighbouring bad characters are shown together, with
// a quote escaped. Only blanks between the commas count as no host at all.
TEST(ParseJoinTarget, RefusesWithTheMessageToShow) {
  struct Case {
    std::string value, message;
  } cases[] = {
      {"12345678",
       "expected --join <code>@<host>, for example --join 12345678@10.10.10.1\n"
       "(the whole value is shown by the machine you are joining)"},
      {"1234567@host", "that is not a join code: it is 7 digits, and this needs exactly 8"},
      {"@host", "that is not a join code: it is 0 digits, and this needs exactly 8"},
      {"1234a678@host", "that is not a join code: it must be exactly 8 digits, and this has \"a\" in it"},
      // The split is at the last "@", so the first one belongs to the code.
      {"1234@5678@host", "that is not a join code: it must be exactly 8 digits, and this has \"@\" in it"},
      {"1234 5678@host", "that is not a join code: it must be exactly 8 digits, and this has \" \" in it"},
      {"1234\"é5678@host",
       "that is not a join code: it must be exactly 8 digits, and this has \"\\\"é\" in it"},
      {"12345678@ , ,", "--join names no machine to dial; expected <code>@<host>"},
      {"12345678@", "--join names no machine to dial; expected <code>@<host>"},
  };
  for (const auto& c : cases) {
    auto t = parse_join_target(c.value);
    ASSERT_FALSE(t.has_value()) << c.value;
    EXPECT_EQ(t.error().message(), c.message) << c.value;
  }
}

TEST(JoinFailureMessage, TellsWhetherTheCodeIsStillGood) {
  Error cause = Error("connection refused (os error 111)").context("10.0.0.2:34334: dialling");
  // True means that no connection was made, so the code cannot have been used up.
  Error never = join_failure_message(cause, true);
  EXPECT_EQ(never.message(),
            "could not reach that machine — nothing answered on its peer port.\n"
            "  10.0.0.2:34334: dialling: connection refused (os error 111)\n"
            "The code was never presented, so it is still good: do not mint a new one.\n"
            "On THAT machine, check the `peers:` line of:\n"
            "    nimbrelctl doctor\n"
            "A peer channel that is not listening is the usual cause. It retries, so something else may still be "
            "holding the port.");
  // The cause's text is already folded into the message, so keeping it as a cause too would make a
  // printed chain say it twice.
  EXPECT_EQ(never.cause(), nullptr);
  Error answered = join_failure_message(Error("the code was refused"), false);
  EXPECT_EQ(answered.message(),
            "could not join the fleet. It answered, so the code is the likely problem — it expires, and is good "
            "for one machine only. Mint a fresh one if this is not the first try.\n"
            "  the code was refused");
  EXPECT_EQ(answered.cause(), nullptr);
  // Closed or reset before the TLS handshake was done: the machine refused
  // the connection, not the code.
  Error turned_away = join_failure_message(
      Error("10.0.0.2:34334: TLS handshake: connection closed during the TLS handshake", ErrorKind::TurnedAway),
      false);
  // The flag is false here as in the case before; the TurnedAway kind is what changes the advice
  // from minting a fresh code to trying the same one again.
  EXPECT_EQ(turned_away.message(),
            "could not join the fleet: that machine did not take the connection up — it closed, reset or stalled it "
            "before any pairing began, so it is busy or refusing connections just now.\n"
            "  10.0.0.2:34334: TLS handshake: connection closed during the TLS handshake\n"
            "The code was never presented, so it is still good: run this again in a moment, and do not mint a new "
            "one.");
  EXPECT_EQ(turned_away.cause(), nullptr);
}

}  // namespace
}  // namespace nimbrel::cli
