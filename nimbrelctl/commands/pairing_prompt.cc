/*
 * Supplies the steps of pairing with another machine: opening this side's identity and pin store,
 * asking for a yes or no, and writing the pin. Each step returns its error to the caller, and
 * success is printed only once the pin has been recorded.
 */
#include "nimbrelctl/commands/pairing_prompt.h"

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "nimbrelctl-agent/fleet/pinning.h"
#include "nimbrelctl-agent/logs.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {

bool is_yes(std::string_view answer) {
  const std::string_view a = core::io::trim_white_space(answer);
  return a == "y" || a == "Y" || a == "yes";
}

Result<bool> read_yes(std::FILE* out, std::FILE* in) {
  std::fflush(out);
  char* line = nullptr;
  std::size_t capacity = 0;
  // Cleared so that a value left by an earlier call is not blamed for this read.
  errno = 0;
  const ssize_t n = ::getline(&line, &capacity, in);
  // Saved at once, since building the string and free may change errno.
  const int error = errno;
  std::string answer = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
  // getline may have allocated the buffer even when it failed, so it is freed before either
  // return.
  std::free(line);
  // End of input also gives -1, but without the stream's error flag; it falls through with an
  // empty answer, which is no.
  if (n < 0 && std::ferror(in)) {
    std::clearerr(in);
    return fail(Error::from_errno(error != 0 ? error : EIO).context("reading confirmation"));
  }
  return is_yes(answer);
}

std::string shown_name(std::string_view raw) { return agent::logs::sanitize(protocol::DisplayName(raw).str()); }

std::uint64_t unix_now(const core::io::Clock& clock) {
  const std::int64_t now = clock.unix_seconds();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

Status pin_and_report(const agent::pins::PinStore& store, const agent::pairing::PairingOutcome& outcome,
                      std::uint64_t paired_at, std::optional<std::string> last_address, std::FILE* out) {
  // The final `false` withholds control, so pairing alone never grants it.
  Status pinned = agent::fleet::pinning::record_pairing(store, outcome.peer, outcome.public_key,
                                                        protocol::DisplayName(outcome.name), paired_at,
                                                        std::move(last_address), false);
  if (!pinned) return pinned;
  const std::string name = shown_name(outcome.name);
  write_out(out, fmt::format("Paired with {} ({}).\n"
                             "  {} has to have accepted too. If it said \"Nothing was trusted\",\n"
                             "  pair again — otherwise it will look unreachable from here.\n",
                             name, outcome.peer.short_form(), name));
  return {};
}

Result<OwnSide> own_side(const core::Context& ctx) {
  auto dir = ctx.state_dir();
  if (!dir) return fail(std::move(dir.error()));
  // Must come before load_or_create, which may have to write a new identity into this directory.
  if (Status ok = core::ensure_writable_dir(*dir); !ok) return fail(std::move(ok.error()));
  auto self = agent::identity::Identity::load_or_create(ctx.files, *dir);
  if (!self) return fail(std::move(self.error()));
  return OwnSide{std::move(*self), agent::pins::PinStore(ctx.files, *dir)};
}

Result<std::unique_ptr<boost::asio::io_context>> start_runtime() {
  // The constructor reports failure by throwing; the exception is turned into an Error here, as
  // callers expect a Result.
  try {
    return std::make_unique<boost::asio::io_context>(1);
  } catch (const std::exception& e) {
    return fail(Error(e.what(), ErrorKind::Io).context("starting a runtime"));
  }
}

}  // namespace nimbrel::cli
