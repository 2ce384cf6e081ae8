#pragma once
// The content hash of a recipe: SHA-256 over a canonical stream of the
// launch-relevant fields. The cluster driver puts it in every rank's
// assignment and each rank compares it with its own copy, so it must be the
// same on every machine and never depend on where the recipe came from.
#include <string>

namespace nimbrel::core {
struct Recipe;
}

namespace nimbrel::core::recipe {

// 64 lowercase hexadecimal digits.
std::string content_hash(const Recipe& recipe);

}  // namespace nimbrel::core::recipe
