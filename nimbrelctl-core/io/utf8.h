#pragma once
// Turning bytes from the outside (child output, file names) into text.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::core::io {

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// `bytes` as UTF-8, with each maximal ill-formed subsequence replaced by one
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `text` without the Unicode White_Space characters at either end. Bytes
// that are not valid UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);

// Whether a terminal shows `text` as it is: it is well-formed UTF-8 and
// holds no character that a terminal acts on instead of showing, or that
// shows as nothing at all. Those are the C0 controls, DEL, the C1 controls;
// the format characters (general category Cf), among them the bidirectional
// marks, embeddings, overrides and isolates, which make what follows them
// read in another order than it is stored and run, the zero-width
// characters and the tag characters; and the line and paragraph
// separators. An invisible character can hide text, or make two different
// names look alike. The characters in `keep` do not count.
bool prints_as_is(std::string_view text, std::string_view keep = {});

// One character of a text as a terminal meets it: its bytes (for a text
// that is not UTF-8, the bytes of one ill-formed sequence) and whether
// `prints_as_is` accepts it.
struct Character {
  std::string_view bytes;
  bool as_is = true;
};

// The character of `text` that begins at byte `at` (below text.size()).
Character character_at(std::string_view text, std::size_t at, std::string_view keep = {});

// `text` as it may be shown on a terminal, whoever wrote it: each character
// that `prints_as_is` refuses, and each byte of an ill-formed sequence,
// becomes a visible escape: \t, \n and \r for those three, and otherwise
// \x and two lowercase hexadecimal digits for each of its bytes (ESC is
// \x1b, U+202E is \xe2\x80\xae). The characters in `keep`, the line
// breaks that the output itself makes, stay as they are. Those in
// `backslashed` get a backslash before them, for a syntax in which a
// backslash starts an escape: a text in double quotes inside a message
// (backslashing `"` and `\`) then reads back unambiguously.
std::string printable(std::string_view text, std::string_view keep = {}, std::string_view backslashed = {});

// A path as it appears in messages: its bytes, with invalid UTF-8 shown as
// replacement characters.
std::string display(const std::filesystem::path& path);

}  // namespace nimbrel::core::io
