#pragma once
// Internals shared by the parser, the readers and the writers.
//
// The byte scanner behind `parse` and the top-level union reader. Its error
// texts and positions are part of the wire interface, so every step records
// exactly how far it had looked when it gave up: `error` counts the bytes
// consumed, `peek_error` also the one byte looked at but not consumed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json::detail {

// One scanned value, in document order: a container is followed by its
// elements (an object by key and value tokens in turn), so the tree can be
// built with every container allocated once at its final size and every
// string copied once.
struct Token {
  enum Kind : std::uint8_t { Null, True, False, Int, Uint, Float, Raw, Decoded, Array, Object };
  Kind kind = Null;
  std::size_t size = 0;  // a string's length, a container's element or member count
  union {
    std::size_t offset = 0;  // Raw: into the text; Decoded: into the decoded buffer
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
};

// Reused between parses on a thread, so that a parse does not grow them anew.
struct Scratch {
  std::vector<Token> tape;
  std::string decoded;  // strings that held escapes, after decoding
};

struct Slot;  // where a value being built goes

class Scanner {
 public:
  explicit Scanner(std::string_view text);

  // Each parsing step returns false after storing its error in `failure()`.
  bool parse_value(Value& out);
  // After the opening quote: the string's decoded text; consumes the closing quote.
  bool parse_string(std::string& out);
  // What the next value is, for naming it in an invalid-type error: a scalar
  // is parsed (and consumed), an array or object is only looked at.
  bool peek_found_value(Value& out);

  // Skips white space; false at the end of the text.
  bool skip_whitespace() {
    while (i_ < n_) {
      char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++i_;
    }
    return false;
  }
  bool at_end() const { return i_ >= n_; }
  char peek() const { return p_[i_]; }
  void eat() { ++i_; }
  std::size_t index() const { return i_; }

  // Enters one array or object level; false (with the error set) at the
  // 128th. `leave` undoes it.
  bool enter();
  void leave() { ++remaining_depth_; }

  bool fail(std::string message) { return fail_at(i_, std::move(message)); }
  bool fail_peek(std::string message) { return fail_at(i_ < n_ ? i_ + 1 : n_, std::move(message)); }
  bool fail_at(std::size_t index, std::string message);
  // Gives an unpositioned error the position reached now.
  ReadError positioned(ReadError error) const;

  ReadError& failure() { return error_; }

 private:
  bool scan_value();
  bool scan_array();
  bool scan_object();
  bool scan_string();
  bool scan_number(bool negative);
  bool parse_ident(const char* rest);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool hex_escape(unsigned& out);
  bool decimal_exponent_positive(std::size_t start) const;
  // Tokens are written in place: building one aside and copying it in makes
  // the copy wait on the piecewise stores.
  Token& emit(Token::Kind kind) {
    Token& t = tape_.emplace_back();
    t.kind = kind;
    return t;
  }
  std::string_view text_of(const Token& t) const;
  void build(Value& out);
  void build_into(Slot& slot);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  ReadError error_;
  std::vector<Token>& tape_;
  std::string& decoded_;
  std::size_t cursor_ = 0;  // the next token to build from
};

Position position_of(std::string_view text, std::size_t index);

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

// Appends the shortest digits that read back as finite `d`: in plain notation
// with at least one fraction digit when the power of ten of the first digit
// lies in [min_plain, max_plain] (or d is zero), otherwise as "1.5e-7", with
// "+" before a positive exponent when `plus_sign`.
void append_shortest(std::string& out, double d, int min_plain, int max_plain, bool plus_sign);

}  // namespace nimbrel::protocol::json::detail
