#pragma once
// The mDNS responder, embedded: avahi-core on an event loop thread of its
// own, with no system daemon and no D-Bus. It publishes exactly the records
// it is given (no address, host-info or workstation records of this host),
// shares port 5353 with any other responder on the machine, and never writes
// to standard error.
//
// avahi-core is not thread-safe: every call here takes the event loop's lock,
// and avahi's callbacks (which already hold it) only hand results over
// through channels, so nothing here can be re-entered from inside them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/discovery/beacon.h"
#include "nimbrelctl-agent/discovery/channel.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::discovery {

// A service instance as browsing resolved it.
struct ResolvedInstance {
  std::string name;                  // the instance label, "nimbrel-0123456789abcdef"
  std::vector<TxtPair> txt;          // in wire order; invalid UTF-8 values empty
  std::vector<IpAddress> addresses;  // every address of the instance's host, no scope
  std::uint16_t port = 0;

  bool operator==(const ResolvedInstance&) const = default;
};

struct ResponderOptions {
  // How long an instance must stay unchanged before it is reported: its
  // address records arrive one by one, and one report per change is enough.
  std::chrono::milliseconds settle{200};
  // How often an unchanged instance is reported again while it still has
  // address records: whoever ages out sightings learns that it is still
  // there. Well inside the two minutes after which the fleet forgets one.
  std::chrono::milliseconds refresh{30'000};
};

class Responder {
 public:
  // Starts the event loop thread. Fails with avahi's own words.
  static Result<std::unique_ptr<Responder>> start(const ResponderOptions& options = {});
  // Stops the event loop and ends every browse stream. Must not run on the
  // event loop's own thread.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Publishes the record as the one entry group, replacing what it held. A
  // record that differs only in its TXT strings is updated in place: a fresh
  // registration would be probed and announced all over again.
  Status publish(const ServiceRecord& record);

  // Withdraws the published record when its full name is `full_name`;
  // without effect otherwise.
  Status unpublish(std::string_view full_name);

  // Browses the service type ("_nimbrelctl._tcp.local.") and reports each
  // resolved instance once per change of its TXT, port or addresses, and
  // again every `refresh` while its records live (the instance is still
  // announced and an address record of its host has not expired), until
  // the responder stops or the receiver is dropped. An instance withdrawn
  // or expired is not reported again.
  Result<Receiver<ResolvedInstance>> browse(std::string_view service_type);

  struct Impl;

 private:
  explicit Responder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// DNS TXT strings, as the wire carries them, into (key, value) pairs: the key
// is what precedes the first "=", the value what follows it; a string without
// "=" or whose value is not UTF-8 has an empty value.
std::vector<TxtPair> txt_pairs(const std::vector<std::string>& strings);

}  // namespace nimbrel::agent::discovery
