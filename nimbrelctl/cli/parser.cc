/*
 * Turns the typed arguments into a tree of Matches, one level per command entered, or into a
 * ParseExit with text, stream and exit code. Parser::run reads the arguments once from left to
 * right, and the first error, help or version request ends the parse. While it reads, chain_ and
 * levels_ grow together, so one index gives a command and its values. Required arguments, `needs`
 * and defaults are settled in finish(), after the last argument. Help and usage texts are drawn
 * from the same grammar the parser matches against.
 */
#include "nimbrelctl/cli/parser.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/nearest.h"
#include "nimbrelctl-protocol/version.h"

namespace nimbrel::cli {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

std::string arg_display(const ArgSpec& a) {
  switch (a.form) {
    case ArgForm::Positional:
      return fmt::format("<{}>", a.value_name);
    case ArgForm::Switch:
      return fmt::format("--{}", a.long_name);
    case ArgForm::Option:
      break;
  }
  return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

// Arguments a command accepts: its own, then the globals of its ancestors.
std::vector<const ArgSpec*> visible_args(const std::vector<const CommandSpec*>& chain) {
  std::vector<const ArgSpec*> out;
  for (const auto& a : chain.back()->args) out.push_back(&a);
  // Stops before the last command, whose own arguments, globals included, are already listed;
  // otherwise help at the root would show `--config-dir` twice.
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    for (const auto& a : chain[i]->args)
      if (a.global) out.push_back(&a);
  return out;
}

std::string command_line_of(const std::vector<const CommandSpec*>& chain, std::string_view bin) {
  std::string s(bin);
  for (size_t i = 1; i < chain.size(); ++i) fmt::format_to(std::back_inserter(s), " {}", chain[i]->name);
  return s;
}

// With `nimbrelctl` as `bin`, `peer add` gives `nimbrelctl peer add [OPTIONS] --code <CODE>
// <TARGET>` and `stop` gives `nimbrelctl stop [OPTIONS] [RECIPE]`. A command with subcommands ends
// at `<COMMAND>`.
std::string usage_of(const std::vector<const CommandSpec*>& chain, std::string_view bin) {
  const CommandSpec& cmd = *chain.back();
  std::string s = command_line_of(chain, bin) + " [OPTIONS]";
  if (!cmd.subcommands.empty()) return s + " <COMMAND>";
  for (const auto& a : cmd.args)
    if (a.form == ArgForm::Option && a.required) s += " " + arg_display(a);
  for (const auto& a : cmd.args)
    if (a.form == ArgForm::Positional)
      s += a.required ? fmt::format(" <{}>", a.value_name) : fmt::format(" [{}]", a.value_name);
  return s;
}

std::string option_header(const ArgSpec& a) {
  std::string lead = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
  if (a.form == ArgForm::Switch) return fmt::format("{}--{}", lead, a.long_name);
  return fmt::format("{}--{} <{}>", lead, a.long_name, a.value_name);
}

// Indents every non-empty line of `text`; blank lines stay blank.
std::string indent_lines(std::string_view text, std::string_view pad) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

struct HelpRow {
  std::string header;
  std::string text;       // -h text
  std::string long_text;  // --help text
};

std::string render_rows(const std::vector<HelpRow>& rows, bool detailed, size_t width) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (detailed) {
      if (i > 0) out += '\n';
      out += fmt::format("  {}\n{}\n", r.header, indent_lines(r.long_text, std::string(10, ' ')));
    } else {
      out += fmt::format("  {:<{}}  {}\n", r.header, width, r.text);
    }
  }
  return out;
}

