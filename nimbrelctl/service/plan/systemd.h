#pragma once
// The Linux plan: a systemd --user unit in ~/.config/systemd/user, driven
// with `systemctl --user`.
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/service/plan/plan.h"

namespace nimbrel::cli::service {

// Where a word stands on the ExecStart= line. systemd expands environment
// variables in the arguments but not in the executable's path, so only the
// arguments need "$" doubled.
enum class SystemdWord { Executable, Argument };

// One word's form on the ExecStart= line. A word without white space,
// quotes or backslashes stays bare; any other is put in double quotes with
// backslashes doubled and double quotes escaped. In every word "%" becomes
// "%%" (systemd's specifiers); in an argument "$" becomes "$$". A word
// holding a control character cannot be written into a unit and is refused.
Result<std::string> systemd_quote(std::string_view word, SystemdWord position = SystemdWord::Argument);

// `systemctl --user` followed by `words`.
Argv systemctl_user(std::initializer_list<std::string_view> words);

Result<ServicePlan> systemd_plan(const ServiceOptions& options, const std::filesystem::path& home);

}  // namespace nimbrel::cli::service
