// TXT records from the network become beacons: reading them must never
// crash, and every beacon read must survive being published and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nimbrelctl-agent/discovery/beacon.h"
#include "nimbrelctl-agent/discovery/responder.h"

using namespace nimbrel::agent::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is a TXT record as the wire carries it: length-prefixed strings.
  std::vector<std::string> strings;
  for (size_t i = 0; i < size;) {
    size_t n = data[i++];
    if (n > size - i) n = size - i;
    strings.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  const std::vector<IpAddress> addresses = {boost::asio::ip::make_address("10.0.0.5")};
  auto beacon = Beacon::from_txt(txt_pairs(strings), addresses, 34334);
  if (!beacon) return 0;
  auto pairs = beacon->txt_properties();
  if (pairs.size() != 4 || pairs[0].second.size() != 64) std::abort();
  if (Beacon::from_txt(pairs, addresses, 34334) != beacon) std::abort();
  return 0;
}