std::string help_text(const std::vector<const CommandSpec*>& chain, bool detailed, std::string_view bin) {
  const CommandSpec& cmd = *chain.back();
  std::vector<const ArgSpec*> args = visible_args(chain);

  // Decides whether -h points to --help. One long text is enough, and since `--config-dir` has one
  // and is visible at every depth, each command of this grammar gets the pointer.
  bool has_long = !cmd.long_about.empty();
  for (const ArgSpec* a : args) has_long = has_long || !a->long_help.empty();

  std::vector<HelpRow> positionals, options;
  for (const ArgSpec* a : args) {
    HelpRow r;
    r.header = a->form == ArgForm::Positional ? fmt::format("<{}>", a->value_name) : option_header(*a);
    r.text = std::string(a->help);
    r.long_text = std::string(a->long_help.empty() ? a->help : a->long_help);
    if (a->default_value) {
      r.text += fmt::format(" [default: {}]", *a->default_value);
      r.long_text += fmt::format("\n\n[default: {}]", *a->default_value);
    }
    (a->form == ArgForm::Positional ? positionals : options).push_back(std::move(r));
  }
  options.push_back({"-h, --help", has_long ? "Print help (see more with '--help')" : "Print help",
                     has_long ? "Print help (see a summary with '-h')" : "Print help"});
  if (cmd.has_version) options.push_back({"-V, --version", "Print version", "Print version"});

  // One width for both sections, so their short texts share a column. For `logs` the widest header
  // is `--config-dir <DIR>` with its four leading blanks, 22 characters, and `<RECIPE>` is padded
  // to that.
  size_t width = 0;
  for (const auto* rows : {&positionals, &options})
    for (const auto& r : *rows) width = std::max(width, r.header.size());

  std::string out = fmt::format("{}\n\nUsage: {}\n",
                                detailed && !cmd.long_about.empty() ? cmd.long_about : cmd.about,
                                usage_of(chain, bin));
  if (!cmd.subcommands.empty()) {
    size_t w = 4;  // "help"
    for (const auto& s : cmd.subcommands) w = std::max(w, s.name.size());
    out += "\nCommands:\n";
    for (const auto& s : cmd.subcommands) out += fmt::format("  {:<{}}  {}\n", s.name, w, s.about);
    out += fmt::format("  {:<{}}  {}\n", "help", w, kHelpAbout);
  }
  if (!positionals.empty()) out += "\nArguments:\n" + render_rows(positionals, detailed, width);
  out += "\nOptions:\n" + render_rows(options, detailed, width);
  return out;
}

// The one declared name a misspelling most likely meant, by the system's
// one rule for near names.
std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string_view>& names) {
  auto near = core::closest(typed, names);
  if (near.empty()) return std::nullopt;
  return near.front();
}

