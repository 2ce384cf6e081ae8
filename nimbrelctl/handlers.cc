// The handlers of this build. A command whose slot stays empty answers that
// it is not available; plug a command in by filling its slot here.
#include "nimbrelctl/dispatch.h"

#include "nimbrelctl/commands/agent_service.h"
#include "nimbrelctl/commands/doctor.h"

namespace nimbrel::cli {

Handlers build_handlers() {
  Handlers h;
  h.agent_install = agent_install;
  h.agent_uninstall = agent_uninstall;
  h.doctor = doctor;
  return h;
}

}  // namespace nimbrel::cli
