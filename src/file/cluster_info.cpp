#include "file/cluster_info.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace norvane::file {
namespace {

constexpr const char* kClusterInfoDir = "/etc/kubernetes";
constexpr const char* kClusterInfoName = "cluster-info.yaml";

Error ErrnoError(int err) { return Error(std::strerror(err)); }

// Closes the descriptor on every way out; an error of the close is of no interest.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

Result<std::string> ReadAll(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// A text field: a scalar as written, empty when absent or null.
Result<std::string> TextField(const YAML::Node& doc, const char* key) {
  YAML::Node node = doc[key];
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    return Error("line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " +
                 (node.IsSequence() ? "!!seq" : "!!map") + " into string (key " + key + ")");
  }
  return node.Scalar();
}

Result<ClusterInfo> Decode(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  ClusterInfo info;
  if (!doc.IsDefined() || doc.IsNull()) return info;
  if (!doc.IsMap()) {
    return Error("line " + std::to_string(doc.Mark().line + 1) + ": cannot unmarshal " +
                 (doc.IsSequence() ? "!!seq" : "!!str") + " into ClusterInfo");
  }
  struct Field {
    const char* key;
    std::string* out;
  };
  for (const Field& f : {Field{"cluster_id", &info.ClusterID}, Field{"region", &info.Region},
                         Field{"zones", &info.Zones}}) {
    Result<std::string> value = TextField(doc, f.key);
    if (!value) return value.error();
    *f.out = std::move(*value);
  }
  return info;
}

}  // namespace

Result<ClusterInfo> GetClusterInfo() {
  return openClusterInfo((std::filesystem::path(kClusterInfoDir) / kClusterInfoName).string());
}

Result<ClusterInfo> openClusterInfo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Wrap("failed to open file " + path, ErrnoError(errno));
  FileCloser closer(fd);
  Result<std::string> text = ReadAll(fd);
  if (!text) return Error::Wrap("cannot read cluster info file", text.error());
  Result<ClusterInfo> info = Decode(*text);
  if (!info) return Error::Wrap("failed to unmarshal cluster info", info.error());
  return info;
}

}  // namespace norvane::file
