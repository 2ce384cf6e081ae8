#include "nimbrelctl-agent/joining.h"

#include <utility>

namespace nimbrel::agent::joining {

JoinWindow::JoinWindow(const core::io::Clock& clock, pairing::ByteSource entropy, std::chrono::seconds time_to_live)
    : clock_(clock), entropy_(std::move(entropy)), time_to_live_(time_to_live) {}

template <class T, class Body>
T JoinWindow::locked(T otherwise, Body&& body) const {
  std::lock_guard lock(mu_);
  if (poisoned_) return otherwise;
  try {
    return body();
  } catch (...) {
    poisoned_ = true;
    return otherwise;
  }
}

bool JoinWindow::young(core::io::Clock::Instant now) const {
  // Whole seconds: a code is still good 599.9 seconds after its mint.
  return std::chrono::duration_cast<std::chrono::seconds>(now - minted_at_) < time_to_live_;
}

Result<std::string> JoinWindow::mint(bool allow_control) {
  // Generation reads the OS and may block: never under the lock.
  Result<pairing::PairingCode> fresh = pairing::PairingCode::generate(entropy_);
  if (!fresh) return fail(std::move(fresh.error()));
  std::string copy(fresh->digits());

  return locked<Result<std::string>>(fail(std::string(kPoisoned)), [&] {
    const auto now = clock_.now();
    code_ = std::move(*fresh);  // the old code is wiped as it is replaced
    minted_at_ = now;
    allow_control_ = allow_control;
    attempts_ = 0;
    ++generation_;
    return Result<std::string>(std::move(copy));
  });
}

bool JoinWindow::is_open() const {
  return locked(false, [&] { return code_.has_value() && attempts_ < kMaxAttempts && young(clock_.now()); });
}

std::optional<Attempt> JoinWindow::begin_attempt() {
  return locked<std::optional<Attempt>>(std::nullopt, [&]() -> std::optional<Attempt> {
    if (!code_) return std::nullopt;
    if (!young(clock_.now())) {
      code_.reset();
      return std::nullopt;
    }
    if (attempts_ >= kMaxAttempts) return std::nullopt;
    Attempt attempt{*code_, Invitation{generation_}};
    ++attempts_;
    return attempt;
  });
}

std::optional<bool> JoinWindow::consume(Invitation invitation) {
  return locked<std::optional<bool>>(std::nullopt, [&]() -> std::optional<bool> {
    if (!code_ || invitation.generation != generation_) return std::nullopt;
    code_.reset();
    return allow_control_;
  });
}

void JoinWindow::revoke() {
  locked(false, [&] {
    code_.reset();
    return true;
  });
}

}  // namespace nimbrel::agent::joining
