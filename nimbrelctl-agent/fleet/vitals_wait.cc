#include "nimbrelctl-agent/fleet/vitals_wait.h"

#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "nimbrelctl-agent/spawn.h"

namespace nimbrel::agent::fleet {
namespace {

namespace asio = boost::asio;
using Reading = std::optional<protocol::NodeVitals>;
// Room for the one reading: handing it over never blocks the thread that
// measured, whether or not the asker is waiting yet.
using Handover = asio::experimental::concurrent_channel<void(boost::system::error_code, Reading)>;

// One measurement as a pool job. The source goes last: the measurement,
// even dropped unrun, still answers its waiters through it.
struct Measuring {
  std::shared_ptr<const VitalsSource> source;
  std::move_only_function<void()> measure;
  void operator()() { measure(); }
};

// Nobody awaits it: whoever asked may leave, and the reading still serves
// everyone else.
asio::awaitable<void> measure_on(Blocking& blocking, Measuring job) { co_await blocking.run(std::move(job)); }

}  // namespace

asio::awaitable<Reading> next_vitals(std::shared_ptr<const VitalsSource> source, Blocking& blocking, std::FILE* log) {
  const auto executor = co_await asio::this_coro::executor;
  auto handover = std::make_shared<Handover>(executor, 1);
  auto asked = source->ask([handover](const Reading& reading) { handover->try_send(boost::system::error_code{}, reading); });
  if (asked.fresh) co_return std::move(asked.fresh);
  // However this wait ends, its place among the waiters goes with it.
  struct Leave {
    const VitalsSource& source;
    std::uint64_t ticket;
    ~Leave() { source.forget(ticket); }
  } leave{*source, asked.ticket};
  if (asked.measure)
    agent::spawn(executor, measure_on(blocking, Measuring{source, std::move(asked.measure)}),
                 "sampling this machine's vitals", log);
  auto [cancelled, reading] = co_await handover->async_receive(asio::as_tuple(asio::use_awaitable));
  if (cancelled) co_return std::nullopt;
  co_return std::move(reading);
}

}  // namespace nimbrel::agent::fleet
