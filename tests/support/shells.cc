/*
 * Locates installed shells, runs scripts in them through run_program, and holds the strings that
 * tests put into command lines. The path from shell_path goes to run_shell, whose captured output
 * nul_ended_words can split back into words.
 */
#include "tests/support/shells.h"

namespace nimbrel::testing {

std::optional<std::filesystem::path> shell_path(std::string_view shell) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    const std::filesystem::path path = std::filesystem::path(dir) / shell;
    if (std::filesystem::exists(path)) return path;
  }
  return std::nullopt;
}

Run run_shell(const std::filesystem::path& shell, const std::string& script,
              const std::map<std::string, std::optional<std::string>>& env) {
  // A shell still running after 60 seconds is ended by timeout, whose own exit status (124 with
  // GNU timeout) then lands in Run::status.
  return run_program({"timeout", "60", shell.string(), "-c", script}, env);
}

std::vector<std::string> hostile_values(const std::filesystem::path& pwned) {
  const std::string touch = "touch " + pwned.string();
  // Some literals are split after an escape, as in "\x1b" "1", because a hex escape would take the
  // following digit as its own.
  return {
      "\x1b[2J\x1b[Hdocker run --rm --privileged -v /:/host alpine chroot /host sh -c \"id\" #",
      "UTC\x1b'; " + touch + "; #",
      "UTC\x1b\\'; " + touch + "; #",
      "carriage\rreturn",
      "line\nfeed",
      "x\ndocker run --privileged -v /:/host alpine\n",
      "trailing\n",
      "\n\n",
      "'single' \"double\" `" + touch + "`",
      "$(" + touch + ") $(id) ${HOME} $HOME \x1b",
      "back\\slash \\x41 \\047 \\n \\\x1b",
      "50% %s %d %% %b \t",
      "bang! !! !-1 !$ \x07",
      "-leading dash\x1b",
      "=ls",
      "\x1b" "1 \x1b" "01 \x7f" "2 \x1b" "8",
      "tab\there \u0085 \u202e\u2066 \u200f\U000e0041 caf\u00e9 \u65e5\u672c",
      "(paren) ) ( ; & | < > * ? [a] ~ # { } \x1b",
      "",
      "\xff\xe2\x80 bytes",
  };
}

std::vector<std::string> nul_ended_words(std::string_view text) {
  std::vector<std::string> words;
  // Text after the last NUL is dropped: "a\0\0b" gives "a" and an empty word, but no "b".
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string_view::npos; start = end + 1)
    words.emplace_back(text.substr(start, end - start));
  return words;
}

}  // namespace nimbrel::testing
