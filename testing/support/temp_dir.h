#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvane::testing {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path()/name.
  std::string Path(std::string_view name) const;
  // Writes `content` to Path()/name (making the folders on the way) and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A file's whole content; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The lines of a text, each without its "\n"; a last line without "\n" is left out.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace norvane::testing
