#pragma once
// This agent on the local network: it advertises its own beacon over mDNS
// and browses for the beacons of other agents.
//
// The daemon's discovery loop, a blocking task, uses the two interfaces in
// this order: `browse` (a failure ends discovery for the agent's life), then
// `advertise` with its own beacon (a failure is only a warning), then takes
// beacons from the channel one at a time until it reports the end.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "nimbrelctl-agent/discovery/beacon.h"
#include "nimbrelctl-agent/discovery/channel.h"
#include "nimbrelctl-agent/poison.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::discovery {

class Responder;

class Advertiser {
 public:
  virtual ~Advertiser() = default;
  // Publishes the beacon's service record, replacing an earlier one.
  virtual Status advertise(const Beacon& beacon) = 0;
  // Unpublishes the record last advertised; nothing to do is no failure.
  virtual Status withdraw() = 0;
};

class DiscoveryBrowser {
 public:
  virtual ~DiscoveryBrowser() = default;
  // Beacons of every agent resolved on the network, this one's own included,
  // delivered again when one changes and every so often while its records
  // live. The stream ends when the responder
  // stops; dropping the receiver ends the thread that feeds it.
  virtual Result<Receiver<Beacon>> browse() = 0;
};

struct MdnsOptions {
  // How long a resolved instance must stay unchanged before it becomes a
  // beacon; tests shorten it.
  std::chrono::milliseconds settle{200};
  // How often an unchanged beacon whose records live is delivered again.
  std::chrono::milliseconds refresh{30'000};
};

class MdnsDiscovery final : public Advertiser, public DiscoveryBrowser {
 public:
  // Starts the embedded responder. Errors: "starting the mDNS responder".
  static Result<std::shared_ptr<MdnsDiscovery>> start(const MdnsOptions& options = {});
  // Stops the responder, which ends every browse stream. Does not withdraw.
  ~MdnsDiscovery() override;

  // Errors: "building the service record", "registering the service record"
  // (nothing stored then), "discovery lock poisoned".
  Status advertise(const Beacon& beacon) override;
  // Errors: "withdrawing the service record", "discovery lock poisoned".
  Status withdraw() override;
  // Runs one detached thread "nimbrelctl-mdns" per call. Errors: "browsing
  // for agents", "spawning the discovery thread".
  Result<Receiver<Beacon>> browse() override;

  // The full name of the record last advertised and not withdrawn since.
  Result<std::optional<std::string>> registered();

 private:
  explicit MdnsDiscovery(std::unique_ptr<Responder> responder);
  std::unique_ptr<Responder> responder_;
  Poisonable<std::optional<std::string>> registered_;
};

}  // namespace nimbrel::agent::discovery
