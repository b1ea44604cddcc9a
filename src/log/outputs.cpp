/*
 * Turns the file setting and the standard output flag into two lists of outputs, after checking
 * with stat that the file or at least its directory can be found.
 */
#include "log/outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/error.h"

namespace norvane::log {
namespace {

// The path without its last element: "." for a bare name, "/" directly under the root.
std::string DirectoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a.log" leaves nothing before its slash and gives "/"; "x//a.log" loses both slashes and
  // gives "x".
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

}  // namespace

Result<OutputPaths> outputConfig(const std::string& file, bool use_stdout) {
  OutputPaths paths;
  paths.error_outputs.push_back("stderr");
  if (use_stdout) paths.outputs.push_back("stdout");
  if (file.empty()) return paths;

  struct stat st {};
  // The directory matters only for a file that is still to be created.
  if (::stat(file.c_str(), &st) != 0) {
    std::string dir = DirectoryOf(file);
    if (::stat(dir.c_str(), &st) != 0) {
      Error cause("stat " + dir + ": " + std::strerror(errno));
      return Error::Wrap("directory " + dir + " doesn't exist", cause);
    }
  }
  paths.outputs.push_back(file);
  paths.error_outputs.push_back(file);
  return paths;
}

}  // namespace norvane::log
