#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace norvane::loglines {

// The lines of a JSON log file, each decoded; empty when the file does not exist.
inline std::vector<nlohmann::json> ReadLogLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace norvane::loglines
