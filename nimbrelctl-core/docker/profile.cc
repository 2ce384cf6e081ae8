/*
 * Keeps the built-in container profile as compile-time constants and hands out a reference that
 * stays valid for the whole program.
 */
#include "nimbrelctl-core/docker/profile.h"

#include <array>

namespace nimbrel::core::docker {
namespace {

// The profile holds spans over these arrays, not copies, so they need static storage and must not
// become locals.
constexpr std::array<std::string_view, 2> kSecurityOpt = {"no-new-privileges", "seccomp=unconfined"};
constexpr std::array<std::string_view, 2> kCapAdd = {"IPC_LOCK", "SYS_NICE"};
constexpr std::array<std::string_view, 2> kUlimits = {"memlock=-1:-1", "stack=67108864"};
constexpr std::array<std::string_view, 1> kDevices = {"/dev/infiniband"};

constexpr ContainerProfile kRootlessV1{
    .name = "rootless-v1",
    .ipc = "host",
    .network = "host",
    .shm_size = "32gb",
    .security_opt = kSecurityOpt,
    .cap_add = kCapAdd,
    .ulimits = kUlimits,
    .devices = kDevices,
    .entrypoint = "",
    .privileged = false,
};

}  // namespace

const ContainerProfile& rootless_v1() { return kRootlessV1; }

}  // namespace nimbrel::core::docker