// Lets `--tail -5` take `-5` as its value, so the user hears that it is out of range and not that
// a value is missing. The cast is needed because std::isdigit is undefined for a negative char.
bool looks_like_negative_number(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && (std::isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.');
}

class Parser {
 public:
  // Keeps references to `args` and `style`, which must outlive the parser. The grammar must
  // outlive the result as well, since each Matches points at its CommandSpec.
  Parser(const CommandSpec& root, const std::vector<std::string>& args, const ParseStyle& style)
      : args_(args), style_(style) {
    chain_.push_back(&root);
    levels_.push_back(std::make_shared<Matches>());
    levels_.back()->command = &root;
  }

  ParseOutcome run() {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& tok = args_[i_];
      ++after_current_;
      std::optional<ParseExit> exit;
      // After the first `--` everything is an operand, a second `--` included, and a subcommand
      // name is still recognized. A lone `-` is an operand too, by the size test below.
      if (!only_operands_ && tok == "--") {
        only_operands_ = true;
      } else if (!only_operands_ && tok.starts_with("--")) {
        exit = long_option(tok);
      } else if (!only_operands_ && tok.size() > 1 && tok[0] == '-') {
        exit = short_cluster(tok);
      } else {
        exit = operand(tok);
      }
      if (exit) return *exit;
    }
    if (auto exit = finish()) return *exit;
    // Moving the root out is enough: each deeper level is held by its parent's `sub` and so
    // survives the parser.
    return std::move(*levels_.front());
  }

 private:
  // Pairs an argument with the level its value belongs to, which for a global typed after a
  // subcommand is the ancestor that declares it. The owner pointer stays good while levels_ grows,
  // since each Matches sits behind its own shared_ptr.
  struct Found {
    const ArgSpec* spec;
    Matches* owner;
  };

  const CommandSpec& current() const { return *chain_.back(); }

  std::optional<Found> find_long(std::string_view name) {
    // The command's own arguments come first and would hide a global of the same name. Positionals
    // are skipped because their long name is empty, which `--=x` would otherwise match.
    for (const auto& a : current().args)
      if (a.form != ArgForm::Positional && a.long_name == name) return Found{&a, levels_.back().get()};
    for (size_t l = 0; l + 1 < chain_.size(); ++l)
      for (const auto& a : chain_[l]->args)
        if (a.global && a.long_name == name) return Found{&a, levels_[l].get()};
    return std::nullopt;
  }

  std::optional<Found> find_short(char c) {
    for (const auto& a : current().args)
      if (a.short_name == c) return Found{&a, levels_.back().get()};
    return std::nullopt;
  }

  std::string paint(std::string_view text, std::string_view code) const {
    if (!style_.color) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }

  // The usage line is that of the command reached so far, so a mistake after `agent run` shows how
  // to call `agent run`. Errors exit with 2 on stderr, requested help with 0 on stdout.
  ParseExit usage_error(const std::string& message, const std::optional<std::string>& tip = std::nullopt) const {
    std::string text = fmt::format("{} {}\n", paint("error:", "1;31"), message);
    if (tip) text += fmt::format("\n  {} {}\n", paint("tip:", "32"), *tip);
    text += fmt::format("\n{} {}\n\nFor more information, try '{}'.\n", paint("Usage:", "1;4"),
                        usage_of(chain_, style_.bin), paint("--help", "1"));
    return ParseExit{ParseExit::Stream::Err, std::move(text), 2};
  }

  std::string quoted(std::string_view s) const { return paint(fmt::format("'{}'", s), "33"); }

  ParseExit help(bool detailed, const std::vector<const CommandSpec*>& chain) const {
    return ParseExit{ParseExit::Stream::Out, help_text(chain, detailed, style_.bin), 0};
  }

  std::optional<ParseExit> long_option(const std::string& tok) {
    std::string_view body = std::string_view(tok).substr(2);
    std::optional<std::string> attached;
    // Splits at the first equals sign only: `--option=a=b` is `option` with the value `a=b`.
    // `--port=` attaches an empty value, which differs from none: the next argument is then not
    // read as the value.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "help" && !attached) return help(true, chain_);
    if (body == "version" && !attached && current().has_version) return version();
    auto found = find_long(body);
    if (!found) {
      std::vector<std::string_view> names;
      for (const ArgSpec* a : visible_args(chain_))
        if (a->form != ArgForm::Positional) names.push_back(a->long_name);
      names.push_back("help");
      if (current().has_version) names.push_back("version");
      std::optional<std::string> tip;
      if (auto near = closest_name(body, names))
        tip = fmt::format("a similar argument exists: {}", quoted(fmt::format("--{}", *near)));
      return usage_error(fmt::format("unexpected argument {} found", quoted(tok)), tip);
    }
    return take(*found, std::move(attached));
  }

  std::optional<ParseExit> short_cluster(const std::string& tok) {
    for (size_t j = 1; j < tok.size(); ++j) {
      char c = tok[j];
      if (c == 'h') return help(false, chain_);
      if (c == 'V' && current().has_version) return version();
      auto found = find_short(c);
      if (!found) return usage_error(fmt::format("unexpected argument {} found", quoted(fmt::format("-{}", c))));
      // A switch lets the cluster go on, so `-fh` reads `f` and then shows help. An option takes
      // the rest as its value: `-oa=1` and `-o=a=1` both give `a=1`, while a bare `-o` leaves
      // take() to read the next argument.
      if (found->spec->form == ArgForm::Switch) {
        if (auto e = take(*found, std::nullopt)) return e;
        continue;
      }
      std::optional<std::string> attached;
      if (j + 1 < tok.size()) {
        std::string_view rest = std::string_view(tok).substr(j + 1);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        attached = std::string(rest);
      }
      return take(*found, std::move(attached));
    }
    return std::nullopt;
  }

  // Files one occurrence of an option or switch, taking its value from
  // `attached` or the next argument.
  std::optional<ParseExit> take(const Found& f, std::optional<std::string> attached) {
    const ArgSpec& a = *f.spec;
    // Looks at the owner's level, so `--config-dir a agent --config-dir b` is caught as a repeat.
    // A default cannot pass for an earlier use, because defaults are filed only in finish().
    if (!a.repeatable && f.owner->values.contains(a.id))
      return usage_error(fmt::format("the argument {} cannot be used multiple times", quoted(arg_display(a))));
    if (a.form == ArgForm::Switch) {
      if (attached)
        return usage_error(fmt::format("unexpected value {} for {} found; no more were expected", quoted(*attached),
                                       quoted(arg_display(a))));
      f.owner->values[std::string(a.id)].push_back("true");
      return std::nullopt;
    }
    std::string value;
    if (attached) {
      value = std::move(*attached);
    } else {
      // An argument that begins with a dash is not taken as a value, so `--image --print` is an
      // error. A lone `-` and negative numbers are let through; any other such value has to be
      // attached, as in `--image=-x`.
      bool next_is_value = i_ + 1 < args_.size() && (!args_[i_ + 1].starts_with('-') || args_[i_ + 1] == "-" ||
                                                     looks_like_negative_number(args_[i_ + 1]));
      if (!next_is_value)
        return usage_error(fmt::format("a value is required for {} but none was supplied", quoted(arg_display(a))));
      value = args_[++i_];
      ++after_current_;
    }
    return store(a, *f.owner, std::move(value));
  }

  std::optional<ParseExit> store(const ArgSpec& a, Matches& owner, std::string value) {
    // Options and operands both pass this check before they are filed. Numbers are only checked
    // here and stay text in the Matches.
    if (auto bad = check_value(a, value)) return bad;
    owner.values[std::string(a.id)].push_back(std::move(value));
    return std::nullopt;
  }

  std::optional<ParseExit> check_value(const ArgSpec& a, const std::string& value) {
    switch (a.type) {
      case ValueType::Path:
        if (value.empty())
          return usage_error(fmt::format("a value is required for {} but none was supplied", quoted(arg_display(a))));
        return std::nullopt;
      case ValueType::Text:
        if (!core::io::is_utf8(value))
          return usage_error(fmt::format("invalid UTF-8 was detected in the value of {}", quoted(arg_display(a))));
        return std::nullopt;
      case ValueType::U16:
      case ValueType::U32:
        break;
    }
    std::uint64_t max = a.type == ValueType::U16 ? 65535 : 4294967295ULL;
    std::string reason;
    std::string_view digits = value;
    // Sets the minus sign aside so that `-5` is reported as out of range and not as something
    // other than a number; the range test below still refuses it. A lone `-` keeps its sign and is
    // not a whole number.
    if (digits.starts_with('-') && digits.size() > 1) digits.remove_prefix(1);
    // Has to come before the digit test: all_of is true for an empty range, so an empty value
    // would otherwise pass as 0.
    if (value.empty()) {
      reason = "cannot parse a number from an empty value";
    } else if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      reason = "not a whole number";
    } else {
      std::uint64_t n = 0;
      // Nineteen digits always fit in 64 bits. A longer number may wrap round in the loop, so its
      // length alone refuses it, whatever `n` becomes. For a U16, `65536` gives `65536 is not in
      // 0..=65535`, and `0080` passes as 80.
      bool overflow = digits.size() > 19 || value.starts_with('-');
      for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (!overflow && n <= max) return std::nullopt;
      reason = fmt::format("{} is not in 0..={}", value, max);
    }
    return usage_error(fmt::format("invalid value {} for {}: {}", quoted(value), quoted(arg_display(a)), reason));
  }

  std::optional<ParseExit> operand(const std::string& tok) {
    const CommandSpec& cmd = current();
    if (!cmd.subcommands.empty()) {
      if (tok == "help") return help_subcommand();
      const CommandSpec* sub = cmd.find_subcommand(tok);
      if (!sub) return unknown_subcommand(tok);
      auto level = std::make_shared<Matches>();
      level->command = sub;
      // The parent must hold the new level, since run() returns only the root. after_current_
      // restarts below so that finish() can tell a bare `nimbrelctl agent` from one followed by
      // options.
      levels_.back()->sub = level;
      levels_.push_back(level);
      chain_.push_back(sub);
      after_current_ = 0;
      next_positional_ = 0;
      return std::nullopt;
    }
    size_t seen = 0;
    // Counts positionals up to the next unfilled one. In `registry add a b`, `a` goes to `name`;
    // for `b`, next_positional_ is 1, so `name` is passed over and `url` takes it. A third operand
    // finds none left and is an error.
    for (const auto& a : cmd.args) {
      if (a.form != ArgForm::Positional) continue;
      if (seen++ == next_positional_) {
        ++next_positional_;
        return store(a, *levels_.back(), tok);
      }
    }
    return usage_error(fmt::format("unexpected argument {} found", quoted(tok)));
  }

  ParseExit unknown_subcommand(const std::string& tok) const {
    std::vector<std::string_view> names;
    for (const auto& s : current().subcommands) names.push_back(s.name);
    names.push_back("help");
    std::optional<std::string> tip;
    if (auto near = closest_name(tok, names)) tip = fmt::format("a similar subcommand exists: {}", quoted(*near));
    return usage_error(fmt::format("unrecognized subcommand {}", quoted(tok)), tip);
  }

  // `help [COMMAND]...`: the detailed help of the named command.
  ParseExit help_subcommand() {
    // Reads everything after the word `help` as command names, so `help agent run` describes
    // `agent run`. chain_ grows here without levels_, which is possible only because every way out
    // of this method ends the parse.
    for (++i_; i_ < args_.size(); ++i_) {
      if (current().subcommands.empty()) return usage_error(fmt::format("unexpected argument {} found", quoted(args_[i_])));
      const CommandSpec* sub = current().find_subcommand(args_[i_]);
      if (!sub) return unknown_subcommand(args_[i_]);
      chain_.push_back(sub);
    }
    return help(true, chain_);
  }

  ParseExit version() const {
    // Prints the fixed program name and not style_.bin, so a renamed binary reports the same name.
    return ParseExit{ParseExit::Stream::Out, fmt::format("{} {}\n", kProgramName, kVersion), 0};
  }

  std::optional<ParseExit> finish() {
    const CommandSpec& cmd = current();
    if (!cmd.subcommands.empty()) {
      // With nothing typed after the command name, the short help is the answer, yet on stderr and
      // with code 2. After `nimbrelctl --config-dir x`, after_current_ is 2 and the error below
      // lists the subcommands instead.
      if (after_current_ == 0) return ParseExit{ParseExit::Stream::Err, help_text(chain_, false, style_.bin), 2};
      std::string names;
      for (const auto& s : cmd.subcommands) names += fmt::format("{}, ", s.name);
      return usage_error(fmt::format("{} requires a subcommand but one was not provided\n  [subcommands: {}help]",
                                     quoted(command_line_of(chain_, style_.bin)), names));
    }
    Matches& level = *levels_.back();
    std::vector<std::string> missing;
    auto note_missing = [&](const ArgSpec& a) {
      std::string d = arg_display(a);
      if (std::find(missing.begin(), missing.end(), d) == missing.end()) missing.push_back(std::move(d));
    };
    for (const auto& a : cmd.args)
      if (a.required && !level.values.contains(a.id)) note_missing(a);
    // `run r --rank 1` reports `--world-size <WORLD_SIZE>` and `--master-addr <ADDR>` together. An
    // argument that is both required and needed by another is listed once, thanks to note_missing.
    for (const auto& a : cmd.args) {
      if (!level.values.contains(a.id)) continue;
      for (auto needed : a.needs)
        if (!level.values.contains(needed)) note_missing(*cmd.find_arg(needed));
    }
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += fmt::format("\n  {}", paint(m, "32"));
      return usage_error("the following required arguments were not provided:" + list);
    }
    // Defaults come last, or a defaulted argument would count as typed in the checks above and
    // could set off its own `needs`. Every level is filled, not only the last, and the text is
    // filed without check_value().
    for (size_t l = 0; l < chain_.size(); ++l)
      for (const auto& a : chain_[l]->args)
        if (a.default_value && !levels_[l]->values.contains(a.id))
          levels_[l]->values[std::string(a.id)].push_back(std::string(*a.default_value));
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  const ParseStyle& style_;
  std::vector<const CommandSpec*> chain_;
  std::vector<std::shared_ptr<Matches>> levels_;
  size_t i_ = 0;
  size_t after_current_ = 0;  // arguments seen since the current command's name
  size_t next_positional_ = 0;
  bool only_operands_ = false;
};

}  // namespace

