#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/root.h"

int main(int argc, char** argv) {
  // glibc gives threads arenas of their own (up to eight per core), and memory freed in one
  // stays there: with a cache built on one thread and requests made on others, two arenas hold
  // far less than a dozen.
  mallopt(M_ARENA_MAX, 2);
  // Large buffers (list pages and their parse) are mapped and given back when freed; a fixed
  // threshold also keeps glibc from raising it after the first such free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A reader of standard output that goes away must not end the daemon: the write fails
  // with EPIPE and is reported like any other write error.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = norvane::app::RunRootCommand(argc, argv);
  // Worker threads are never joined: leave without running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
