#pragma once
// What the agent makes sure of in its state directory before it trusts
// anything there. The pins in peers.json decide which machines may connect
// and which may send control requests: a directory or pin file that another
// account can write would let that account trust a machine of its own.
#include <filesystem>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::statefiles {

// Refuses a state directory, or a peers.json in it, that grants write
// permission to the group or to other accounts, with the `chmod` that makes
// it private. A peers.json that does not exist passes; one that cannot be
// inspected is "inspecting {path}".
Status refuse_writable_by_others(const std::filesystem::path& state_dir);

}  // namespace nimbrel::agent::statefiles