// nullptr means neither typed nor defaulted. A list filed by the parser holds at least one value,
// because an entry is created only to add to it.
const std::vector<std::string>* Matches::find(std::string_view id) const {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

// `args` must leave out the program name: its first element is already read as an argument.
ParseOutcome parse(const CommandSpec& root, const std::vector<std::string>& args, const ParseStyle& style) {
  return Parser(root, args, style).run();
}

std::string display_bin_name(const char* argv0) {
  if (!argv0) return std::string(kProgramName);
  std::string_view s = argv0;
  // `/usr/bin/nimbrelctl` gives `nimbrelctl`. A path that ends in a slash leaves nothing and falls
  // back to the fixed name, as a null pointer or a name that is not UTF-8 does.
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  if (s.empty() || !core::io::is_utf8(s)) return std::string(kProgramName);
  return std::string(s);
}

bool diagnostics_in_color(const core::Environment& env) {
  // A NO_COLOR that is set but empty does not count. Both variables can only turn colour off;
  // without them it depends on stderr being a terminal, as that is where the painted errors go.
  if (auto no_color = env.get("NO_COLOR"); no_color && !no_color->empty()) return false;
  if (auto term = env.get("TERM"); term && *term == "dumb") return false;
  return isatty(STDERR_FILENO) == 1;
}

}  // namespace nimbrel::cli
