#pragma once
// The ways the fleet writes pins: a finished pairing becomes one, a poll
// that reached a paired machine remembers where, and a paired machine that
// called this one is remembered where it called from when nothing better is
// known.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::fleet::pinning {

// Pins a paired machine, replacing any pin it had: every pairing road (the
// join responder, `agent pair`, `peer add`, joining, the website) ends here.
Status record_pairing(const pins::PinStore& store, const protocol::NodeId& id, std::string_view public_key,
                      const protocol::DisplayName& name, std::uint64_t paired_at,
                      std::optional<std::string> last_address, bool controller);

// Sets the pin's last address to `address`. Reading and writing happen under
// the store's lock and touch nothing else of the pin, so a `peer remove` or
// a change of the control grant made meanwhile by the command line is never
// undone by a poll; a machine no longer pinned stays unpinned. Writes nothing
// when the address is already stored or no pin has `id`.
Status remember_address(const pins::PinStore& store, const protocol::NodeId& id, std::string_view address);

// As remember_address, but only for a pin that has no address yet. A pin
// made by `agent pair` or a join code has none, and without one this agent
// never polls that machine; where it called from is worth keeping until a
// poll knows better, and never replaces what a poll found. The caller
// passes only an address that leads elsewhere (dial_back_address).
Status remember_caller_address(const pins::PinStore& store, const protocol::NodeId& id, std::string_view address);

}  // namespace nimbrel::agent::fleet::pinning
