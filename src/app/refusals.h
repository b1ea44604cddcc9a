#pragma once

// What the API server refuses of the labels and taints that the handlers write (its own
// validation of names, values and effects), worded as `check` and `plan` report it. Each
// returns why the text is refused, or nullopt when the server accepts it.

#include <optional>
#include <string>
#include <string_view>

namespace norvane::app {

std::optional<std::string> LabelKeyRefusal(std::string_view key);
std::optional<std::string> LabelValueRefusal(std::string_view key, std::string_view value);

std::optional<std::string> TaintKeyRefusal(std::string_view key);
std::optional<std::string> TaintValueRefusal(std::string_view key, std::string_view value);
std::optional<std::string> TaintEffectRefusal(std::string_view key, std::string_view effect);

}  // namespace norvane::app
