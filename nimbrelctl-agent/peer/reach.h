#pragma once
// Whether a failure to reach a machine means that nothing answered at all.
// Code that tries a machine's addresses one after another moves on only
// past such failures: once something answered, the next address may be the
// same machine, and whatever it refused would be refused there too.
#include <string_view>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::peer {

// The mark left under the per-address failures when every address of a
// machine was tried and none answered.
struct NeverReached {
  static constexpr std::string_view kText = "no address answered";

  // The marker as an error: "no address answered".
  static Error error();
  // The marker beneath `failures`, the text that lists what each address
  // did.
  static Error under(std::string failures);
};

// "NeverReached".
std::string_view debug(const NeverReached&);

namespace reach {

// True when some cause in the chain is the operating system's own report
// that nothing answered: no such file or address (ENOENT), connection
// refused, host or network unreachable, address not available, timed out.
// Each cause is judged by its own operating-system error, never by a kind a
// context inherited from below, so a deadline that this system reports as
// a plain message ("… did not answer within 5s") does not count.
bool never_reached(const Error& error);

// True when the chain holds the NeverReached marker.
bool was_never_reached(const Error& error);

}  // namespace reach
}  // namespace nimbrel::agent::peer
