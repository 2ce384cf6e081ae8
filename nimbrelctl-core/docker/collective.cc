/*
 * Builds two maps of NCCL settings, a fixed base and a small one derived from a network interface.
 * They share no key, so a caller may merge them in either order.
 */
#include "nimbrelctl-core/docker/collective.h"

namespace nimbrel::core::docker {

std::map<std::string, std::string> NcclRoce::cluster_env() const {
  return {
      // Empty: NCCL then chooses the GID index and NIC pairing itself.
      {"NCCL_IB_GID_INDEX", ""},
      {"NCCL_CROSS_NIC", ""},
      {"NCCL_DEBUG", "INFO"},
      {"NCCL_IB_DISABLE", "0"},
      {"NCCL_IB_ROCE_VERSION_NUM", "2"},
      {"NCCL_IB_ADDR_FAMILY", "AF_INET"},
      {"NCCL_IB_TIMEOUT", "22"},
      {"NCCL_IB_RETRY_CNT", "7"},
      {"NCCL_NET_GDR_LEVEL", "0"},
      {"NCCL_DMABUF_ENABLE", "0"},
      {"NCCL_NVLS_ENABLE", "0"},
      {"NCCL_CUMEM_HOST_ENABLE", "0"},
      {"NCCL_PROTO", "Simple"},
      {"NCCL_ALGO", "Ring"},
      {"NCCL_BUFFSIZE", "33554432"},
      {"NCCL_MIN_NCHANNELS", "1"},
      {"NCCL_MAX_NCHANNELS", "2"},
  };
}

std::map<std::string, std::string> NcclRoce::bind_interface(std::string_view iface,
                                                            std::optional<std::string_view> rdma_device) const {
  std::map<std::string, std::string> env;
  // The device is dropped too when the name is empty: ("", "mlx5_0") yields an empty map, never
  // NCCL_IB_HCA alone.
  if (iface.empty()) return env;
  env.emplace("NCCL_SOCKET_IFNAME", iface);
  // Without a device the key stays absent, which differs from an empty value.
  if (rdma_device) env.emplace("NCCL_IB_HCA", *rdma_device);
  return env;
}

}  // namespace nimbrel::core::docker
