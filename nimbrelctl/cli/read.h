#pragma once
// Turns the process's arguments into one typed `Cli` record.
#include <string>
#include <variant>
#include <vector>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl/cli/args.h"
#include "nimbrelctl/cli/parser.h"

namespace nimbrel::cli {

// Parses `args` (without the program's name) and reads every value into its
// record; help, version and usage errors come back as a ParseExit.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args, const ParseStyle& style);

// The process entry's form: prints and ends the process for help (status 0),
// version (0) and usage errors (2); returns only a valid command line. `env`
// decides whether diagnostics are coloured.
Cli read_command_line(int argc, char** argv, const core::Environment& env);

}  // namespace nimbrel::cli
