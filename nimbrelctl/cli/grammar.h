#pragma once
// The command-line grammar as data: every command, its subcommands and its
// arguments with their help texts, defaults and ranges. The parser and the
// help printer walk this table; nothing about a particular command is coded
// anywhere else.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::cli {

enum class ArgForm {
  Switch,      // --all: no value, false unless given
  Option,      // --tail <TAIL>
  Positional,  // <RECIPE>: the next free operand
};

enum class ValueType {
  Text,  // valid UTF-8
  Path,  // any bytes the platform gives, but not empty
  U16,   // whole number 0..=65535
  U32,   // whole number 0..=4294967295
};

struct ArgSpec {
  std::string_view id;         // the record's field name: `world_size`
  ArgForm form = ArgForm::Switch;
  std::string long_name;       // without dashes; empty for a positional
  char short_name = 0;         // 'f', 'o', or 0
  std::string_view value_name; // TAIL, RECIPE; empty for a switch
  ValueType type = ValueType::Text;
  bool required = false;
  bool repeatable = false;
  std::optional<std::string_view> default_value;
  std::string_view help;       // shown by -h
  std::string_view long_help;  // shown by --help; empty: `help` again
  std::vector<std::string_view> needs;  // ids that must come with this one
  bool global = false;         // accepted at any depth (only --config-dir)
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  // empty: `about` for --help as well
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;  // non-empty: one is required
  bool has_version = false;              // -V/--version (the root only)

  const CommandSpec* find_subcommand(std::string_view name) const;
  const ArgSpec* find_arg(std::string_view id) const;
};

inline constexpr std::string_view kProgramName = "nimbrelctl";

// The whole tree, built fresh on each call (the process builds it once).
CommandSpec build_grammar();

}  // namespace nimbrel::cli
