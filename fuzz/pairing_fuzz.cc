// A pairing peer's SPAKE2 message and key-confirmation MAC arrive from a
// machine nobody trusts yet: finishing the exchange and checking the MAC
// must never crash, and must only ever accept what the protocol allows.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "nimbrelctl-agent/pairing.h"

using namespace nimbrel::agent::pairing;
using nimbrel::protocol::NodeId;

namespace {

NodeId id_of(std::uint8_t fill) {
  NodeId::Bytes b;
  b.fill(fill);
  return NodeId(b);
}

std::array<std::uint8_t, 64> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 64> s;
  s.fill(fill);
  return s;
}

// One good exchange, made once: the confirmation every input is checked
// against, and the only MAC it may accept.
struct Good {
  std::optional<Confirmation> confirmation;
  Mac peer_mac{};
  Good() {
    Binding binding{};
    const auto sa = seed_of(1), sb = seed_of(2);
    auto a = Exchange::start_seeded("12345678", id_of(1), id_of(2), binding, sa);
    auto b = Exchange::start_seeded("12345678", id_of(2), id_of(1), binding, sb);
    confirmation.emplace(std::move(a.exchange.finish(b.message).value()));
    peer_mac = b.exchange.finish(a.message).value().mine();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Good good;
  const std::span<const std::uint8_t> input(data, size);

  Binding binding{};
  const auto seed = seed_of(3);
  auto started = Exchange::start_seeded("12345678", id_of(1), id_of(2), binding, seed);
  auto finished = started.exchange.finish(input);
  if (size != 33 && finished) std::abort();
  if (finished) {
    // The peer's side of a confirmation we could reach: our own MAC echoed
    // back must never pass.
    const Mac own = finished->mine();
    if (finished->verify(own)) std::abort();
    if (finished->verification_words().size() != 9) std::abort();
  }

  const bool accepted = static_cast<bool>(good.confirmation->verify(input));
  const bool is_peer_mac = size == 32 && std::equal(input.begin(), input.end(), good.peer_mac.begin());
  if (accepted != is_peer_mac) std::abort();
  return 0;
}
