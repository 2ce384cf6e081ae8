#include "nimbrelctl/commands/agent_join.h"

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::cli {
namespace {

constexpr size_t kCodeDigits = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Code points, not bytes: the count is shown to the user.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Result<JoinTarget> parse_join_target(std::string_view value) {
  value = core::io::trim_white_space(value);
  size_t at = value.rfind('@');
  if (at == std::string_view::npos)
    return fail(
        "expected --join <code>@<host>, for example --join 12345678@10.10.10.1\n"
        "(the whole value is shown by the machine you are joining)",
        ErrorKind::InvalidInput);

  std::string_view code = core::io::trim_white_space(value.substr(0, at));
  std::string others;
  for (char c : code)
    if (!is_digit(c)) others += c;
  if (!others.empty())
    return fail(fmt::format("that is not a join code: it must be exactly {} digits, and this has {:?} in it",
                            kCodeDigits, others),
                ErrorKind::InvalidInput);
  if (code.size() != kCodeDigits)
    return fail(fmt::format("that is not a join code: it is {} digits, and this needs exactly {}",
                            char_count(code), kCodeDigits),
                ErrorKind::InvalidInput);

  JoinTarget target{std::string(code), {}};
  std::string_view rest = value.substr(at + 1);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view host = core::io::trim_white_space(rest.substr(0, comma));
    if (!host.empty()) target.hosts.emplace_back(host);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (target.hosts.empty())
    return fail("--join names no machine to dial; expected <code>@<host>", ErrorKind::InvalidInput);
  return target;
}

Error join_failure_message(const Error& error, bool never_reached) {
  if (never_reached)
    return Error(fmt::format(
        "could not reach that machine — nothing answered on its peer port.\n"
        "  {}\n"
        "The code was never presented, so it is still good: do not mint a new one.\n"
        "On THAT machine, check the `peers:` line of:\n"
        "    nimbrelctl doctor\n"
        "A peer channel that is not listening is the usual cause. It retries, so something else may still be "
        "holding the port.",
        error.joined(": ")));
  return Error(fmt::format(
      "could not join the fleet. It answered, so the code is the likely problem — it expires, and is good for "
      "one machine only. Mint a fresh one if this is not the first try.\n"
      "  {}",
      error.joined(": ")));
}

}  // namespace nimbrel::cli
