#pragma once

namespace norvane::app {

// Runs the root command on the process arguments and returns the exit status.
int RunRootCommand(int argc, char** argv);

}  // namespace norvane::app
