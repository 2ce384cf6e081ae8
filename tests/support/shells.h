#pragma once
// The shells a printed command line is for, and what to feed them: the
// test oracles for "what the line runs is what it shows".
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/testing.h"

namespace nimbrel::testing {

// dash is Debian's /bin/sh; posh is a strictly POSIX one. zsh and posh are
// installed by `scripts/install-deps test`; a test skips, saying so, a shell
// that is missing.
inline constexpr std::array<std::string_view, 4> kShells = {"dash", "bash", "zsh", "posh"};

// The shell's path, or nothing when it is not installed.
std::optional<std::filesystem::path> shell_path(std::string_view shell);

// Runs `script` with `shell -c`, bounded to a minute.
Run run_shell(const std::filesystem::path& shell, const std::string& script,
              const std::map<std::string, std::optional<std::string>>& env = {});

// What a registry's author may put in a value that reaches a printed line:
// sequences that clear the screen and show another command, a quote that
// ends bash's escaped quoting where dash reads it, commands of their own
// (each would create `pwned`), every character the shells treat specially,
// line feeds, and the characters a terminal acts on or does not show. All
// but the last are UTF-8; none holds a NUL.
std::vector<std::string> hostile_values(const std::filesystem::path& pwned);

// The words of `text` in which each word ends with a NUL (printf '%s\0').
std::vector<std::string> nul_ended_words(std::string_view text);

}  // namespace nimbrel::testing
