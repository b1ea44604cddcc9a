#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/root.h"
#include "base/malloc_tuning.h"

int main(int argc, char** argv) {
  norvane::TuneMalloc();
  // A reader of standard output that goes away must not end the daemon: the write fails
  // with EPIPE and is reported like any other write error.
  std::signal(SIGPIPE, SIG_IGN);
  // A stray hang-up before the log is open must not end the daemon; from then on it reopens
  // the log file (logrotate).
  std::signal(SIGHUP, SIG_IGN);
  const int status = norvane::app::RunRootCommand(argc, argv);
  // Worker threads are never joined: leave without running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
