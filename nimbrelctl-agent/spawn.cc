#include "nimbrelctl-agent/spawn.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace nimbrel::agent {

void report_escaped(std::FILE* log, std::string_view doing, std::exception_ptr error) {
  std::string what = "an exception that is not a std::exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  const std::string line = fmt::format("nimbrelctl agent: {} failed: {}\n", doing, what);
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
}

}  // namespace nimbrel::agent
