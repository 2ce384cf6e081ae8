/*
 * Turns YAML text into a tree of nodes that keep their source positions, and decides what type an
 * unquoted scalar has. A Composer reads libyaml's events: collections wait on an explicit stack
 * until their end event, and each finished node goes through add into its parent or becomes the
 * document's root. Scalars are stored as text and typed only when resolve is called. The error
 * helpers use the same resolution, so a message names the type that was actually read.
 */
#include "nimbrelctl-core/yaml.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace nimbrel::core::yaml {
namespace {

// Nesting deeper than this is refused rather than composed: the tree is torn
// down recursively, and no recipe nests more than a few levels.
constexpr std::size_t kMaxDepth = 128;
// Aliases are expanded by copying; this caps the nodes that copies may add,
// so a few lines of nested aliases cannot grow into billions of nodes.
constexpr std::size_t kMaxAliasNodes = 100000;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// Counts the node itself and everything below it, keys included: {a: [1, 2]} gives 5, for the map,
// its key, the list and two items.
std::size_t node_count(const Node& n) {
  std::size_t count = 1;
  for (const Node& item : n.items) count += node_count(item);
  for (const auto& [k, v] : n.entries) count += node_count(k) + node_count(v);
  return count;
}

// A libyaml parser that is always deleted, and events that are always freed.
struct Parser {
  yaml_parser_t p;
  // libyaml keeps a pointer to the text rather than a copy, so the text has to outlive the parser.
  // load_all meets this by finishing the parse before it returns.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p); }
  // The parser owns heap buffers, so a copy would have them deleted twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  bool held = false;
  ~Event() {
    if (held) yaml_event_delete(&e);
  }
};

// With a context, both positions go into the message and the mark stays empty, so that Error::text
// doesn't append a third. Without one, the mark carries the single position.
Error parser_error(const yaml_parser_t& p) {
  std::string message = p.problem ? p.problem : "could not read the YAML text";
  if (p.context) {
    // libyaml says what it was inside: "while parsing a block mapping".
    return Error{fmt::format("{} at line {} column {}, {} at line {} column {}", message, p.problem_mark.line + 1,
                             p.problem_mark.column + 1, p.context, p.context_mark.line + 1,
                             p.context_mark.column + 1),
                 std::nullopt};
  }
  return Error{std::move(message), mark_of(p.problem_mark)};
}

// Composes documents from events: an explicit stack of open collections, so
// that nesting costs no native stack.
class Composer {
 public:
  explicit Composer(std::string_view text) : parser_(text) {}

