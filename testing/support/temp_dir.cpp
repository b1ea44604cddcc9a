/*
 * Keeps a scratch folder alive as long as one object, with paths and files made under it, and
 * reads files back whole or as lines for checks. Failing to create the folder throws, while a
 * failed removal is ignored.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "base/files.h"

namespace norvane::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so the name is copied to path_ only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string file = Path(name);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  return file;
}

std::string ReadFile(const std::string& path) {
  // A test's logs may outgrow the daemon's bound on what it reads.
  Result<std::string> content = ::norvane::ReadFile(path, std::numeric_limits<std::size_t>::max());
  return content ? *content : std::string();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb" yields just "a": the search from index 2 finds no newline and ends the loop.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace norvane::testing
