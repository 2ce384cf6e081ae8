// Drives MdnsDiscovery for the end-to-end tests, one JSON object per line in
// each direction, until standard input ends or asks to quit.
//
// In:   {"op":"advertise","beacon":{"id":"<64 hex>","name":"..","addresses":["10.0.0.1",..] or
//                                   "inventory","accelerator":"..","port":34334,"can_launch":true}}
//       {"op":"withdraw"}   {"op":"browse"}   {"op":"registered"}   {"op":"quit"}
// Out:  {"ready":true} first (or {"ready":false,"error":".."} and exit 1), then one
//       {"op":..,"ok":true|false,"error":..,"registered":..} reply per request, and
//       {"beacon":{..}} for every beacon each browse delivers, in the beacon's field order.
//
// Options: --settle-ms N (how long a resolved instance must stay unchanged).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbrelctl-agent/discovery/mdns.h"
#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/json/json.h"

namespace json = nimbrel::protocol::json;
using nimbrel::agent::discovery::Beacon;
using nimbrel::agent::discovery::IpAddress;
using nimbrel::agent::discovery::MdnsDiscovery;

namespace {

// Held for a whole line at a time, because the main loop and the browse threads all write to
// standard output.
std::mutex out_mutex;

void emit(const json::Value& v) {
  std::lock_guard lock(out_mutex);
  std::string line = json::write(v);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is fully buffered on a pipe, so without the flush a test waiting for a reply
  // could wait forever.
  std::fflush(stdout);
}

json::Value beacon_json(const Beacon& b) {
  json::Value addresses = json::Value::array();
  for (const auto& a : b.addresses) addresses.push(a.to_string());
  json::Value v = json::Value::object();
  v.add("name", b.name.str())
      .add("addresses", std::move(addresses))
      .add("accelerator", b.accelerator)
      .add("id", b.id.to_string())
      .add("port", static_cast<unsigned>(b.port))
      .add("can_launch", b.can_launch);
  return v;
}

// A missing member and one of another type both read as empty text, so {"name":5} gives an empty
// name and callers need no type check of their own.
std::string text_of(const json::Value* v) {
  return v && v->type() == json::Type::String ? v->as_string() : std::string();
}

// Only the id has to parse. A port or can_launch that is missing or of the wrong type keeps
// Beacon's default, and addresses that are neither "inventory" nor an array leave the list as it
// was constructed.
nimbrel::Result<Beacon> beacon_from(const json::Value& v) {
  Beacon b;
  auto id = nimbrel::protocol::NodeId::parse(text_of(v.find("id")));
  if (!id) return nimbrel::fail(id.error().message());
  b.id = *id;
  b.name = nimbrel::protocol::DisplayName(text_of(v.find("name")));
  b.accelerator = text_of(v.find("accelerator"));
  if (const auto* port = v.find("port"); port && port->type() == json::Type::Uint)
    b.port = static_cast<std::uint16_t>(port->as_uint());
  if (const auto* cl = v.find("can_launch"); cl && cl->type() == json::Type::Bool) b.can_launch = cl->as_bool();
  const json::Value* addresses = v.find("addresses");
  if (addresses && addresses->type() == json::Type::String && addresses->as_string() == "inventory") {
    // What the agent will advertise: its reachable addresses that parse.
    auto inventory = nimbrel::agent::fabric::local_reachable_addresses(nimbrel::core::io::StdProcessRunner());
    if (!inventory) return nimbrel::fail(inventory.error().joined());
    b.addresses = nimbrel::agent::discovery::beacon_addresses(*inventory);
  } else if (addresses && addresses->type() == json::Type::Array) {
    for (const auto& a : addresses->as_array()) {
      // The error_code overload reports bad text instead of throwing. One bad address fails the
      // whole beacon, even if those before it parsed.
      boost::system::error_code ec;
      auto parsed = boost::asio::ip::make_address(text_of(&a), ec);
      if (ec) return nimbrel::fail("not an IP address: " + text_of(&a));
      b.addresses.push_back(parsed);
    }
  }
  return b;
}

// Callers run the operation while building the status argument, so it has finished by the time
// registered() is asked here, and the reply shows the state after it.
json::Value reply(std::string_view op, const nimbrel::Status& status, MdnsDiscovery& discovery) {
  json::Value v = json::Value::object();
  v.add("op", op).add("ok", status.has_value());
  v.add("error", status ? json::Value() : json::Value(status.error().joined()));
  auto registered = discovery.registered();
  // A failed lookup and the absence of a registration look the same in the reply; error speaks
  // only for the operation itself.
  v.add("registered", registered && *registered ? json::Value(**registered) : json::Value());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::agent::discovery::MdnsOptions options;
  // Arguments are read as pairs of name and value. Pairs with another name are ignored, and so is
  // a last argument without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--settle-ms") options.settle = std::chrono::milliseconds(std::atoi(argv[i + 1]));
  }
  auto started = MdnsDiscovery::start(options);
  if (!started) {
    emit(json::Value::object().add("ready", false).add("error", started.error().joined()));
    return 1;
  }
  std::shared_ptr<MdnsDiscovery> discovery = std::move(*started);
  emit(json::Value::object().add("ready", true));

  std::vector<std::thread> readers;
  std::string line;
  // Requests are handled one after another on this thread, so replies come in the order of the
  // requests, though beacons from earlier browses may appear between them.
  while (std::getline(std::cin, line)) {
    auto request = json::parse(line);
    if (!request || request->type() != json::Type::Object) {
      // There is no op to echo for such a line, and the loop goes on to the next one.
      emit(json::Value::object().add("ok", false).add("error", "not a JSON object"));
      continue;
    }
    std::string op = text_of(request->find("op"));
    // quit gets no reply; it leads to the same shutdown as the end of input.
    if (op == "quit") break;
    if (op == "advertise") {
      const json::Value* b = request->find("beacon");
      // A missing beacon becomes a failed result like a malformed one, so both are answered by the
      // same reply below and advertise is not called.
      auto beacon = b ? beacon_from(*b) : nimbrel::fail("no beacon");
      emit(reply(op, beacon ? discovery->advertise(*beacon) : nimbrel::Status(nimbrel::fail(beacon.error())),
                 *discovery));
    } else if (op == "withdraw") {
      emit(reply(op, discovery->withdraw(), *discovery));
    } else if (op == "registered") {
      // The answer is the registered field that reply fills in; the empty status only says that
      // nothing failed.
      emit(reply(op, {}, *discovery));
    } else if (op == "browse") {
      // Each browse has its own stream and reader thread, so after two browses a beacon delivered
      // to both is printed twice.
      auto rx = discovery->browse();
      if (!rx) {
        emit(reply(op, nimbrel::fail(rx.error()), *discovery));
        continue;
      }
      // Sent before the reader thread exists, so the reply to a browse precedes the beacons of
      // that browse.
      emit(reply(op, {}, *discovery));
      // The stream ends when the responder stops, below.
      readers.emplace_back([rx = std::move(*rx)]() mutable {
        while (auto beacon = rx.recv()) emit(json::Value::object().add("beacon", beacon_json(*beacon)));
      });
    } else {
      emit(json::Value::object().add("op", op).add("ok", false).add("error", "unknown op"));
    }
  }
  // The order matters: the readers block in recv until the responder stops, so joining them first
  // would hang. They must still be joined, since destroying a joinable std::thread terminates the
  // program.
  discovery.reset();
  for (auto& t : readers) t.join();
  return 0;
}