  Read<std::vector<Node>> documents() {
    std::vector<Node> docs;
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&parser_.p, &ev.e)) return refuse(parser_error(parser_.p));
      ev.held = true;
      switch (ev.e.type) {
        case YAML_STREAM_END_EVENT:
          return docs;
        case YAML_DOCUMENT_START_EVENT:
          // Anchors belong to one document, so an alias can't reach back into an earlier one. The
          // alias_nodes_ total is not reset and thus caps the whole stream.
          anchors_.clear();
          break;
        case YAML_DOCUMENT_END_EVENT:
          if (!root_) return refuse("document without content", mark_of(ev.e.start_mark));
          docs.push_back(std::move(*root_));
          root_.reset();
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = ev.e.data.scalar;
          Node n;
          n.kind = NodeKind::Scalar;
          n.mark = mark_of(ev.e.start_mark);
          n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
          const char* tag = reinterpret_cast<const char*>(s.tag);
          // A quoted or block scalar, the non-specific tag "!" and an explicit
          // string tag all make a string; any other tag is looked through.
          bool forced_string = tag && (std::string_view(tag) == "!" || std::string_view(tag) == kStrTag);
          n.plain = s.style == YAML_PLAIN_SCALAR_STYLE && !forced_string;
          add(std::move(n), s.anchor);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // Checked before the push, so 128 collections may be open at once and the 129th is
          // refused.
          if (open_.size() >= kMaxDepth) return refuse("recursion limit exceeded", mark_of(ev.e.start_mark));
          Open o;
          o.node.kind = ev.e.type == YAML_SEQUENCE_START_EVENT ? NodeKind::Sequence : NodeKind::Mapping;
          o.node.mark = mark_of(ev.e.start_mark);
          const yaml_char_t* anchor = ev.e.type == YAML_SEQUENCE_START_EVENT ? ev.e.data.sequence_start.anchor
                                                                          : ev.e.data.mapping_start.anchor;
          if (anchor) o.anchor = reinterpret_cast<const char*>(anchor);
          open_.push_back(std::move(o));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Open o = std::move(open_.back());
          open_.pop_back();
          // The anchor is registered only when the collection is complete. An alias to a list from
          // inside that list therefore finds no such anchor, unless an earlier node used the same
          // name, and no cycle can form.
          add(std::move(o.node), o.anchor ? reinterpret_cast<const yaml_char_t*>(o.anchor->c_str()) : nullptr);
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name(reinterpret_cast<const char*>(ev.e.data.alias.anchor));
          auto it = anchors_.find(name);
          if (it == anchors_.end()) return refuse(fmt::format("unknown anchor `{}`", name), mark_of(ev.e.start_mark));
          // Counted before the copy is added, so an oversized expansion is refused without being
          // built. An alias to a list of nine scalars adds 10, and nine such aliases add 90.
          alias_nodes_ += node_count(*it->second);
          if (alias_nodes_ > kMaxAliasNodes) return refuse("repetition limit exceeded", mark_of(ev.e.start_mark));
          // The copy keeps the marks of the original, so an error in aliased content points at the
          // anchored text, not at the alias.
          add(*it->second, nullptr);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  struct Open {
    Node node;
    std::optional<std::string> anchor;
    std::optional<Node> key;  // a mapping's key waiting for its value
  };

  // Places a finished node. In a mapping, nodes arrive alternately as key and value, and the
  // parent holds the key until its value comes. Keys are not compared, so duplicates are both kept
  // in source order.
  void add(Node n, const yaml_char_t* anchor) {
    // Has to come before the moves below, since it copies n. A reused anchor name replaces the
    // earlier node for later aliases.
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = std::make_shared<const Node>(n);
    if (open_.empty()) {
      root_ = std::move(n);
      return;
    }
    Open& parent = open_.back();
    if (parent.node.kind == NodeKind::Sequence) {
      parent.node.items.push_back(std::move(n));
    } else if (!parent.key) {
      parent.key = std::move(n);
    } else {
      parent.node.entries.push_back(Entry{std::move(*parent.key), std::move(n)});
      parent.key.reset();
    }
  }

  Parser parser_;
  std::vector<Open> open_;
  std::optional<Node> root_;
  std::map<std::string, std::shared_ptr<const Node>> anchors_;
  std::size_t alias_nodes_ = 0;
};

// False for empty text, which lets callers reject a lone sign or an unfinished exponent such as
// "1e" without a test of their own.
bool is_digits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && dec(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!is_digits(s.substr(i), dec)) return false;
    return true;
  }
  // Leftover characters make the text a string: "1.2.3" stops at the second point.
  return i == s.size();
}

Resolved float_of(double d) {
  Resolved r;
  r.type = ScalarType::Float;
  r.float_value = d;
  return r;
}

double parse_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when it overflows or underflows.
    bool neg = !s.empty() && s.front() == '-';
    std::size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && s.substr(e + 1).starts_with('-');
    d = tiny ? 0.0 : HUGE_VAL;
    if (neg) d = -d;
  }
  return d;
}

// An integer of the given base whose magnitude is `digits`.
Resolved integer_of(bool negative, std::string_view digits, int base) {
  std::uint64_t mag = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  bool fits = res.ec == std::errc() && res.ptr == digits.data() + digits.size();
  Resolved r;
  r.type = ScalarType::Int;
  r.negative = negative;
  // A non-negative number sets uint_value and a negative one int_value, each beside the double, so
  // readers must look at negative first, as describe does.
  if (fits && !negative) {
    r.uint_value = mag;
    r.float_value = static_cast<double>(mag);
    return r;
  }
  if (fits && mag <= (std::uint64_t{1} << 63)) {
    // 2^63 doesn't fit a positive int64, so its negation is written as INT64_MIN directly.
    // -9223372036854775809 is one too far and goes on as a double.
    r.int_value = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
    r.float_value = static_cast<double>(r.int_value);
    return r;
  }
  // Beyond 64 bits: the nearest double.
  if (base == 10) {
    double d = parse_double(digits);
    return float_of(negative ? -d : d);
  }
  double d = 0;
  // Setting bit 0x20 makes a hex letter lower case, so 'F' gives 102 - 97 + 10 = 15.
  for (char c : digits) d = d * base + (dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return float_of(d);
}

}  // namespace

