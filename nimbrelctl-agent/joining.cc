#include "nimbrelctl-agent/joining.h"

#include <utility>

namespace nimbrel::agent::joining {

JoinWindow::JoinWindow(const core::io::Clock& clock, pairing::ByteSource entropy, std::chrono::seconds time_to_live)
    : clock_(clock), entropy_(std::move(entropy)), time_to_live_(time_to_live) {}

template <class T, class Body>
T JoinWindow::locked(T otherwise, Body&& body) const {
  // The guard lives inside the try, so an exception leaves through it and
  // poisons the lock before it is caught.
  try {
    auto state = state_.lock();
    if (!state) return otherwise;
    return body(**state);
  } catch (...) {
    return otherwise;
  }
}

bool JoinWindow::young(const State& state, core::io::Clock::Instant now) const {
  // Whole seconds: a code is still good 599.9 seconds after its mint.
  return std::chrono::duration_cast<std::chrono::seconds>(now - state.minted_at) < time_to_live_;
}

Result<std::string> JoinWindow::mint(bool allow_control) {
  // Generation reads the OS and may block: never under the lock.
  Result<pairing::PairingCode> fresh = pairing::PairingCode::generate(entropy_);
  if (!fresh) return fail(std::move(fresh.error()));
  std::string copy(fresh->digits());

  return locked<Result<std::string>>(fail(std::string(kPoisoned)), [&](State& s) {
    const auto now = clock_.now();
    s.code = std::move(*fresh);  // the old code is wiped as it is replaced
    s.minted_at = now;
    s.allow_control = allow_control;
    s.attempts = 0;
    ++s.generation;
    return Result<std::string>(std::move(copy));
  });
}

bool JoinWindow::is_open() const {
  return locked(false, [&](const State& s) {
    return s.code.has_value() && s.attempts < kMaxAttempts && young(s, clock_.now());
  });
}

std::optional<Attempt> JoinWindow::begin_attempt() {
  return locked<std::optional<Attempt>>(std::nullopt, [&](State& s) -> std::optional<Attempt> {
    if (!s.code) return std::nullopt;
    if (!young(s, clock_.now())) {
      s.code.reset();
      return std::nullopt;
    }
    if (s.attempts >= kMaxAttempts) return std::nullopt;
    ++s.attempts;
    Attempt attempt{*s.code, Invitation{s.generation}, s.attempts};
    return attempt;
  });
}

std::optional<bool> JoinWindow::consume(Invitation invitation) {
  return locked<std::optional<bool>>(std::nullopt, [&](State& s) -> std::optional<bool> {
    if (!s.code || invitation.generation != s.generation) return std::nullopt;
    s.code.reset();
    return s.allow_control;
  });
}

void JoinWindow::revoke() {
  locked(false, [&](State& s) {
    s.code.reset();
    return true;
  });
}

}  // namespace nimbrel::agent::joining
