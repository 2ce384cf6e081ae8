// Our parser against Python's json module on one corpus: both must accept
// and refuse the same texts and, where they accept, find the same values.
// The few places where ours is deliberately stricter are listed by name.
#include <bit>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nimbrelctl-protocol/json/json.h"
#include "tests/support/testing.h"

namespace nimbrel::protocol::json {
namespace {

// The name is more than a label: the test looks it up in the two exception sets below. Renaming a
// sample in one place alone moves it to the branch that demands equal results. Names must
// therefore stay unique.
struct Sample {
  std::string name;
  // Raw bytes, not necessarily text: samples hold NULs, line breaks and invalid UTF-8, so nothing
  // may treat this as a C string.
  std::string bytes;
};

// The innermost pair is an empty array, so depth equals the number of array levels: depth 3 gives
// `[[[]]]`.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<Sample> corpus() {
  // Samples with an embedded NUL pass an explicit length, because construction from a plain
  // literal would stop at the NUL: `"a`, NUL, `b"` is 5 bytes. The non-breaking space sample
  // splits its literal before the 1, since a hex escape swallows every hex digit that follows it.
  std::vector<Sample> c = {
      // Numbers at the edges.
      {"zero", "0"},
      {"negative zero integer", "-0"},
      {"negative zero float", "-0.0"},
      {"u64 max", "18446744073709551615"},
      {"u64 max plus one", "18446744073709551616"},
      {"i64 max plus one", "9223372036854775808"},
      {"i64 min", "-9223372036854775808"},
      {"i64 min minus one", "-9223372036854775809"},
      {"thirty digits", "123456789012345678901234567890"},
      {"2^53 plus one", "9007199254740993"},
      {"fraction", "0.30000000000000004"},
      {"exponent forms", "[1e2,1E2,1e+2,1e-2,1.5E-7,0e0,-0e-0]"},
      {"double max", "1.7976931348623157e308"},
      {"smallest normal", "2.2250738585072014e-308"},
      {"smallest subnormal", "4.9e-324"},
      {"underflow to zero", "1e-400"},
      {"beyond double range", "1e400"},
      {"negative beyond double range", "-1e400"},
      {"four hundred digits", "1" + std::string(400, '0')},
      {"huge exponent of zero", "0e99999999999"},
      {"leading zero", "01"},
      {"negative leading zero", "-01"},
      {"plus sign", "+1"},
      {"bare point", ".5"},
      {"point without fraction", "1."},
      {"exponent without digits", "1e"},
      {"exponent sign without digits", "1e+"},
      {"minus alone", "-"},
      {"hex number", "0x10"},
      {"NaN literal", "NaN"},
      {"Infinity literal", "Infinity"},
      {"negative Infinity literal", "-Infinity"},
      // Literals and structure.
      {"literals", "[true,false,null]"},
      {"misspelt literal", "nul"},
      {"capitalised literal", "True"},
      {"empty text", ""},
      {"only white space", " \t\r\n"},
      {"white space around", " \r\n\t[ 1 , { \"a\" : 2 } ]\n "},
      {"form feed as white space", "\f1"},
      {"non-breaking space as white space", "\xc2\xa0" "1"},
      {"empty containers", "[[],{},[{}],{\"a\":[]}]"},
      {"repeated keys", "{\"a\":1,\"b\":2,\"a\":3}"},
      {"empty key", "{\"\":0}"},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", "{\"a\":1,}"},
      {"double comma", "[1,,2]"},
      {"leading comma", "[,1]"},
      {"missing colon", "{\"a\" 1}"},
      {"number as key", "{1:2}"},
      {"single quotes", "['a']"},
      {"unclosed array", "[1,2"},
      {"unclosed object", "{\"a\":1"},
      {"unclosed string", "\"abc"},
      {"comment", "[1 /* x */]"},
      // Trailing characters.
      {"two values", "1 2"},
      {"object then garbage", "{}x"},
      {"array then array", "[][]"},
      {"trailing white space", "[1]  \n"},
      {"trailing NUL", std::string("[1]\0", 4)},
      // Escapes and surrogates.
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")"},
      {"unicode escapes", R"("\u0041\u00e9\u20ac\uFFFF\u0000")"},
      {"surrogate pair", R"("\ud83d\ude00")"},
      {"surrogate pair upper case", R"("\uD834\uDD1E")"},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00")"},
      {"high surrogate then letter escape", R"("\ud800\u0041")"},
      {"high surrogate then plain letter", R"("\ud800a")"},
      {"two high surrogates", R"("\ud800\ud800")"},
      {"reversed pair", R"("\ude00\ud83d")"},
      {"invalid escape letter", R"("\x41")"},
      {"short unicode escape", R"("\u12")"},
      {"non-hex unicode escape", R"("\u12g4")"},
      {"capital U escape", R"("\U0041")"},
      {"escaped key", R"({"\u0061":1,"a":2})"},
      // Characters in strings.
      {"raw tab in string", "\"a\tb\""},
      {"raw newline in string", "\"a\nb\""},
      {"raw NUL in string", std::string("\"a\0b\"", 5)},
      {"unit separator in string", "\"\x1f\""},
      {"DEL in string", "\"\x7f\""},
      {"non-ASCII in string", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"byte-order mark inside string", "\"\xef\xbb\xbf\""},
      // Invalid UTF-8.
      {"stray continuation byte", "\"\x80\""},
      {"lone lead byte", "\"\xc3\""},
      {"overlong slash", "\"\xc0\xaf\""},
      {"encoded surrogate", "\"\xed\xa0\x80\""},
      {"beyond U+10FFFF", "\"\xf4\x90\x80\x80\""},
      {"byte FF", "\"\xff\""},
      {"invalid byte outside string", "[\xff]"},
      // Nesting.
      {"nesting 127", nested_arrays(127)},
      {"nesting 128", nested_arrays(128)},
      {"nesting 500", nested_arrays(500)},
      {"nesting 100000 unclosed", std::string(100000, '[')},
  };
  // Each round opens one object whose member value is whatever follows, so 127 rounds leave 127
  // objects waiting for a value and for a closing brace.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  // A scalar in the innermost slot adds no level, so this stays at 127.
  c.push_back({"object nesting 127", objects + "0" + std::string(127, '}')});
  // An empty object in the same slot is the 128th level, which puts this sample among those that
  // ours refuses.
  c.push_back({"object nesting 128", objects + "{}" + std::string(127, '}')});
  return c;
}

