#include "nimbrelctl-core/recipe/fingerprint.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>

#include <fmt/format.h>

#include "nimbrelctl-core/recipe.h"

namespace nimbrel::core::recipe {
namespace {

// Names the scheme and its version; changing it (or anything below) makes
// every machine of a fleet disagree with older ones, so it never changes
// within version 1. Exactly 18 bytes, fed without a length.
constexpr std::string_view kLabel = "nimbrel-recipe-v1:";
static_assert(kLabel.size() == 18);

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

  void raw(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

  void field(std::string_view key, std::string_view value) {
    length(key.size());
    raw(key);
    length(value.size());
    raw(value);
  }

  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 0xf];
    }
    return out;
  }

 private:
  void length(std::size_t n) {
    auto v = static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    const char be[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                        static_cast<char>(v)};
    raw(std::string_view(be, 4));
  }

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string typed(const ScalarValue& v) {
  switch (v.kind()) {
    case ScalarValue::Kind::Bool:
      return v.as_bool() ? "b:true" : "b:false";
    case ScalarValue::Kind::Int:
      return fmt::format("i:{}", v.as_int());
    case ScalarValue::Kind::Float:
      return "f:" + v.render();
    case ScalarValue::Kind::Str:
      break;
  }
  return "s:" + v.as_str();
}

}  // namespace

std::string content_hash(const Recipe& r) {
  Hasher h;
  h.raw(kLabel);
  h.field("recipe_version", r.recipe_version);
  h.field("model", r.model);
  // A NUL byte cannot occur in a YAML text, so an absent revision never
  // collides with one named "none".
  h.field("model_revision", r.model_revision ? std::string_view(*r.model_revision) : std::string_view("\0none", 5));
  h.field("runtime", r.foreign_runtime ? "unsupported:" + *r.foreign_runtime : std::string("nimbrel"));
  h.field("container", r.container);
  h.field("topology",
          fmt::format("{}:{}", r.min_nodes, r.max_nodes ? std::to_string(*r.max_nodes) : std::string("unbounded")));
  h.field("defaults", "");
  for (const auto& [key, value] : r.defaults) h.field(key, typed(value));
  h.field("env", "");
  for (const auto& [key, value] : r.env) h.field(key, value);
  return h.hex();
}

}  // namespace nimbrel::core::recipe
