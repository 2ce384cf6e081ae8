#pragma once
// Quoting one argument so that a POSIX shell reads it back as exactly that
// argument. Used for every command line this program shows to a person.
#include <string>
#include <string_view>

namespace nimbrel::core::docker {

// Texts made only of letters, digits and + , - . / : = @ _ are left bare so
// that the common docker arguments stay readable; anything else is put in
// single quotes, where the shell interprets nothing.
//
// Single quotes would also keep an escape sequence, a carriage return or a
// character that reorders the line, which the terminal then acts on: the
// line it shows is not the line that runs, nor what a copy of it runs. A
// text holding one (a line feed aside, which shows as what it is) is
// written as $'…' instead (bash's and zsh's quoting with escapes), each
// such character as the visible escape that io::printable gives, which the
// shell reads back as the same bytes.
std::string shell_quote(std::string_view text);

}  // namespace nimbrel::core::docker
