#pragma once
// Whether something listens on a TCP port: `doctor` looks for a running
// agent this way, and `agent install` for what keeps a new one from binding.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace nimbrel::core::io {

// True when a TCP connection to `address` (an IPv4 or IPv6 literal such as
// "127.0.0.1") on `port` is accepted within `timeout`. Anything else (an
// address that is no literal, a refusal, no answer in time) is false. The
// connection is closed again at once; nothing is sent.
bool port_answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace nimbrel::core::io
