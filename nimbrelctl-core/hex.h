#pragma once
// Bytes as lowercase hexadecimal text and back: how keys, pairing messages
// and MACs travel in peer frames and pin files.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core {

// Two lowercase digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Digits of either case, two per byte. "odd number of digits", or "invalid
// character {} at position {}" naming the first offending byte.
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace nimbrel::core
