#pragma once
// `peer list|remove|grant-control|revoke-control`: the machines this one
// trusts, managed through peers.json alone. None of these commands talks to
// the agent or to another machine: a running agent reads the pins afresh at
// every connection and control request, so a change here takes effect at
// that machine's next one.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/context.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

// The pin store of the state directory, the directory made and proven
// writable first (also for `peer list`, so a new machine gets its
// directory). Neither loads nor creates the node identity.
Result<agent::pins::PinStore> open_pin_store(const core::Context& ctx);

// The one pinned machine that `typed` names.
struct PairedMachine {
  protocol::NodeId id;
  std::string name;  // as stored
};

// `typed` without its hyphens and lower-cased, matched as a prefix of the
// 64-digit ids in id order: the full id in either case, the short
// fingerprint as printed, or any unique prefix. "no paired machine matches
// {typed}" or "{typed} matches {n} machines; use more characters".
Result<PairedMachine> resolve_paired_machine(const agent::pins::PinStore& store, std::string_view typed);

// How long ago a pin was made, as `peer list` shows it ("just now",
// "{} min ago", "{} h ago", "{} d ago", "{} mo ago" with a month of 30
// days, every unit rounded down). A pairing time after `now`, or a clock
// before the epoch, counts as no time at all.
std::string paired_age(std::int64_t now, std::uint64_t paired_at);

// The whole `peer list` output for `pins` at `now` (seconds since the
// epoch): the advice for an empty store, else the table.
std::string peer_list_text(const agent::pins::Pins& pins, std::int64_t now);

// Drops the pin of `machine`, found a moment before, and says so on `out`.
// A pin that another writer removed since is just as gone, so that is no
// failure.
Status unpair(const agent::pins::PinStore& store, const PairedMachine& machine, std::FILE* out);

// Grants (or revokes) control to `machine`, found a moment before, and says
// so on `out`. The change goes through the store's lock, and the pin is
// written even when the flag already had that value. A pin that vanished
// since the lookup fails with "{name} disappeared from the pin store before
// the grant was written" (or "…the revocation was written").
Status set_control(const agent::pins::PinStore& store, const PairedMachine& machine, bool grant, std::FILE* out);

Status peer_list(const core::Context& ctx);
Status peer_remove(const core::Context& ctx, const PeerNodeArgs& args);
Status peer_grant_control(const core::Context& ctx, const PeerNodeArgs& args);
Status peer_revoke_control(const core::Context& ctx, const PeerNodeArgs& args);

}  // namespace nimbrel::cli
