/*
 * Recovers an exception's message by rethrowing and catching it, then logs it in one write.
 */
#include "nimbrelctl-agent/spawn.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "nimbrelctl-core/io/write_out.h"

namespace nimbrel::agent {

void report_escaped(std::FILE* log, std::string_view doing, std::exception_ptr error) {
  std::string what = "an exception that is not a std::exception";
  try {
    // The pointer must not be null: rethrowing a null one is undefined, so spawn tests it first.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  core::io::write_out(log, fmt::format("nimbrelctl agent: {} failed: {}\n", doing, what));
}

}  // namespace nimbrel::agent
