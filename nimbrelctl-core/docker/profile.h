#pragma once
// The fixed container settings and the accelerator devices a launched
// container gets. Every launch uses the built-in ones below; they are values
// passed in, so that translation can be read and tested without them.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core::docker {

// Container settings that never depend on the recipe.
struct ContainerProfile {
  std::string_view name;  // identifies the profile; not rendered
  std::string_view ipc;
  std::string_view network;
  std::string_view shm_size;
  std::span<const std::string_view> security_opt;
  std::span<const std::string_view> cap_add;
  std::span<const std::string_view> ulimits;
  std::span<const std::string_view> devices;
  std::optional<std::string_view> entrypoint;
  bool privileged = false;
};

// Unprivileged, with the host's IPC and network (the engine's collectives
// need both) and the RDMA devices; an empty entrypoint clears the image's own.
const ContainerProfile& rootless_v1();

// The docker arguments that grant a container its accelerators.
class DeviceProfile {
 public:
  virtual ~DeviceProfile() = default;
  virtual std::string_view name() const = 0;
  virtual std::vector<std::string> docker_flags() const = 0;
};

// Every NVIDIA GPU of the host, whatever the host.
class NvidiaDevices final : public DeviceProfile {
 public:
  std::string_view name() const override { return "nvidia"; }
  std::vector<std::string> docker_flags() const override { return {"--gpus", "all"}; }
};

}  // namespace nimbrel::core::docker
