#pragma once
// The settings API (settingsJSON and postSettings are members of App) and the
// server's base address.
#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"

namespace vantro {

// "http://" + localIP() + ":" + port, without a trailing slash.
std::string baseURL(int64_t port);

// Checks and normalises posted settings in place. Returns the message, empty when valid.
std::string validateSettings(Config& cfg);

// Copies the one field that key stands for from source to target.
void copySetting(Config& target, std::string_view key, const Config& source);

}  // namespace vantro
