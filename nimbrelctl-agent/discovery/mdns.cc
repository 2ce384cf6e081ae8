/*
 * Joins the responder to the Beacon type: advertise turns a beacon into a service record and
 * publishes it, while browse starts a thread that turns resolved instances back into beacons.
 * registered_ keeps the full name last published, and withdraw takes it out to know what to
 * unpublish. Each browse puts two channels in series, linked so that dropping the beacon receiver
 * also ends the responder's stream.
 */
#include "nimbrelctl-agent/discovery/mdns.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "nimbrelctl-agent/discovery/responder.h"

namespace nimbrel::agent::discovery {
namespace {

constexpr const char* kLockPoisoned = "discovery lock poisoned";

// Blocks on the responder's stream only, never on the beacon channel, which
// is unbounded; ends with the stream or at the first beacon nobody takes.
void discovery_thread(Receiver<ResolvedInstance> events, Sender<Beacon> beacons) {
  while (auto instance = events.recv()) {
    auto beacon = Beacon::from_txt(instance->txt, std::move(instance->addresses), instance->port);
    // An instance without a valid id is not an agent; it is skipped and the stream goes on.
    if (!beacon) continue;
    if (!beacons.send(std::move(*beacon))) return;
  }
}

}  // namespace

MdnsDiscovery::MdnsDiscovery(std::unique_ptr<Responder> responder) : responder_(std::move(responder)) {}

// Defined here because the header only declares Responder, and unique_ptr needs the complete type
// to delete it.
MdnsDiscovery::~MdnsDiscovery() = default;

Result<std::shared_ptr<MdnsDiscovery>> MdnsDiscovery::start(const MdnsOptions& options) {
  auto responder = Responder::start(ResponderOptions{.settle = options.settle, .refresh = options.refresh});
  if (!responder) return fail(std::move(responder.error()).context("starting the mDNS responder"));
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<MdnsDiscovery>(new MdnsDiscovery(std::move(*responder)));
}

Status MdnsDiscovery::advertise(const Beacon& beacon) {
  auto record = service_record(beacon);
  if (!record) return fail(std::move(record.error()).context("building the service record"));
  std::string full_name = record->full_name();
  if (auto published = responder_->publish(*record); !published)
    return fail(std::move(published.error()).context("registering the service record"));
  auto registered = registered_.lock();
  if (!registered) return fail(kLockPoisoned);
  **registered = std::move(full_name);
  return {};
}

Status MdnsDiscovery::withdraw() {
  auto registered = registered_.lock();
  if (!registered) return fail(kLockPoisoned);
  // The name is taken out before the responder is asked, so a second call finds nothing to do and
  // succeeds.
  std::optional<std::string> name = std::exchange(**registered, std::nullopt);
  if (!name) return {};
  if (auto withdrawn = responder_->unpublish(*name); !withdrawn)
    return fail(std::move(withdrawn.error()).context("withdrawing the service record"));
  return {};
}

Result<Receiver<Beacon>> MdnsDiscovery::browse() {
  auto events = responder_->browse(kServiceType);
  if (!events) return fail(std::move(events.error()).context("browsing for agents"));
  auto [beacon_tx, beacon_rx] = channel<Beacon>();
  // The thread waits on the responder, not on the beacon channel; this wakes
  // it as soon as nobody listens any more.
  beacon_tx.on_receiver_gone(events->interrupter());
  try {
    // Both channel ends move into the thread, so the hook had to be installed and the interrupter
    // taken before this point.
    std::thread thread([events = std::move(*events), beacons = std::move(beacon_tx)]() mutable {
      pthread_setname_np(pthread_self(), "nimbrelctl-mdns");
      discovery_thread(std::move(events), std::move(beacons));
    });
    // The thread touches nothing but the two channel ends it owns, so it may outlive this object;
    // it ends through the channels, not by a join.
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()).context("spawning the discovery thread"));
  }
  // The move is required: a structured binding is not moved implicitly on return, and a Receiver
  // cannot be copied.
  return std::move(beacon_rx);
}

Result<std::optional<std::string>> MdnsDiscovery::registered() {
  auto registered = registered_.lock();
  if (!registered) return fail(kLockPoisoned);
  return **registered;
}

}  // namespace nimbrel::agent::discovery
