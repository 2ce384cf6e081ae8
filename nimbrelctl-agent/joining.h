#pragma once
// The agent's single open invitation for a new machine to join: a pairing
// code minted on the website's request, good for one machine, once. It lasts
// 600 seconds, allows three attempts, and is used up by the first successful
// pairing. Browser sessions mint and revoke it, the peer listener asks
// whether it is open before letting an unpinned client finish its TLS
// handshake, and join responders take the code for their ceremony and use
// the invitation up. An attempt is a code exchange: a responder begins one
// only once the joiner has offered its half of it, so a caller that hangs up
// before that, in the TLS handshake or after it, spends nothing.
//
// One lock guards all state and is held only for the few steps of each
// operation: never across I/O, waiting or code generation.
//
// The lock poisons (poison.h): when an operation fails part-way while
// holding it (only an allocation failure can, in practice) the state may be
// half-changed, so the window refuses to trust it for the rest of the
// process. `mint` then fails with
// "the join window lock is poisoned", `is_open` answers false,
// `begin_attempt` and `consume` give nothing and `revoke` does nothing: no
// new machine can join until the agent restarts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/poison.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::joining {

// Which minted code an attempt began under. Every mint makes a new one.
struct Invitation {
  std::uint64_t generation = 0;
  bool operator==(const Invitation&) const = default;
};

// What a join responder gets for one attempt: the code to run the ceremony
// with (wiped when dropped) and the invitation to consume afterwards.
struct Attempt {
  pairing::PairingCode code;
  Invitation invitation;
  std::uint8_t number = 1;  // 1 for the first attempt under its code
};

inline constexpr std::string_view kPoisoned = "the join window lock is poisoned";

class JoinWindow {
 public:
  static constexpr std::chrono::seconds kTimeToLive{600};
  static constexpr std::uint8_t kMaxAttempts = 3;

  // `clock` is read for every age; it must be monotonic. Codes come from
  // `entropy`; `time_to_live` is the product's 600 seconds unless a test
  // says otherwise.
  explicit JoinWindow(const core::io::Clock& clock, pairing::ByteSource entropy = pairing::os_random_byte,
                      std::chrono::seconds time_to_live = kTimeToLive);

  JoinWindow(const JoinWindow&) = delete;
  JoinWindow& operator=(const JoinWindow&) = delete;

  // Replaces any held code with a fresh one (wiping the old), restarts the
  // age and the attempt count, and gives the new code's eight digits. Fails
  // with the generator's "the OS must supply entropy" (the window unchanged)
  // or with kPoisoned.
  Result<std::string> mint(bool allow_control);

  // True exactly when a code is held, fewer than 600 whole seconds old, and
  // fewer than three attempts have begun under it. Changes nothing.
  bool is_open() const;

  // Counts an attempt and hands out the code in one step, so that racing
  // callers can never obtain it a fourth time. Gives nothing when no code is
  // held, when three attempts have begun (the code stays held), or when the
  // code is old (it is wiped then).
  std::optional<Attempt> begin_attempt();

  // Uses the invitation up: when the held code is the one `invitation` names,
  // whatever its age and attempt count, takes and wipes it and gives the
  // allow_control it was minted with. Gives nothing when nothing is held or a
  // newer code replaced it meanwhile: a slow ceremony never spends a later
  // invitation nor takes its control grant.
  std::optional<bool> consume(Invitation invitation);

  // Wipes and drops the held code, if any.
  void revoke();

 private:
  struct State {
    std::optional<pairing::PairingCode> code;
    core::io::Clock::Instant minted_at{};
    bool allow_control = false;
    std::uint8_t attempts = 0;
    std::uint64_t generation = 0;
  };

  // Runs `body` on the state under the lock. An exception escaping it
  // poisons the window and `otherwise` is returned, as it is once the window
  // is poisoned.
  template <class T, class Body>
  T locked(T otherwise, Body&& body) const;

  bool young(const State& state, core::io::Clock::Instant now) const;

  const core::io::Clock& clock_;
  const pairing::ByteSource entropy_;
  const std::chrono::seconds time_to_live_;

  mutable Poisonable<State> state_;
};

}  // namespace nimbrel::agent::joining
