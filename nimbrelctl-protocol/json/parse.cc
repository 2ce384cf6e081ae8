// The parser. Its control flow follows the order in which the wire texts
// expect problems to be noticed: a byte is either consumed before a check
// (the error counts it) or only looked at (the error counts it too, through
// `fail_peek`), and every container level is counted before it is entered.
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <iterator>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nimbrelctl-protocol/json/json.h"
#include "nimbrelctl-protocol/json/detail.h"

namespace nimbrel::protocol::json {
namespace detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Byte classes inside a string: plain ASCII, a byte of a multi-byte UTF-8
// sequence (checked once the string is complete), or one that ends the fast
// scan (quote, backslash, control character).
enum : std::uint8_t { kPlain = 0, kHigh = 1, kStop = 2 };
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\') {
      t[b] = kStop;
    } else if (b >= 0x80) {
      t[b] = kHigh;
    } else {
      t[b] = kPlain;
    }
  }
  return t;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Would `acc * 10 + digit` exceed `max`?
template <class T>
bool overflows(T acc, T digit, T max) {
  return acc >= max / 10 && (acc > max / 10 || digit > max % 10);
}

}  // namespace

Position position_of(std::string_view text, std::size_t index) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return Position{line, index - start_of_line};
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool Scanner::fail_at(std::size_t index, std::string message) {
  error_.message = std::move(message);
  error_.position = position_of(std::string_view(p_, n_), index);
  return false;
}

ReadError Scanner::positioned(ReadError error) const {
  if (!error.position) error.position = position_of(std::string_view(p_, n_), i_);
  return error;
}

namespace {
thread_local Scratch scratch;
}  // namespace

Scanner::Scanner(std::string_view text)
    : p_(text.data()), n_(text.size()), tape_(scratch.tape), decoded_(scratch.decoded) {}

bool Scanner::enter() {
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

bool Scanner::parse_value(Value& out) {
  // Works above whatever an enclosing parse on this thread has on the tape.
  const std::size_t mark = tape_.size();
  const std::size_t decoded_mark = decoded_.size();
  bool ok = scan_value();
  if (ok) {
    cursor_ = mark;
    build(out);
  }
  tape_.resize(mark);
  decoded_.resize(decoded_mark);
  if (mark == 0 && tape_.capacity() > (1u << 16)) {
    // One huge message should not pin its tape for the thread's lifetime.
    std::vector<Token>().swap(tape_);
    std::string().swap(decoded_);
  }
  return ok;
}

bool Scanner::parse_string(std::string& out) {
  const std::size_t mark = tape_.size();
  const std::size_t decoded_mark = decoded_.size();
  bool ok = scan_string();
  if (ok) out.assign(text_of(tape_.back()));
  tape_.resize(mark);
  decoded_.resize(decoded_mark);
  return ok;
}

std::string_view Scanner::text_of(const Token& t) const {
  if (t.kind == Token::Raw) return std::string_view(p_ + t.offset, t.size);
  return std::string_view(decoded_.data() + t.offset, t.size);
}

// A member's key, converted to its string right where the member is built.
struct KeyText {
  std::string_view text;
  operator std::string() const { return std::string(text); }
};

// Where a built value goes: appended to an array, appended to an object
// under a key, or into a value of its own. Each is constructed in place.
struct Slot {
  Array* items = nullptr;
  Object* members = nullptr;
  std::string_view key;
  Value* out = nullptr;

  template <class X>
  Value& put(X&& x) {
    if (items != nullptr) return items->emplace_back(std::forward<X>(x));
    if (members != nullptr) return members->emplace_back(KeyText{key}, std::forward<X>(x)).value;
    *out = Value(std::forward<X>(x));
    return *out;
  }
};

void Scanner::build(Value& out) {
  Slot slot;
  slot.out = &out;
  build_into(slot);
}

void Scanner::build_into(Slot& slot) {
  const Token& t = tape_[cursor_++];
  switch (t.kind) {
    case Token::Null:
      slot.put(nullptr);
      return;
    case Token::True:
      slot.put(true);
      return;
    case Token::False:
      slot.put(false);
      return;
    case Token::Int:
      slot.put(t.i);
      return;
    case Token::Uint:
      slot.put(t.u);
      return;
    case Token::Float:
      slot.put(t.d);
      return;
    case Token::Raw:
    case Token::Decoded:
      slot.put(text_of(t));
      return;
    case Token::Array: {
      Slot inner;
      inner.items = &slot.put(Array{}).as_array();
      inner.items->reserve(t.size);
      for (std::size_t k = t.size; k > 0; --k) build_into(inner);
      return;
    }
    case Token::Object: {
      Slot inner;
      inner.members = &slot.put(Object{}).as_object();
      inner.members->reserve(t.size);
      for (std::size_t k = t.size; k > 0; --k) {
        inner.key = text_of(tape_[cursor_++]);
        build_into(inner);
      }
      return;
    }
  }
}

bool Scanner::scan_value() {
  if (!skip_whitespace()) return fail_peek("EOF while parsing a value");
  switch (p_[i_]) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      emit(Token::Null);
      return true;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      emit(Token::True);
      return true;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      emit(Token::False);
      return true;
    case '-':
      ++i_;
      return scan_number(true);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return scan_number(false);
    case '"':
      ++i_;
      return scan_string();
    case '[':
      return scan_array();
    case '{':
      return scan_object();
    default:
      return fail_peek("expected value");
  }
}

