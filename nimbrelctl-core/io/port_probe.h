#pragma once
// Whether something listens on a TCP port: `doctor` looks for a running
// agent this way, and `agent install` for what keeps a new one from binding.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::io {

// True when a TCP connection to `address` (an IPv4 or IPv6 literal such as
// "127.0.0.1") on `port` is accepted within `timeout`. Anything else (an
// address that is no literal, a refusal, no answer in time) is false. The
// connection is closed again at once; nothing is sent.
bool port_answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds timeout);

// One blocking TCP connect to `address` (an IPv4 or IPv6 literal) on `port`,
// with no time limit but the system's own, closed again at once: the
// system's error when it fails ("Connection refused (os error 111)"), or
// "could not resolve to any addresses" for an address that is no literal.
Status connect_once(std::string_view address, std::uint16_t port);

}  // namespace nimbrel::core::io
