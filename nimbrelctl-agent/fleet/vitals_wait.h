#pragma once
// This node's vitals for a task on the event loop that wants a fresh
// reading, as a served peer connection does after its hello. While docker
// hangs a measurement takes as long as its tool's time limit; a connection
// that waited for it on the blocking pool held one of its threads, and its
// own socket, for all that time, so a fleet's polls soon took every thread
// the rank frames, relayed requests and pin writes need. Here the waiting
// costs no thread: the reading is handed over to the asker's executor when
// the measurement ends, one pool job measures for every asker of a round,
// and an asker that leaves lets go of everything at once.
#include <cstdio>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-protocol/fleet/node.h"

namespace nimbrel::agent::fleet {

// A reading fresh enough at once; otherwise the one that the measurement
// under way gives when it ends, starting it on `blocking` when none is
// (`source` is kept until it ends). Nothing when the measurement failed, or
// when the caller is cancelled meanwhile: it then gives up its place at once,
// and the measurement runs on for the others. `blocking` and `log` (where a
// failure that escapes a measurement is said) outlive every measurement.
boost::asio::awaitable<std::optional<protocol::NodeVitals>> next_vitals(std::shared_ptr<const VitalsSource> source,
                                                                        Blocking& blocking, std::FILE* log);

}  // namespace nimbrel::agent::fleet