bool Scanner::parse_ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (i_ >= n_) return fail("EOF while parsing a value");
    if (p_[i_++] != *rest) return fail("expected ident");
  }
  return true;
}

bool Scanner::scan_array() {
  if (!enter()) return false;
  ++i_;
  const std::size_t head = tape_.size();
  emit(Token::Array);
  std::size_t count = 0;
  for (;;) {
    if (!skip_whitespace()) return fail_peek("EOF while parsing a list");
    char c = p_[i_];
    if (c == ']') {
      ++i_;
      break;
    }
    if (count > 0) {
      if (c != ',') return fail_peek("expected `,` or `]`");
      ++i_;
      if (!skip_whitespace()) return fail_peek("EOF while parsing a value");
      if (p_[i_] == ']') return fail_peek("trailing comma");
    }
    if (!scan_value()) return false;
    ++count;
  }
  tape_[head].size = count;
  leave();
  return true;
}

bool Scanner::scan_object() {
  if (!enter()) return false;
  ++i_;
  const std::size_t head = tape_.size();
  emit(Token::Object);
  std::size_t count = 0;
  for (;;) {
    if (!skip_whitespace()) return fail_peek("EOF while parsing an object");
    char c = p_[i_];
    if (c == '}') {
      ++i_;
      break;
    }
    if (count > 0) {
      if (c != ',') return fail_peek("expected `,` or `}`");
      ++i_;
      if (!skip_whitespace()) return fail_peek("EOF while parsing a value");
      c = p_[i_];
      if (c == '}') return fail_peek("trailing comma");
    }
    if (c != '"') return fail_peek("key must be a string");
    ++i_;
    if (!scan_string()) return false;
    if (!skip_whitespace()) return fail_peek("EOF while parsing an object");
    if (p_[i_] != ':') return fail_peek("expected `:`");
    ++i_;
    if (!scan_value()) return false;
    ++count;
  }
  tape_[head].size = count;
  leave();
  return true;
}

bool Scanner::scan_string() {
  const std::size_t start = i_;
  std::size_t segment = i_;
  bool high = false;
  bool escaped = false;
  const std::size_t decoded_start = decoded_.size();
  for (;;) {
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time while none of them is a quote, a backslash,
      // a control character or a byte of a multi-byte sequence (the signed
      // comparison below 0x20 catches both of the last two).
      while (n_ - i_ >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
        __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
            _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)));
        int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
          i_ += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
        i_ += 16;
      }