// Where ours is stricter than Python's json by design: Python takes the
// NaN and Infinity literals, numbers beyond double range (as infinity),
// unpaired surrogates, and nesting beyond 127 levels.
const std::set<std::string> kOursRefusesPythonAccepts = {
    "NaN literal",
    "Infinity literal",
    "negative Infinity literal",
    "beyond double range",
    "negative beyond double range",
    "four hundred digits",
    "lone high surrogate",
    "lone low surrogate",
    "high surrogate then letter escape",
    "high surrogate then plain letter",
    "two high surrogates",
    "reversed pair",
    "nesting 128",
    "nesting 500",
    "object nesting 128",
};
// Both accept, but "-0" is a float (negative zero) here and an integer there.
const std::set<std::string> kValueDiffers = {"negative zero integer"};

// One canonical text per value, shared with the Python side: integers in
// decimal, doubles by their bits, strings by their UTF-8 bytes in hex.
std::string canonical(const Value& v) {
  // Any change to a form here needs the same change in `canon` of the Python script, since the two
  // outputs are compared as plain strings.
  switch (v.type()) {
    case Type::Null:
      return "n";
    case Type::Bool:
      return v.as_bool() ? "t" : "f";
    case Type::Int:
      return fmt::format("i{}", v.as_int());
    // Shares the `i` prefix with Int because Python has one integer type: 1 must read `i1` on both
    // sides whichever class our parser chose.
    case Type::Uint:
      return fmt::format("i{}", v.as_uint());
    case Type::Float:
      // Comparing bits avoids any difference in how the two sides print doubles, and keeps the
      // zeros apart: 0.0 is sixteen zeros, -0.0 starts with 8.
      return fmt::format("d{:016x}", std::bit_cast<std::uint64_t>(v.as_double()));
    case Type::String: {
      std::string out = "s";
      // Two digits per byte keep the text unambiguous whatever the string holds, including commas,
      // brackets and NULs: é becomes `c3a9`.
      for (unsigned char b : v.as_string()) out += fmt::format("{:02x}", b);
      return out;
    }
    case Type::Array: {
      std::string out = "[";
      for (const Value& e : v.as_array()) out += canonical(e) + ",";
      return out + "]";
    }
    case Type::Object: {
      std::string out = "{";
      // Members are written in stored order with repeats kept, so `{"a":1,"b":2,"a":3}` gives
      // `{s61:i1,s62:i2,s61:i3,}`. Merging or sorting keys on either side would show as a
      // mismatch. The key is wrapped in a Value so that it takes the String case.
      for (const Member& m : v.as_object()) out += canonical(Value(m.key)) + ":" + canonical(m.value) + ",";
      return out + "}";
    }
  }
  return "?";
}

