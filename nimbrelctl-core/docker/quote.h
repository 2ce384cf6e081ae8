#pragma once
// Quoting one argument so that a POSIX shell reads it back as exactly that
// argument. Used for every command line this program shows to a person.
#include <string>
#include <string_view>

namespace nimbrel::core::docker {

// Texts made only of letters, digits and + , - . / : = @ _ are left bare so
// that the common docker arguments stay readable; anything else is put in
// single quotes, where the shell interprets nothing.
std::string shell_quote(std::string_view text);

}  // namespace nimbrel::core::docker
