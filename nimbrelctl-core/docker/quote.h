#pragma once
// Quoting one argument so that a shell reads it back as exactly that
// argument. Used for every command line this program shows to a person.
//
// The line is for any POSIX shell, and for bash and zsh: dash (Debian's
// /bin/sh), bash, zsh and the others read it back as the same argument, so
// pasting it or handing it to `sh -c` runs what was shown, never a part of
// a value as a command. Nothing in it is particular to one shell.
#include <string>
#include <string_view>

namespace nimbrel::core::docker {

// Texts made only of letters, digits and + , - . / : = @ _ are left bare so
// that the common docker arguments stay readable (one that begins with `=`
// excepted: zsh reads a bare `=word` as the path of the command `word`);
// anything else is put in single quotes, where the shell interprets
// nothing.
//
// Single quotes would also keep an escape sequence, a carriage return, a
// line feed or a character that reorders the line or shows as nothing,
// which the terminal then acts on: the line it shows is not the line that
// runs, nor what a copy of it runs. A text holding one is written as
// "$(printf '…')", in which printf's escapes spell each such character
// (\n, \t, \r, or the octal \ooo of each of its bytes): printf and command
// substitution are the same in every POSIX shell, and the line stays one
// line of visible characters. Command substitution drops the line feeds
// that end its output, so those of them that end the text follow in single
// quotes, raw: the one case where the line goes on to another.
//
// A NUL cannot be part of an argument, so no line can show one; launches
// refuse a value that holds one before anything is shown.
std::string shell_quote(std::string_view text);

}  // namespace nimbrel::core::docker
