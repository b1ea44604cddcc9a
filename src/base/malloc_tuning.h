#pragma once

namespace norvane {

// Sets glibc's allocator for a long-lived daemon with a large cache: call first in main, before
// any thread starts.
void TuneMalloc();

}  // namespace norvane
