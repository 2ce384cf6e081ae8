/*
 * Turns a Value tree into JSON text by appending to a string. The compact writer recurses through
 * arrays and objects and hands strings and numbers to small append helpers. The indented writer
 * lays out containers itself and passes everything else to the compact one, so both spell scalars
 * alike. Doubles take a longer path: their shortest digits are extracted first, then arranged in
 * plain or exponent notation.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "nimbrelctl-protocol/json/detail.h"
#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json {
namespace detail {

// Requires a finite d, since the scan below relies on finding an exponent. min_plain and max_plain
// bound, inclusively, the decimal exponents written without an e; plus_sign matters only in the
// exponent form.
void append_shortest(std::string& out, double d, int min_plain, int max_plain, bool plus_sign) {
  // to_chars in scientific form gives the shortest round-trip digits as
  // "d.ddde±XX"; the notation is rebuilt from those digits.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  std::size_t n = 0;
  // Collects the digits without the point: 1234.5 arrives as 1.2345e+03 and leaves 12345, so n is
  // 5 and exp becomes 3.
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars rejects a leading plus, so it is stepped over; a minus is left for it to parse.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);

  // Zero is written plainly whatever the range, and negative zero keeps its sign as -0.0.
  if (d == 0 || (exp >= min_plain && exp <= max_plain)) {
    if (d == 0) exp = 0;
    if (exp >= 0) {
      auto int_len = static_cast<std::size_t>(exp) + 1;
      // Missing integer places are filled with zeros: 100 has the single digit 1 and int_len 3,
      // giving 100.0. The added .0 keeps a whole double distinct from an integer.
      if (n <= int_len) {
        out.append(digits, n);
        out.append(int_len - n, '0');
        out.append(".0");
      } else {
        // Digits 12345 with int_len 4 give 1234.5.
        out.append(digits, int_len);
        out.push_back('.');
        out.append(digits + int_len, n - int_len);
      }
    } else {
      out.append("0.");
      // For 0.00012 exp is -4, so three zeros go before the digits 12.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  if (exp < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  char ebuf[8];
  // Reprinting the exponent drops the zero padding of to_chars, so e-07 becomes e-7.
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(exp));
  out.append(ebuf, er.ptr);
}

}  // namespace detail

namespace {

// Bytes from 0x80 up stay false, so UTF-8 sequences are copied through unchanged.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

void append_integer(std::string& out, auto v) {
  // The longest 64-bit values take 20 characters, sign included, so the buffer cannot run out.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// JSON has no spelling for infinity or NaN, so both become null. With these bounds 1e15 is written
// 1000000000000000.0 and 1e16 is written 1e+16.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  detail::append_shortest(out, d, -5, 15, true);
}

void write_compact(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::Null:
      out.append("null");
      return;
    case Type::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Type::Int:
      append_integer(out, v.as_int());
      return;
    case Type::Uint:
      append_integer(out, v.as_uint());
      return;
    case Type::Float:
      append_double(out, v.as_double());
      return;
    case Type::String:
      write_string(out, v.as_string());
      return;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e);
      }
      out.push_back(']');
      return;
    }
    case Type::Object: {
      out.push_back('{');
      bool first = true;
      // Members keep their stored order, and repeated keys are all written.
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write_compact(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void write_indented(std::string& out, const Value& v, std::size_t depth) {
  switch (v.type()) {
    case Type::Array: {
      const Array& items = v.as_array();
      // Without this case an empty array would be split over two lines.
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& e : items) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, depth + 1);
        write_indented(out, e, depth + 1);
      }
      // The closing bracket goes back to the container's own depth, one level left of its items.
      newline(out, depth);
      out.push_back(']');
      return;
    }
    case Type::Object: {
      const Object& members = v.as_object();
      if (members.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const Member& m : members) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, depth + 1);
        write_string(out, m.key);
        out.append(": ");
        write_indented(out, m.value, depth + 1);
      }
      newline(out, depth);
      out.push_back('}');
      return;
    }
    default:
      write_compact(out, v);
      return;
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied; stretches without escapes are appended in one piece.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain char may be negative and would then index outside the table.
    auto b = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[b]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_uint(std::string& out, std::uint64_t n) { append_integer(out, n); }
void write_int(std::string& out, std::int64_t n) { append_integer(out, n); }
void write_double(std::string& out, double d) { append_double(out, d); }

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

// Keeps what out already holds, so a value can be appended to a larger text.
void write_to(std::string& out, const Value& value) { write_compact(out, value); }

std::string write(const Value& value) {
  std::string out;
  out.reserve(256);
  write_compact(out, value);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_indented(out, value, 0);
  return out;
}

}  // namespace nimbrel::protocol::json