#endif
      if (i_ >= n_) break;
      std::uint8_t cls = kStringClass[static_cast<unsigned char>(p_[i_])];
      if (cls == kStop) break;
      high |= cls == kHigh;
      ++i_;
    }
    if (i_ >= n_) return fail("EOF while parsing a string");
    char c = p_[i_];
    if (c == '"') break;
    if (c == '\\') {
      decoded_.append(p_ + segment, i_ - segment);
      escaped = true;
      ++i_;
      if (!parse_escape(decoded_)) return false;
      segment = i_;
      continue;
    }
    ++i_;
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
  Token& t = emit(escaped ? Token::Decoded : Token::Raw);
  if (escaped) {
    decoded_.append(p_ + segment, i_ - segment);
    t.offset = decoded_start;
    t.size = decoded_.size() - decoded_start;
  } else {
    t.offset = start;
    t.size = i_ - start;
  }
  ++i_;  // the closing quote
  // Escapes only ever add well-formed sequences, so checking the decoded
  // text is the same as checking the raw bytes.
  if (high && !valid_utf8(text_of(t))) return fail("invalid unicode code point");
  return true;
}

bool Scanner::parse_escape(std::string& out) {
  if (i_ >= n_) return fail("EOF while parsing a string");
  switch (p_[i_++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parse_unicode_escape(out);
    default: return fail("invalid escape");
  }
}

bool Scanner::hex_escape(unsigned& out) {
  if (n_ - i_ < 4) {
    i_ = n_;
    return fail("EOF while parsing a string");
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(p_[i_ + k]);
    ok &= d >= 0;
    v = (v << 4) | static_cast<unsigned>(d & 0xF);
  }
  i_ += 4;
  if (!ok) return fail("invalid escape");
  out = v;
  return true;
}

bool Scanner::parse_unicode_escape(std::string& out) {
  unsigned n;
  if (!hex_escape(n)) return false;
  // A trailing surrogate first is refused under the same name as an
  // unpaired leading one: that is the text peers know.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return true;
  }
  if (i_ >= n_) return fail("EOF while parsing a string");
  if (p_[i_] != '\\') {
    ++i_;
    return fail("unexpected end of hex escape");
  }
  ++i_;
  if (i_ >= n_) return fail("EOF while parsing a string");
  if (p_[i_] != 'u') {
    ++i_;
    return fail("unexpected end of hex escape");
  }
  ++i_;
  unsigned n2;
  if (!hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
  append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Scanner::scan_number(bool negative) {
  const std::size_t start = negative ? i_ - 1 : i_;
  if (i_ >= n_) return fail("EOF while parsing a value");
  char c = p_[i_++];
  std::uint64_t significand = 0;  // every digit before the exponent, while `exact`
  bool exact = true;
  int fraction_digits = 0;
  bool is_float = false;
  bool nonzero = false;  // any non-zero digit before the exponent
  if (c == '0') {
    if (i_ < n_ && is_digit(p_[i_])) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    significand = static_cast<std::uint64_t>(c - '0');
    while (i_ < n_ && is_digit(p_[i_])) {
      auto digit = static_cast<std::uint64_t>(p_[i_] - '0');
      if (!is_float && overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        is_float = true;  // too long for 64 bits: read on as a double
        exact = false;
      }
      if (!is_float) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    return fail("invalid number");
  }

  if (i_ < n_ && p_[i_] == '.') {
    is_float = true;
    ++i_;
    std::size_t digits = 0;
    while (i_ < n_ && is_digit(p_[i_])) {
      auto digit = static_cast<std::uint64_t>(p_[i_] - '0');
      nonzero |= digit != 0;
      if (exact && significand <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        significand = significand * 10 + digit;
        ++fraction_digits;
      } else {
        exact = false;
      }
      ++i_;
      ++digits;
    }
    if (digits == 0) {
      if (i_ < n_) return fail_peek("invalid number");
      return fail_peek("EOF while parsing a value");
    }
  }

  std::int32_t exponent = 0;
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    is_float = true;
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) {
      positive_exp = p_[i_] == '+';
      ++i_;
    }
    if (i_ >= n_) return fail("EOF while parsing a value");
    char e = p_[i_++];
    if (!is_digit(e)) return fail("invalid number");
    std::int32_t exp = e - '0';
    while (i_ < n_ && is_digit(p_[i_])) {
      std::int32_t digit = p_[i_] - '0';
      ++i_;
      if (overflows<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
        // An exponent beyond 32 bits: zero or too large, whatever follows.
        if (nonzero && positive_exp) return fail("number out of range");
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        emit(Token::Float).d = negative ? -0.0 : 0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
    exponent = positive_exp ? exp : -exp;
  }

  if (!is_float) {
    Token& t = emit(Token::Float);
    if (!negative) {
      t.kind = Token::Uint;
      t.u = significand;
    } else if (significand == 0) {
      t.d = -0.0;  // "-0" has no integer form of its own
    } else if (significand <= (std::uint64_t{1} << 63)) {
      t.kind = Token::Int;
      t.i = static_cast<std::int64_t>(0 - significand);
    } else {
      t.d = -static_cast<double>(significand);
    }
    return true;
  }

  // Most numbers on the wire have few digits and a small exponent: then one
  // exact multiplication or division by an exact power of ten rounds
  // correctly, and the general conversion is not needed.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const std::int64_t e10 = std::int64_t{exponent} - fraction_digits;
  if (exact && significand <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    double d = static_cast<double>(significand);
    d = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
    emit(Token::Float).d = negative ? -d : d;
    return true;
  }

  double d = 0;
  auto [ptr, ec] = std::from_chars(p_ + start, p_ + i_, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large fails; too small is zero.
    if (nonzero && decimal_exponent_positive(start)) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  emit(Token::Float).d = d;
  return true;
}

// Whether the number starting at `start` (just scanned, ending at i_) has its
// first significant digit at a non-negative power of ten.
bool Scanner::decimal_exponent_positive(std::size_t start) const {
  std::size_t k = start;
  if (p_[k] == '-') ++k;
  std::int64_t position = 0;  // power of ten of the first non-zero digit
  bool found = false;
  std::size_t int_digits = 0;
  while (k < i_ && is_digit(p_[k])) {
    if (!found && p_[k] != '0') {
      found = true;
      position = 0;
    }
    if (found) ++int_digits;
    ++k;
  }
  if (found) {
    position = static_cast<std::int64_t>(int_digits) - 1;
  }
  if (k < i_ && p_[k] == '.') {
    ++k;
    std::int64_t place = -1;
    while (k < i_ && is_digit(p_[k])) {
      if (!found && p_[k] != '0') {
        found = true;
        position = place;
      }
      --place;
      ++k;
    }
  }
  std::int64_t exp = 0;
  if (k < i_ && (p_[k] == 'e' || p_[k] == 'E')) {
    ++k;
    bool neg = false;
    if (p_[k] == '+' || p_[k] == '-') {
      neg = p_[k] == '-';
      ++k;
    }
    while (k < i_) exp = exp * 10 + (p_[k++] - '0');
    if (neg) exp = -exp;
  }
  return position + exp >= 0;
}

bool Scanner::peek_found_value(Value& out) {
  if (!skip_whitespace()) return fail_peek("EOF while parsing a value");
  switch (p_[i_]) {
    case '[':
      out = Value::array();
      return true;
    case '{':
      out = Value::object();
      return true;
    case 'n': case 't': case 'f': case '-': case '"':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parse_value(out);
    default:
      return fail_peek("expected value");
  }
}

}  // namespace detail

Read<Value> parse(std::string_view text) {
  detail::Scanner scanner(text);
  Value value;
  if (!scanner.parse_value(value)) return refuse(std::move(scanner.failure()));
  if (scanner.skip_whitespace()) {
    scanner.fail_peek("trailing characters");
    return refuse(std::move(scanner.failure()));
  }
  return value;
}

}  // namespace nimbrel::protocol::json