std::string Error::text() const {
  if (!mark) return message;
  return fmt::format("{} at line {} column {}", message, mark->line, mark->column);
}

// The fixed words are tried first, then the number forms, and what is left is a string. Words such
// as yes and no are not in the lists and stay strings.
Resolved resolve_plain(std::string_view s) {
  Resolved r;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.type = ScalarType::Null;
    return r;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    r.type = ScalarType::Bool;
    r.boolean = s[0] == 't' || s[0] == 'T';
    return r;
  }
  char c = s[0];
  if (dec(c) || c == '-' || c == '+' || c == '.') {
    bool negative = c == '-';
    std::string_view unsigned_part = (c == '-' || c == '+') ? s.substr(1) : s;
    // Tried before the float test, which would accept these digits too. A leading zero doesn't
    // mean octal: 012 is 12, while 0o12 is 10.
    if (is_digits(unsigned_part, dec)) return integer_of(negative, unsigned_part, 10);
    // Octal and hex are matched against the text with its sign, so "+0x10" is a string.
    if (s.size() > 2 && s.starts_with("0o") && is_digits(s.substr(2), oct)) return integer_of(false, s.substr(2), 8);
    if (s.size() > 2 && s.starts_with("0x") && is_digits(s.substr(2), hex)) return integer_of(false, s.substr(2), 16);
    if (is_core_float(s)) return float_of(parse_double(s));
    std::string_view tail = unsigned_part;
    // Infinity may carry a sign, but not-a-number is compared with the full text, so "-.nan" is a
    // string.
    if (tail == ".inf" || tail == ".Inf" || tail == ".INF") return float_of(negative ? -HUGE_VAL : HUGE_VAL);
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return float_of(std::nan(""));
  }
  r.type = ScalarType::String;
  return r;
}

Resolved Node::resolve() const {
  if (!plain) return Resolved{};
  return resolve_plain(text);
}

bool Node::is_null() const { return is_scalar() && plain && resolve_plain(text).type == ScalarType::Null; }

// The mark is left out, so equal content at different places compares equal.
bool Node::operator==(const Node& other) const {
  return kind == other.kind && text == other.text && plain == other.plain && items == other.items &&
         entries == other.entries;
}

bool Entry::operator==(const Entry& other) const { return key == other.key && value == other.value; }

Read<std::vector<Node>> load_all(std::string_view text) { return Composer(text).documents(); }

Read<Node> load_one(std::string_view text) {
  auto docs = load_all(text);
  if (!docs) return refuse(std::move(docs.error()));
  // Text without a document, such as an empty file, is an error here, though load_all returns an
  // empty list for it.
  if (docs->empty()) return refuse("EOF while parsing a value");
  if (docs->size() > 1)
    return refuse("deserializing from YAML containing more than one document is not supported");
  return std::move(docs->front());
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case NodeKind::Sequence:
      return "sequence";
    case NodeKind::Mapping:
      return "map";
    case NodeKind::Scalar:
      break;
  }
  Resolved r = n.resolve();
  switch (r.type) {
    case ScalarType::Null:
      return "unit value";
    case ScalarType::Bool:
      return fmt::format("boolean `{}`", r.boolean);
    case ScalarType::Int:
      return r.negative ? fmt::format("integer `{}`", r.int_value) : fmt::format("integer `{}`", r.uint_value);
    case ScalarType::Float:
      return fmt::format("floating point `{}`", r.float_value);
    case ScalarType::String:
      break;
  }
  return fmt::format("string \"{}\"", n.text);
}

Error invalid_type(const Node& node, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(node), expected), node.mark};
}

// For a node of the right type whose content won't do; invalid_type is for the wrong type.
Error invalid_value(const Node& node, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(node), expected), node.mark};
}

}  // namespace nimbrel::core::yaml
