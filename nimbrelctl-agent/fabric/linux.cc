/*
 * Builds the interface list from two sources: getifaddrs supplies names, flags and addresses, and
 * sysfs supplies hardware type, speed, wireless and RDMA details. raw_interfaces first maps RDMA
 * devices to interfaces, then walks the getifaddrs entries, creating one RawInterface per name and
 * adding each usable address to it. An attribute that cannot be read leaves its field at the
 * default; only a getifaddrs failure fails the whole call.
 */
#include "nimbrelctl-agent/fabric/linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::fabric {
namespace on_linux {

// Follows root/<device>/device/net/<interface> and inverts it, so the key is the interface name. A
// missing root gives an empty map, and if two devices list the same interface, the one visited
// last wins.
std::map<std::string, std::string> rdma_devices_by_interface(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator devices(root, ec), end; !ec && devices != end; devices.increment(ec)) {
    std::string device = devices->path().filename().native();
    if (!core::io::is_utf8(device)) continue;
    // The inner walk has its own error code, so a device without a net directory is skipped
    // without ending the outer loop.
    std::error_code net_ec;
    for (fs::directory_iterator nets(devices->path() / "device" / "net", net_ec), nend; !net_ec && nets != nend;
         nets.increment(net_ec)) {
      std::string iface = nets->path().filename().native();
      if (core::io::is_utf8(iface)) out[iface] = device;
    }
  }
  return out;
}

}  // namespace on_linux

namespace {

// A small number from a sysfs attribute; nothing when it cannot be read
// (for example the speed of a link that is down).
std::optional<long long> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  text = std::string(core::io::trim_white_space(text));
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be a number: "1000" is accepted, "1000x" is not. Negative values
  // pass, so callers check the range themselves.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

unsigned prefix_bits(const unsigned char* bytes, size_t n) {
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) bits += static_cast<unsigned>(std::popcount(bytes[i]));
  return bits;
}

// "address/prefix" for an IPv4 or IPv6 entry; nothing for other families
// and for IPv6 link-local addresses, which cannot be dialled without the
// scope that a bare text loses.
std::optional<std::string> address_text(const ifaddrs& entry) {
  // getifaddrs may report an interface that has no address. The family must also be known before
  // the casts below, as it decides which sockaddr layout applies.
  if (!entry.ifa_addr) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::optional<unsigned> prefix;
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) return std::nullopt;
    if (entry.ifa_netmask)
      prefix = prefix_bits(reinterpret_cast<const unsigned char*>(
                               &reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr),
                           4);
  } else if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) return std::nullopt;
    if (!inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    if (entry.ifa_netmask)
      prefix = prefix_bits(reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr.s6_addr, 16);
  } else {
    return std::nullopt;
  }
  std::string text = buf;
  if (prefix) {
    // Appended in two steps: g++ 12 at -O3 sees a false overlap in "/" + text.
    text += '/';
    text += std::to_string(*prefix);
  }
  return text;
}

}  // namespace

Result<std::vector<RawInterface>> LinuxFabric::raw_interfaces() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(Error::from_errno(errno, "reading the network interfaces"));
  // Frees the list on every way out. The entries point into it, so anything that outlives this
  // call, such as the name, is copied.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

  const auto rdma = on_linux::rdma_devices_by_interface(sys_class_ / "infiniband");
  std::vector<RawInterface> interfaces;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    std::string name = entry->ifa_name;
    // getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6 address
    // appears more than once. The first entry fills in the attributes; later ones only add
    // addresses.
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const RawInterface& i) { return i.name == name; });
    if (it == interfaces.end()) {
      RawInterface iface;
      iface.name = name;
      const auto net = sys_class_ / "net" / name;
      iface.active = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
      if (auto type = read_number(net / "type"); type && *type >= 0 && *type <= UINT32_MAX)
        iface.hw_type = static_cast<std::uint32_t>(*type);
      // The flag overrides the sysfs type, so classify recognises a loopback interface even if its
      // type file was unreadable or its name is not "lo".
      if (entry->ifa_flags & IFF_LOOPBACK) iface.hw_type = kHwTypeLoopback;
      // Zero and negative speeds, such as the -1 some drivers report for an unknown speed, leave
      // speed_mbps empty.
      if (auto speed = read_number(net / "speed"); speed && *speed > 0 && *speed <= UINT32_MAX)
        iface.speed_mbps = static_cast<std::uint32_t>(*speed);
      std::error_code ec;
      iface.wireless = std::filesystem::exists(net / "wireless", ec) || std::filesystem::exists(net / "phy80211", ec);
      iface.rdma = rdma.contains(name);
      interfaces.push_back(std::move(iface));
      // push_back may have moved the elements and always invalidates the old end iterator, so it
      // is taken afresh.
      it = interfaces.end() - 1;
    }
    // An interface without a usable address stays in the list with no addresses.
    if (auto text = address_text(*entry)) it->addresses.push_back(std::move(*text));
  }
  return interfaces;
}

}  // namespace nimbrel::agent::fabric
