#pragma once
// Internals shared by the parser, the readers and the writers.
//
// The byte scanner behind `parse` and the top-level union reader. Its error
// texts and positions are part of the wire interface, so every step records
// exactly how far it had looked when it gave up: `error` counts the bytes
// consumed, `peek_error` also the one byte looked at but not consumed.
#include <cstddef>
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json::detail {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), n_(text.size()) {}

  // Each parsing step returns false after storing its error in `failure()`.
  bool parse_value(Value& out);
  // After the opening quote: the string's decoded text; consumes the closing quote.
  bool parse_string(std::string& out);
  // After a leading '-' (negative) or at the first digit.
  bool parse_number(bool negative, Value& out);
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
  bool parse_array(Value& out);
  bool parse_object(Value& out);
  bool parse_ident(const char* rest);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool hex_escape(unsigned& out);
  bool decimal_exponent_positive(std::size_t start) const;

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  ReadError error_;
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
