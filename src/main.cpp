#include <cstdio>
#include <cstdlib>

#include "app/root.h"

int main(int argc, char** argv) {
  const int status = norvane::app::RunRootCommand(argc, argv);
  // Worker threads are never joined: leave without running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
