#pragma once

#include "platform/net/net.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vr::net {

// The port that `text` spells in decimal (0 to 65535, nothing else), else nothing.
std::optional<std::uint16_t> parsePort(const std::string& text);

// Connects to `host`:`port`, where `host` is dotted-decimal IPv4 text or a
// name and `port` decimal text. A name is resolved through the system
// resolver (IPv4 only) within `timeout`, and its addresses are tried in
// turn within what is left of it. Nothing on failure or time-out.
asio::awaitable<std::optional<tcp::socket>> connectHost(std::string host, std::string port, Clock::duration timeout);

}  // namespace vr::net
