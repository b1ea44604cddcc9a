#pragma once

// `norvane check`: offline validation of the configuration file and of desired-state
// documents with the daemon's own decoders, plus what the daemon only finds out later (what
// the API server refuses, a node in two groups, unknown settings, sizes over the store's
// limit). Each problem is one line "FILE:LINE:COLUMN: error|warning: text".

#include <iosfwd>
#include <string>
#include <vector>

namespace norvane::app {

struct CheckOptions {
  std::string config;               // the configuration file; empty: none
  std::vector<std::string> labels;  // labels documents
  std::vector<std::string> taints;  // taints documents
  // "configMap": each document is the group map of a ConfigMap's "config"; "kv": each is one
  // group's stored value, named by its file name without extension. Empty: the
  // configuration's store, else "configMap".
  std::string store;
};

struct Problem {
  std::string file;
  int line = 1;  // from 1; a problem of the whole file is at 1:1
  int column = 1;
  bool error = true;  // else a warning
  std::string text;
  bool operator==(const Problem&) const = default;
};

// The problem's line, its control characters escaped for the terminal.
std::string FormatProblem(const Problem& problem);

// The problems of the files, by file (configuration first) and place in it.
std::vector<Problem> Check(const CheckOptions& options);

// Writes the problems to `out` and a summary to `err`; the exit status: 0 without errors,
// 1 with one, 2 when there is nothing to check.
int RunCheck(const CheckOptions& options, std::ostream& out, std::ostream& err);

}  // namespace norvane::app
