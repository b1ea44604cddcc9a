#pragma once

#include <string>
#include <string_view>

namespace norvane {

// `text` without the ASCII white space (" \t\n\v\f\r") at either end.
std::string_view StripAsciiWhitespace(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX, so the text stays one
// path segment: it cannot add a segment, a query or a fragment.
std::string EscapePathSegment(std::string_view text);
// Go's url.QueryEscape: as EscapePathSegment, but a space becomes "+".
std::string EscapeQueryValue(std::string_view text);

}  // namespace norvane
