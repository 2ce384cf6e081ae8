/*
 * Joins this machine to a fleet from a single `<code>@<host>` value. The value is first split into
 * a code and one or more hosts; the join then resolves those hosts, presents the code over the
 * network, and records the machine that answered before it reports success. Failures are reworded
 * according to how far the attempt got, since that decides whether the code can still be used.
 */
#include "nimbrelctl/commands/agent_join.h"

#include <fmt/format.h>

#include "nimbrelctl-agent/discovery/beacon.h"
#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/discovery/manual.h"
#include "nimbrelctl-agent/fleet/pinning.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl-protocol/ports.h"
#include "nimbrelctl/commands/pairing_prompt.h"
#include "nimbrelctl/commands/peer_add.h"
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {
namespace {

// Appears only in the messages below; `looks_like_code` makes the decision. The two have to agree,
// or the text would ask for a length that is refused.
constexpr size_t kCodeDigits = 8;

}  // namespace

Result<JoinTarget> parse_join_target(std::string_view value) {
  value = core::io::trim_white_space(value);
  // Splits at the last '@', so any earlier one lands in the code part, where the check on the code
  // deals with it.
  size_t at = value.rfind('@');
  if (at == std::string_view::npos)
    return fail(
        "expected --join <code>@<host>, for example --join 12345678@10.10.10.1\n"
        "(the whole value is shown by the machine you are joining)",
        ErrorKind::InvalidInput);

  std::string_view code = core::io::trim_white_space(value.substr(0, at));
  if (!agent::pairing::looks_like_code(code)) {
    // Stray characters are reported before length. For "1234x678", a count would say 8 digits
    // where 8 are needed, which explains nothing; a code of digits alone, such as "1234567", gets
    // the count message.
    if (std::string others = code_non_digits(code); !others.empty())
      return fail(fmt::format("that is not a join code: it must be exactly {} digits, and this has {:?} in it",
                              kCodeDigits, others),
                  ErrorKind::InvalidInput);
    return fail(fmt::format("that is not a join code: it is {} digits, and this needs exactly {}",
                            char_count(code), kCodeDigits),
                ErrorKind::InvalidInput);
  }

  JoinTarget target{std::string(code), {}};
  std::string_view rest = value.substr(at + 1);
  // Walks the comma-separated hosts and skips blank ones: "alpha, ,beta" gives alpha and beta.
  // Without a comma, `substr(0, npos)` takes all that is left.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view host = core::io::trim_white_space(rest.substr(0, comma));
    if (!host.empty()) target.hosts.emplace_back(host);
    // Has to come before `remove_prefix`: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (target.hosts.empty())
    return fail("--join names no machine to dial; expected <code>@<host>", ErrorKind::InvalidInput);
  return target;
}

// The order of the cases matters, because each gives different advice about the code. An unreached
// machine never saw it, so it is still good; a machine that turned the caller away also calls for
// keeping it; anything else is put down to the code itself.
Error join_failure_message(const Error& error, bool never_reached) {
  if (never_reached)
    return Error(fmt::format(
        "could not reach that machine — nothing answered on its peer port.\n"
        "  {}\n"
        "The code was never presented, so it is still good: do not mint a new one.\n"
        "On THAT machine, check the `peers:` line of:\n"
        "    nimbrelctl doctor\n"
        "A peer channel that is not listening is the usual cause. It retries, so something else may still be "
        "holding the port.",
        error.joined(": ")));
  if (error.has_kind(ErrorKind::TurnedAway))
    return Error(busy_text("could not join the fleet", error, ", and do not mint a new one."));
  return Error(fmt::format(
      "could not join the fleet. It answered, so the code is the likely problem — it expires, and is good for "
      "one machine only. Mint a fresh one if this is not the first try.\n"
      "  {}",
      error.joined(": ")));
}

// Works from local to remote and back: own identity and pin store, address resolution, the pairing
// exchange, then the pin. The early steps can fail without the code having been presented.
Status join_fleet(const core::Context& ctx, const JoinTarget& target, bool grant_control,
                  const agent::peer::join::Limits& limits) {
  auto own = own_side(ctx);
  if (!own) return fail(std::move(own.error()));
  const agent::identity::Identity& self = own->identity;
  const agent::pins::PinStore& store = own->store;

  std::vector<SocketAddress> addresses;
  std::vector<std::string> reasons;
  // One unresolvable host does not stop the join. Its reason is kept and shown only if no host
  // yields an address; a host may also yield several, and they are added in the order the hosts
  // were given.
  for (const std::string& host : target.hosts) {
    auto resolved = agent::discovery::resolve_manual(host, protocol::kPeerPort);
    if (resolved) {
      addresses.insert(addresses.end(), resolved->begin(), resolved->end());
    } else {
      reasons.push_back(fmt::format("{}: {}", host, resolved.error().joined(": ")));
    }
  }
  if (addresses.empty())
    return fail(fmt::format("none of the addresses in --join could be resolved \u2014 {}", fmt::join(reasons, "; ")));

  // Started once there is something to dial. It is held in this local because the pairing context
  // below uses the runtime itself, which must stay alive throughout the exchange.
  auto io = start_runtime();
  if (!io) return fail(std::move(io.error()));
  auto joined = join_fleet_at(
      addresses,
      PairingContext{**io, self, store, target.code, agent::discovery::local_display_name(ctx.env), limits},
      ctx.out);
  if (!joined) return fail(join_failure_message(joined.error(), agent::peer::reach::was_never_reached(joined.error())));

  const agent::pairing::PairingOutcome& outcome = joined->outcome;
  const protocol::DisplayName name(outcome.name);
  // Records the address that actually worked, not the host typed after the '@'. The scope is
  // dropped because an IPv6 scope names a network interface and is not part of the address proper.
  const std::string address = agent::discovery::without_scope(joined->address.address()).to_string();
  // Comes before the success text, so "joined" is not printed when the pin could not be recorded.
  // `grant_control` plays no part in the exchange above; it takes effect in this record.
  if (Status pinned = agent::fleet::pinning::record_pairing(store, outcome.peer, outcome.public_key, name,
                                                            unix_now(ctx.clock), address, grant_control);
      !pinned)
    return pinned;

  // The inviting agent prints the words when it pins this machine; nothing
  // carries them to the website that minted the code.
  const std::string short_id = outcome.peer.short_form();
  // Prints the verification words for comparison with the other machine's log, and puts the same
  // short id into the removal command so that it can be copied if they differ.
  write_out(ctx.out, fmt::format("joined {} ({})\n"
                                 "  verification words: {}\n"
                                 "  the agent on {} printed the same words to its log.\n"
                                 "  If it shows something else, run `nimbrelctl peer remove {}`.\n",
                                 shown_name(outcome.name), short_id, outcome.verification,
                                 shown_name(outcome.name), short_id));
  return {};
}

}  // namespace nimbrel::cli