// True and False are tested before int because bool is a subclass of int in Python. Integers
// outside -2^63 to 2^64-1 become floats, as ours do, so 2^64 gives `d43f0000000000000`. The pairs
// hook keeps repeated keys, and `Obj` tells objects from arrays. `surrogatepass` lets an unpaired
// surrogate be printed instead of counting as a refusal. The raised recursion limit is needed
// because `canon` and its generator use two calls per level, about 1000 for the sample nested 500
// deep.
constexpr const char* kPython = R"PY(
import json, struct, sys

class Obj(list):
    pass

def canon(v):
    if v is None: return "n"
    if v is True: return "t"
    if v is False: return "f"
    if isinstance(v, int):
        if -2**63 <= v < 2**64: return "i%d" % v
        try:
            v = float(v)
        except OverflowError:
            return "out-of-range-integer"
    if isinstance(v, float):
        return "d%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]
    if isinstance(v, str):
        return "s" + v.encode("utf-8", "surrogatepass").hex()
    if isinstance(v, Obj):
        return "{" + "".join(canon(k) + ":" + canon(x) + "," for k, x in v) + "}"
    return "[" + "".join(canon(x) + "," for x in v) + "]"

sys.setrecursionlimit(10000)
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        value = json.loads(data.decode("utf-8"), object_pairs_hook=Obj)
        print("accept " + canon(value))
    except Exception:
        print("refuse")
)PY";

// Both sides see the samples in the same order, one line each, and are matched by index alone.
TEST(JsonDifferential, AgreesWithPythonJsonExceptWhereStricterByDesign) {
  auto samples = corpus();
  std::string lines;
  for (const auto& s : samples) {
    // Hex keeps a sample on one line even if it contains line breaks. The empty sample becomes a
    // blank line, which the script decodes to no bytes and still answers with one line.
    for (unsigned char b : s.bytes) lines += fmt::format("{:02x}", b);
    lines += "\n";
  }
  testing::TempDir dir;
  auto path = dir.write("corpus.hex", lines);
  auto run = testing::run_program({"/usr/bin/python3", "-c", kPython, path.string()});
  // A script that failed to run would leave too little output to compare, so stop here and show
  // its error output.
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> python;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) python.push_back(line);
  // Guards the indexing of `python` below; a lost or extra line would also shift every later
  // comparison onto the wrong sample.
  ASSERT_EQ(python.size(), samples.size());

  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    auto ours = parse(s.bytes);
    std::string mine = ours ? "accept " + canonical(*ours) : "refuse";
    // Both halves are checked so the list cannot go stale: an entry fails if ours starts to accept
    // the text or if Python starts to refuse it.
    if (kOursRefusesPythonAccepts.count(s.name)) {
      EXPECT_EQ(mine, "refuse") << s.name;
      EXPECT_TRUE(python[i].starts_with("accept")) << s.name << ": Python now refuses it too";
    } else if (kValueDiffers.count(s.name)) {
      EXPECT_TRUE(mine.starts_with("accept") && python[i].starts_with("accept")) << s.name;
      // For `-0` ours gives `d8000000000000000` and Python `i0`. If the two ever agree, this fails
      // and the entry has to leave the list.
      EXPECT_NE(mine, python[i]) << s.name;
    } else {
      // Two refusals count as agreement whatever their reasons, as error texts are not compared.
      // The parser's error is added to the failure message just when there is one.
      EXPECT_EQ(mine, python[i]) << s.name << (ours ? "" : ": " + ours.error().text());
    }
  }
}

}  // namespace
}  // namespace nimbrel::protocol::json
