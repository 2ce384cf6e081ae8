#pragma once
// What `agent pair`, `peer add` and `agent install --join` share: this
// machine's identity and pin store, the person's yes or no, the pin written
// on yes, and the single-threaded runtime each command runs its network
// work on.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::cli {

// This machine's side of a pairing, from the state directory (made
// writable first, so a new machine gets it): its identity, loaded or
// created, and its pin store.
struct OwnSide {
  agent::identity::Identity identity;
  agent::pins::PinStore store;
};
Result<OwnSide> own_side(const core::Context& ctx);

// Yes is exactly "y", "Y" or "yes" once Unicode white space is trimmed from
// both ends; "Yes", "YES", "ye" and "yes please" are no, so that only a
// deliberate answer trusts a machine.
bool is_yes(std::string_view answer);

// Flushes `out` (a failure there is ignored: the question may still have
// been seen) and reads one line from `in`. End of input is no. "reading
// confirmation" over the error when `in` cannot be read.
Result<bool> read_yes(std::FILE* out, std::FILE* in);

// A name another machine gave itself, fit to print: a display name, then
// rid of terminal sequences and direction overrides.
std::string shown_name(std::string_view raw);

// Seconds since the epoch for a new pin; 0 for a clock before the epoch.
std::uint64_t unix_now(const core::io::Clock& clock);

// Pins the machine of `outcome` (a controller only when granted later with
// `peer grant-control`) and says so, with the reminder that the other side
// decides for itself.
Status pin_and_report(const agent::pins::PinStore& store, const agent::pairing::PairingOutcome& outcome,
                      std::uint64_t paired_at, std::optional<std::string> last_address, std::FILE* out);

// The command's runtime: one thread, the caller's. "starting a runtime"
// over the system's error.
Result<std::unique_ptr<boost::asio::io_context>> start_runtime();

// Runs `work` on `io` until it completes, serving whatever else is queued
// there meanwhile, and gives its result.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  while (!result && !thrown && io.run_one() > 0) {
  }
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace nimbrel::cli
