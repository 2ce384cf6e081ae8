#include "nimbrelctl-agent/peer/reach.h"

#include <cerrno>
#include <string>

namespace nimbrel::agent::peer {

Error NeverReached::error() { return Error(std::string(kText), ErrorKind::NeverReached); }

Error NeverReached::under(std::string failures) { return error().context(std::move(failures)); }

std::string_view debug(const NeverReached&) { return "NeverReached"; }

namespace reach {

bool never_reached(const Error& error) {
  for (const Error* e = &error; e; e = e->cause()) {
    switch (e->os_code()) {
      case ENOENT:
      case ECONNREFUSED:
      case EHOSTUNREACH:
      case ENETUNREACH:
      case EADDRNOTAVAIL:
      case ETIMEDOUT:
        return true;
      default:
        break;
    }
  }
  return false;
}

// Only the marker is made with this kind; a context over it inherits it.
bool was_never_reached(const Error& error) { return error.has_kind(ErrorKind::NeverReached); }

}  // namespace reach
}  // namespace nimbrel::agent::peer
