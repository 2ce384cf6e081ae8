#pragma once
// How this node names itself to other machines.
#include <string_view>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::discovery {

// The host name as a display name; "nimbrel-node" when the system has none
// and HOSTNAME is unset or empty.
protocol::DisplayName local_display_name(const core::Environment& env);

// "Linux" or "macOS": the one source of the operating-system label that this
// node's introductions, pairing greetings and own fleet row carry.
std::string_view local_os();

}  // namespace nimbrel::agent::discovery
