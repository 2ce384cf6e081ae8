/*
 * Carries out the adding side of a pairing as one chain: the code is checked, this machine's
 * identity and pin store are opened, the target is resolved into addresses, and those are tried
 * until one completes the ceremony. The outcome reaches pin_and_report only after the person at
 * the terminal has confirmed the verification words. One address loop serves both this command and
 * fleet joining, and the kind it puts on its error decides which advice the user reads.
 */
#include "nimbrelctl/commands/peer_add.h"

#include <fmt/format.h>

#include "nimbrelctl-agent/discovery/beacon.h"
#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/discovery/manual.h"
#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl-protocol/ports.h"
#include "nimbrelctl/commands/pairing_prompt.h"
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A null `announce` keeps the attempts silent, which is the only difference between the two public
// wrappers.
Result<Paired> try_in_turn(const std::vector<SocketAddress>& addresses, const PairingContext& context,
                           std::FILE* announce) {
  if (addresses.empty()) return fail("no address to try");
  std::string failures;
  for (const auto& address : addresses) {
    if (announce) write_out(announce, fmt::format("\njoining the fleet at {}…\n", agent::fleet::socket_text(address)));
    auto outcome = run_until_done(context.runtime,
                                  agent::peer::join::join_initiator(context.pins, address, context.self, context.code,
                                                                    context.name, context.limits));
    if (outcome) return Paired{address, std::move(*outcome)};
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", agent::fleet::socket_text(address), outcome.error().joined(": "));
    // The list is of the kind of the failure that ended it.
    if (!agent::peer::reach::never_reached(outcome.error()))
      return fail(Error(std::move(failures), outcome.error().kind()));
  }
  // Reached only when every attempt failed without an answer, since any other outcome has returned
  // from inside the loop.
  return fail(agent::peer::NeverReached::under(std::move(failures)));
}

}  // namespace

std::string busy_text(std::string_view what, const Error& failure, std::string_view then) {
  return fmt::format(
      "{}: that machine did not take the connection up — it closed, reset or stalled it before any pairing began, "
      "so it is busy or refusing connections just now.\n"
      "  {}\n"
      "The code was never presented, so it is still good: run this again in a moment{}",
      what, failure.joined(": "), then);
}

std::string code_not_digits_reason() { return "every character has to be a digit"; }

// Works byte by byte, yet a non-ASCII character comes through whole, because all of its bytes fail
// the digit test and are kept in order: "12é4-678" gives "é-".
std::string code_non_digits(std::string_view code) {
  std::string out;
  for (char c : code)
    if (!is_digit(c)) out += c;
  return out;
}

// Length is reported before content, so "12a" is told it has 3 characters, and the digit reason is
// left for a code of the right length. Characters are counted, not bytes: "é" is one although it
// takes two bytes.
std::optional<std::string> code_refusal(std::string_view code) {
  if (agent::pairing::looks_like_code(code)) return std::nullopt;
  const std::size_t count = char_count(code);
  if (count != agent::pairing::PairingCode::kDigits) return fmt::format("this one is {} character(s)", count);
  return code_not_digits_reason();
}

Result<Paired> pair_with_addresses(const std::vector<SocketAddress>& addresses, const PairingContext& context) {
  return try_in_turn(addresses, context, nullptr);
}

Result<Paired> join_fleet_at(const std::vector<SocketAddress>& addresses, const PairingContext& context,
                             std::FILE* out) {
  return try_in_turn(addresses, context, out);
}

Status peer_add(const core::Context& ctx, const PeerAddArgs& args) {
  return peer_add_with(ctx, args, stdin, agent::peer::join::Limits{});
}

Status peer_add_with(const core::Context& ctx, const PeerAddArgs& args, std::FILE* in,
                     const agent::peer::join::Limits& limits) {
  // Before any file is touched: a mistyped code must not create a state
  // directory or an identity.
  if (auto refusal = code_refusal(args.code))
    return fail(fmt::format("a pairing code is 8 digits, and {}. Read it off `nimbrelctl agent pair` on the machine "
                            "you are adding.",
                            *refusal),
                ErrorKind::InvalidInput);

  // `own` has to outlive everything below: `self` and `store` are references into it, and the
  // pairing context passes them on by reference.
  auto own = own_side(ctx);
  if (!own) return fail(std::move(own.error()));
  const agent::identity::Identity& self = own->identity;
  const agent::pins::PinStore& store = own->store;

  std::vector<SocketAddress> addresses;
  std::vector<std::string> failures;
  std::string_view rest = args.target;
  // Splits at commas, trims each piece and skips empty ones, so "a, ,b:1" resolves "a" and "b:1".
  // One piece may yield several addresses; they are tried in the order the pieces were typed.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = core::io::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      auto resolved = agent::discovery::resolve_manual(piece, protocol::kPeerPort);
      if (resolved) {
        addresses.insert(addresses.end(), resolved->begin(), resolved->end());
      } else {
        failures.push_back(fmt::format("{}: {}", piece, resolved.error().joined(": ")));
      }
    }
    // The last piece has no comma after it, so substr took the whole rest. Without this break
    // `comma + 1` would wrap to zero and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (addresses.empty())
    return fail(fmt::format("{} resolved to no addresses — {}", args.target, fmt::join(failures, "; ")));

  auto io = start_runtime();
  if (!io) return fail(std::move(io.error()));
  auto paired = pair_with_addresses(addresses, PairingContext{**io, self, store, args.code,
                                                              agent::discovery::local_display_name(ctx.env), limits});
  if (!paired) {
    // The kind set in try_in_turn is still on the error here, and only a connection turned away
    // before pairing gets the advice that the code can be used again.
    if (paired.error().has_kind(ErrorKind::TurnedAway))
      return fail(busy_text(fmt::format("could not pair with {}", args.target), paired.error(),
                            ", while that machine is still waiting with it."));
    return fail(fmt::format("could not pair with {} — {}", args.target, paired.error().joined(": ")));
  }

  const agent::pairing::PairingOutcome& outcome = paired->outcome;
  write_out(ctx.out, fmt::format("\n  Verification words:  {}\n\n"
                                 "  `nimbrelctl agent pair` on {} is showing the same words.\n"
                                 "  If it is showing something else, something is relaying this\n"
                                 "  connection — press Ctrl-C now and nothing will be trusted.\n\n"
                                 "  Do they match? [y/N] ",
                                 outcome.verification, shown_name(outcome.name)));
  auto yes = read_yes(ctx.out, in);
  if (!yes) return fail(std::move(yes.error()));
  // Declining is a valid answer and not an error: the command returns success without reaching
  // pin_and_report.
  if (!*yes) {
    write_out(ctx.out, "Nothing was trusted.\n");
    return {};
  }
  // Only the IP address is passed on; the port that answered is dropped along with any scope.
  const std::string address = agent::discovery::without_scope(paired->address.address()).to_string();
  return pin_and_report(store, outcome, unix_now(ctx.clock), address, ctx.out);
}

}  // namespace nimbrel::cli
