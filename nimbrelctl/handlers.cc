// The handlers of this build. A command whose slot stays empty answers that
// it is not available; plug a command in by filling its slot here.
#include "nimbrelctl/dispatch.h"

namespace nimbrel::cli {

Handlers build_handlers() {
  Handlers h;
  return h;
}

}  // namespace nimbrel::cli
