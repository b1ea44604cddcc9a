#pragma once

#include <string_view>

namespace norvane::log {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

inline constexpr int kLevelCount = 5;

// The lower-case name written in "level".
std::string_view LevelName(Level level);

}  // namespace norvane::log
