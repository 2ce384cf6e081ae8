/*
 * Lists paired machines, removes them, and grants or revokes their control of this one. The
 * commands that act on one machine go through named_machine, which opens the pin store and
 * resolves the typed id prefix to exactly one pin before unpair or set_control changes anything.
 * Resolving and changing are separate steps on the store, so set_control checks again that the pin
 * was still there.
 */
#include "nimbrelctl/commands/peer.h"

#include <fmt/format.h>

#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {

using agent::pins::Pins;
using agent::pins::PinStore;

namespace {

constexpr std::string_view kNoPins =
    "No paired machines.\n"
    "\n"
    "To add one, either:\n"
    "  · open this machine's control page and use \"Show me how\" —\n"
    "    it hands you one line to run on the machine you are adding; or\n"
    "  · if that machine's agent is NOT running, run `nimbrelctl agent pair`\n"
    "    there and type its code into `nimbrelctl peer add <host> --code <digits>`.\n";

// Hex digits have no case beyond ASCII, so ASCII lower-casing is all a
// match against an id can need.
std::string match_key(std::string_view typed) {
  std::string key;
  for (char c : typed) {
    // Dashes only group the digits for reading, so `AB12-cd` and `ab12cd` give the same key. This
    // lets a fingerprint copied from a message be typed back.
    if (c == '-') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

// Keeps the opened store together with the machine found in it, so the change goes to the same
// store the lookup used.
struct Named {
  PinStore store;
  PairedMachine machine;
};

Result<Named> named_machine(const core::Context& ctx, const PeerNodeArgs& args) {
  auto store = open_pin_store(ctx);
  if (!store) return fail(std::move(store.error()));
  auto machine = resolve_paired_machine(*store, args.node);
  if (!machine) return fail(std::move(machine.error()));
  return Named{std::move(*store), std::move(*machine)};
}

}  // namespace

Result<PinStore> open_pin_store(const core::Context& ctx) {
  auto dir = ctx.state_dir();
  if (!dir) return fail(std::move(dir.error()));
  // Runs for listing as well, so even `peer list` fails when the state directory cannot be made
  // writable.
  if (Status ok = core::ensure_writable_dir(*dir); !ok) return fail(std::move(ok.error()));
  return PinStore(ctx.files, *dir);
}

Result<PairedMachine> resolve_paired_machine(const PinStore& store, std::string_view typed) {
  auto pins = store.load();
  if (!pins) return fail(std::move(pins.error()));
  const std::string key = match_key(typed);
  // Points into `pins`, which therefore has to live until the result is built from it.
  const agent::pins::Pin* found = nullptr;
  std::size_t matches = 0;
  for (const auto& [id, pin] : *pins) {
    if (!id.to_string().starts_with(key)) continue;
    // Only the first match is remembered, but the scan goes on so that the error can give the full
    // number of matches.
    if (++matches == 1) found = &pin;
  }
  // No match and several matches get different error kinds. An ambiguous prefix is refused rather
  // than settled by order, as the callers go on to remove a pin or change its rights.
  if (matches == 0) return fail(fmt::format("no paired machine matches {}", typed), ErrorKind::NotFound);
  if (matches > 1)
    return fail(fmt::format("{} matches {} machines; use more characters", typed, matches), ErrorKind::InvalidInput);
  return PairedMachine{found->id, found->name.str()};
}

std::string paired_age(std::int64_t now, std::uint64_t paired_at) {
  const std::uint64_t current = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  // A pairing time ahead of the clock gives age 0, hence "just now"; subtracting unsigned values
  // without this test would wrap to a huge age.
  const std::uint64_t age = current > paired_at ? current - paired_at : 0;
  constexpr std::uint64_t kMinute = 60, kHour = 3600, kDay = 86'400, kMonth = 30 * kDay;
  // The limits are tested from small to large and the division drops the remainder: 7,300 seconds
  // is "2 h ago". A month is 30 days and there is no larger unit, so 400 days reads "13 mo ago".
  if (age < kMinute) return "just now";
  if (age < kHour) return fmt::format("{} min ago", age / kMinute);
  if (age < kDay) return fmt::format("{} h ago", age / kHour);
  if (age < kMonth) return fmt::format("{} d ago", age / kDay);
  return fmt::format("{} mo ago", age / kMonth);
}

std::string peer_list_text(const Pins& pins, std::int64_t now) {
  // An empty store gives instructions for adding a machine instead of a header with no rows.
  if (pins.empty()) return std::string(kNoPins);
  std::string out = table_line({{"NAME", 20}, {"FINGERPRINT", 20}, {"PAIRED", 12}}, "CONTROL");
  for (const auto& [id, pin] : pins) {
    const std::string fingerprint = id.short_form();
    const std::string age = paired_age(now, pin.paired_at);
    // The widths have to stay equal to those in the header line above for the columns to line up.
    out += table_line({{pin.name.str(), 20}, {fingerprint, 20}, {age, 12}}, pin.controller ? "yes" : "—");
  }
  return out;
}

Status unpair(const PinStore& store, const PairedMachine& machine, std::FILE* out) {
  auto removed = store.remove(machine.id);
  if (!removed) return fail(std::move(removed.error()));
  write_out(out, fmt::format("Unpaired {} ({}).\nIt will be refused on its next connection.\n", machine.name,
                             machine.id.short_form()));
  return {};
}

Status set_control(const PinStore& store, const PairedMachine& machine, bool grant, std::FILE* out) {
  auto found = store.set_controller(machine.id, grant);
  if (!found) return fail(std::move(found.error()));
  const std::string fingerprint = machine.id.short_form();
  if (grant) {
    // False means the pin was gone by the time of the write, for example removed by another
    // command after the lookup. It is an error, so that no grant is announced that was never
    // stored.
    if (!*found)
      return fail(fmt::format("{} disappeared from the pin store before the grant was written", machine.name));
    write_out(out, fmt::format("Granted control to {} ({}).\n"
                               "It may now start, stop, and inspect launches on this machine,\n"
                               "and ask this machine to forward those verbs to its own peers.\n"
                               "Withdraw with `nimbrelctl peer revoke-control {}`.\n",
                               machine.name, fingerprint, fingerprint));
    return {};
  }
  // The same check for a revocation, with its own wording so the person knows which change was not
  // made.
  if (!*found)
    return fail(fmt::format("{} disappeared from the pin store before the revocation was written", machine.name));
  write_out(out, fmt::format("Revoked control from {} ({}).\n"
                             "The machine stays paired; control is refused on its next request.\n",
                             machine.name, fingerprint));
  return {};
}

Status peer_list(const core::Context& ctx) {
  auto store = open_pin_store(ctx);
  if (!store) return fail(std::move(store.error()));
  auto pins = store->load();
  if (!pins) return fail(std::move(pins.error()));
  // One reading for every row, so two rows paired together never show
  // different ages.
  const std::int64_t now = pins->empty() ? 0 : ctx.clock.unix_seconds();
  write_out(ctx.out, peer_list_text(*pins, now));
  return {};
}

Status peer_remove(const core::Context& ctx, const PeerNodeArgs& args) {
  // Nothing is removed unless the typed text picks out one machine; a failed lookup returns here
  // with the store's pins untouched.
  auto named = named_machine(ctx, args);
  if (!named) return fail(std::move(named.error()));
  return unpair(named->store, named->machine, ctx.out);
}

Status peer_grant_control(const core::Context& ctx, const PeerNodeArgs& args) {
  auto named = named_machine(ctx, args);
  if (!named) return fail(std::move(named.error()));
  return set_control(named->store, named->machine, true, ctx.out);
}

Status peer_revoke_control(const core::Context& ctx, const PeerNodeArgs& args) {
  auto named = named_machine(ctx, args);
  if (!named) return fail(std::move(named.error()));
  return set_control(named->store, named->machine, false, ctx.out);
}

}  // namespace nimbrel::cli
