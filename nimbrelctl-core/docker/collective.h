#pragma once
// The environment of the collective-communication library for the ranks of
// a multi-node launch.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::core::docker {

class CollectiveEnv {
 public:
  virtual ~CollectiveEnv() = default;
  virtual std::string_view name() const = 0;
  // Set on every rank of a multi-node launch.
  virtual std::map<std::string, std::string> cluster_env() const = 0;
  // Pins the library to the interface that reaches the rendezvous address
  // (and its RDMA device, when it has one). Nothing for an empty name.
  virtual std::map<std::string, std::string> bind_interface(std::string_view iface,
                                                            std::optional<std::string_view> rdma_device) const = 0;
};

// NCCL over RoCE v2, tuned for a direct link between two or a few machines.
class NcclRoce final : public CollectiveEnv {
 public:
  std::string_view name() const override { return "nccl-roce"; }
  std::map<std::string, std::string> cluster_env() const override;
  std::map<std::string, std::string> bind_interface(std::string_view iface,
                                                    std::optional<std::string_view> rdma_device) const override;
};

}  // namespace nimbrel::core::docker
