#pragma once
// A small table-driven parser over the grammar of grammar.h: it matches the
// process's arguments against the command tree and either gives the matched
// command path with its raw values, or says how the process must end (help,
// version or a usage error, with the text and the exit status). It prints
// nothing itself, so every outcome can be checked as data.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl/cli/grammar.h"

namespace nimbrel::cli {

// The values of one command level, filed under their argument ids. An
// argument is present when it was given or has a default; a list keeps
// command-line order.
struct Matches {
  const CommandSpec* command = nullptr;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::shared_ptr<Matches> sub;  // the chosen subcommand's level, if any

  const std::vector<std::string>* find(std::string_view id) const;
};

// How the process ends without running a command.
struct ParseExit {
  enum class Stream { Out, Err };
  Stream stream = Stream::Err;
  std::string text;
  int status = 2;
};

struct ParseStyle {
  std::string bin{kProgramName};  // shown in usage and help lines
  bool color = false;             // ANSI colour in diagnostics
};

using ParseOutcome = std::variant<Matches, ParseExit>;

// `args` excludes the program's own name.
ParseOutcome parse(const CommandSpec& root, const std::vector<std::string>& args, const ParseStyle& style);

// The name usage lines show for argv[0]: its file name, or nimbrelctl when
// it is missing or not valid UTF-8.
std::string display_bin_name(const char* argv0);

// Whether diagnostics on standard error may be coloured: only on a
// terminal, and never when NO_COLOR is set to something or TERM is dumb.
bool diagnostics_in_color(const core::Environment& env);

}  // namespace nimbrel::cli
