/*
 * Runs two system programs one after the other and builds the interface list from their text. The
 * networksetup output first becomes a map from device to port name; then each ifconfig line either
 * opens a new interface or adds to the one opened last, so the order of those lines carries
 * meaning. The parsers keep no state between calls and pass over what they cannot read. Only a
 * program that could not be run makes the listing fail.
 */
#include "nimbrelctl-agent/fabric/macos.h"

#include <algorithm>
#include <bit>
#include <map>
#include <string>

#include "nimbrelctl-core/io/lines.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::fabric {
namespace macos {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A netmask such as 0xffffff00 as a prefix length; nothing unless it is a
// 32-bit hexadecimal number whose one bits are contiguous from the top.
std::optional<unsigned> prefix_of_mask(std::string_view mask) {
  if (!mask.starts_with("0x") || mask.size() < 3) return std::nullopt;
  std::string_view hex = mask.substr(2);
  // One plus sign after the 0x is accepted, so 0x+ffffff00 reads as 0xffffff00; a plus with
  // nothing behind it is refused as empty just below.
  if (hex.starts_with('+')) hex.remove_prefix(1);
  if (hex.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : hex) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
    // Checked at each digit, so the 64-bit value cannot overflow however long the text is, and
    // leading zeros do no harm.
    if (value > 0xffffffffu) return std::nullopt;
  }
  std::uint32_t bits = static_cast<std::uint32_t>(value);
  std::uint32_t host = ~bits;
  // The host bits of a contiguous mask are a run of ones from the bottom, and adding one to such a
  // run shares no bit with it. 0xffffff00 leaves 0xff, and 0xff & 0x100 is 0, so the prefix is 24;
  // 0xff00ff00 leaves 0x00ff00ff, which fails. A zero mask passes too, as the sum wraps to 0, and
  // gives prefix 0.
  if ((host & (host + 1)) != 0) return std::nullopt;
  return static_cast<unsigned>(std::popcount(bits));
}

std::map<std::string, std::string, std::less<>> hardware_ports(std::string_view networksetup) {
  std::map<std::string, std::string, std::less<>> ports;
  // Carried from line to line: a device belongs to the latest port named above it, and one before
  // any port is ignored.
  std::optional<std::string> port;
  for (auto line : core::io::split_lines(networksetup)) {
    if (line.starts_with("Hardware Port: ")) {
      port = std::string(core::io::trim_white_space(line.substr(15)));
    } else if (line.starts_with("Device: ") && port) {
      ports[std::string(core::io::trim_white_space(line.substr(8)))] = *port;
    }
  }
  return ports;
}

// Needs a line with a colon in it, which interfaces_from checks before calling. The name is what
// stands before the first one.
RawInterface header_interface(std::string_view line,
                              const std::map<std::string, std::string, std::less<>>& ports) {
  size_t colon = line.find(':');
  RawInterface iface;
  iface.name = std::string(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 1);
  size_t open = rest.find('<');
  // A missing '<' passes npos on to `close`, so the one test below covers either bracket missing.
  size_t close = open == std::string_view::npos ? open : rest.find('>', open);
  if (close != std::string_view::npos) {
    std::string_view flags = rest.substr(open + 1, close - open - 1);
    while (true) {
      size_t comma = flags.find(',');
      if (flags.substr(0, comma) == "LOOPBACK") iface.hw_type = kHwTypeLoopback;
      if (comma == std::string_view::npos) break;
      flags.remove_prefix(comma + 1);
    }
  }
  if (auto it = ports.find(iface.name); it != ports.end())
    iface.wireless = it->second == "Wi-Fi" || it->second.find("AirPort") != std::string::npos;
  return iface;
}

void apply_detail(RawInterface& iface, const std::vector<std::string_view>& words) {
  if (words.empty()) return;
  if (words[0] == "status:") {
    iface.active = words.size() > 1 && words[1] == "active";
  } else if (words[0] == "inet" && words.size() > 1) {
    // ifconfig gives the prefix only through the netmask; a slash in the
    // address word itself would smuggle in a prefix no interface has.
    std::string entry(words[1].substr(0, words[1].find('/')));
    // The size check above keeps begin() + 2 within range: with just two words it is end(), and
    // the address is kept without a prefix.
    auto netmask = std::find(words.begin() + 2, words.end(), "netmask");
    if (netmask != words.end() && netmask + 1 != words.end())
      if (auto prefix = prefix_of_mask(*(netmask + 1))) {
        // Appended in two steps: g++ 12 at -O3 sees a false overlap in "/" + text.
        entry += '/';
        entry += std::to_string(*prefix);
      }
    iface.addresses.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<RawInterface> interfaces_from(std::string_view ifconfig, std::string_view networksetup) {
  const auto ports = hardware_ports(networksetup);
  std::vector<RawInterface> interfaces;
  for (auto line : core::io::split_lines(ifconfig)) {
    if (!line.empty() && (line[0] == '\t' || line[0] == ' ')) {
      // An indented line before the first header has no interface to belong to and is dropped.
      if (!interfaces.empty()) apply_detail(interfaces.back(), words_of(line));
    } else if (line.find(':') != std::string_view::npos) {
      interfaces.push_back(header_interface(line, ports));
    }
  }
  // Stable, so interfaces of the same name stay in ifconfig's order.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const RawInterface& a, const RawInterface& b) { return a.name < b.name; });
  return interfaces;
}

}  // namespace macos

Result<std::vector<RawInterface>> MacFabric::raw_interfaces() const {
  struct Step {
    std::vector<std::string> argv;
    const char* context;
  };
  // The order matters: outputs[0] and outputs[1] are handed to the parser by position.
  const Step steps[] = {{{"ifconfig", "-a"}, "running `ifconfig -a`"},
                        {{"networksetup", "-listallhardwareports"}, "running `networksetup -listallhardwareports`"}};
  std::string outputs[2];
  for (size_t i = 0; i < 2; ++i) {
    // The exit status is not looked at: whatever was printed is parsed.
    auto out = runner_.run(steps[i].argv);
    if (!out) return fail(out.error().root_cause().context(steps[i].context));
    outputs[i] = std::move(out->stdout);
  }
  return macos::interfaces_from(outputs[0], outputs[1]);
}

}  // namespace nimbrel::agent::fabric
