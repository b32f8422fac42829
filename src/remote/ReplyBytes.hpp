// What the server's routes share when they answer: a text as the bytes a connection sends, and
// the reply texts more than one route gives.
#pragma once

#include <string_view>

#include "platform/net/TcpConnection.hpp"

inline constexpr const char* kJSON = "application/json";
inline constexpr const char* kNotOk = R"({"ok":false})";

inline TcpConnection::Bytes bytesOf(std::string_view text) { return TcpConnection::Bytes(text.begin(), text.end()); }
