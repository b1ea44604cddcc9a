#pragma once

// What the operator tools print of names and values that come from documents, the cluster
// or the store: they reach a terminal, which would act on control characters in them.

#include <string>
#include <string_view>

namespace norvane::app {

// `text` with every control character (C0, DEL, and C1 in its UTF-8 form) and every byte that
// is not part of valid UTF-8 written as \xHH per byte (ESC as \x1b), and a backslash as \\, so
// that no text can move the cursor, clear the screen or set the title, and each escape reads
// back one way. Other UTF-8 stays as it is.
std::string EscapeForTerminal(std::string_view text);

}  // namespace norvane::app
