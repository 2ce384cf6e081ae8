/*
 * Writes pairings and dial addresses into the pin store, the address writes sharing one helper
 * that edits a single field inside the store's update callback.
 */
#include "nimbrelctl-agent/fleet/pinning.h"

namespace nimbrel::agent::fleet::pinning {

Status record_pairing(const pins::PinStore& store, const protocol::NodeId& id, std::string_view public_key,
                      const protocol::DisplayName& name, std::uint64_t paired_at,
                      std::optional<std::string> last_address, bool controller) {
  return store.add(pins::Pin{id, std::string(public_key), name, paired_at, std::move(last_address), controller});
}

namespace {

Status set_address(const pins::PinStore& store, const protocol::NodeId& id, std::string_view address,
                   bool only_when_none) {
  auto wrote = store.update([&](pins::Pins& pins) -> Result<bool> {
    auto it = pins.find(id);
    if (it == pins.end()) return false;
    auto& last = it->second.last_address;
    // An empty `last` never equals `address`, so a first address passes both tests. With "a"
    // stored and "b" given, remember_address overwrites it and remember_caller_address stops here.
    if (last == address || (only_when_none && last)) return false;
    last = std::string(address);
    return true;
  });
  // The bool is dropped: an unknown id or an unchanged address counts as success.
  if (!wrote) return fail(std::move(wrote.error()));
  return {};
}

}  // namespace

Status remember_address(const pins::PinStore& store, const protocol::NodeId& id, std::string_view address) {
  return set_address(store, id, address, false);
}

Status remember_caller_address(const pins::PinStore& store, const protocol::NodeId& id, std::string_view address) {
  return set_address(store, id, address, true);
}

}  // namespace nimbrel::agent::fleet::pinning
