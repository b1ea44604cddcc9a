#include "file/cluster_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_env/fake_env.h"
#include "support/temp_dir.h"

namespace norvane::file {
namespace {

namespace fs = std::filesystem;

class ClusterInfoTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) { return dir_.Write("cluster-info.yaml", text); }

  testing::TempDir dir_;
};

TEST_F(ClusterInfoTest, DecodesDocuments) {
  struct Case {
    std::string name;
    std::string text;
    ClusterInfo want;
  };
  const std::vector<Case> cases = {
      {"all fields",
       "cluster_id: c-42\nregion: region-1\nzones: zone-a\n",
       {"c-42", "region-1", "zone-a"}},
      {"unknown keys ignored, missing keys empty",
       "cluster_id: c-1\nowner: team\n",
       {"c-1", "", ""}},
      {"null values stay empty", "cluster_id:\nregion: ~\nzones: zone-b\n", {"", "", "zone-b"}},
      {"scalars kept as written",
       "cluster_id: 017\nregion: true\nzones: 1.50\n",
       {"017", "true", "1.50"}},
      {"quoted texts", "cluster_id: \"a: b\"\nzones: 'z1,z2'\n", {"a: b", "", "z1,z2"}},
      {"empty file", "", {"", "", ""}},
      {"only a comment", "# nothing here\n", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClusterInfo> got = openClusterInfo(*RealEnv(), Write(c.text));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ClusterID, c.want.ClusterID);
    EXPECT_EQ(got->Region, c.want.Region);
    EXPECT_EQ(got->Zones, c.want.Zones);
  }
}

TEST_F(ClusterInfoTest, RejectsBadDocuments) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sequence under zones", "cluster_id: c-42\nzones:\n  - zone-a\n  - zone-b\n"},
      {"flow sequence under zones", "cluster_id: c-42\nzones: [zone-a]\n"},
      {"mapping under region", "region: {name: r1}\n"},
      {"mapping under cluster_id", "cluster_id:\n  id: c-42\n"},
      {"not a mapping", "- cluster_id: c-42\n"},
      {"plain text", "just some words\n"},
      {"malformed", "cluster_id: [c-42\n"},
      {"bad indentation", "cluster_id: c-42\n  region: r\n zones: z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClusterInfo> got = openClusterInfo(*RealEnv(), Write(c.text));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind("failed to unmarshal cluster info: ", 0), 0u)
        << got.error().message();
    EXPECT_NE(got.error().cause(), nullptr);
  }
}

TEST_F(ClusterInfoTest, MissingFile) {
  std::string path = dir_.Path("absent.yaml");
  Result<ClusterInfo> got = openClusterInfo(*RealEnv(), path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to open file " + path + ": No such file or directory");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "No such file or directory");
}

TEST_F(ClusterInfoTest, UnreadableFile) {
  // A directory is no regular file: it is refused unread.
  Result<ClusterInfo> got = openClusterInfo(*RealEnv(), dir_.Path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "cannot read cluster info file: is a directory, not a regular file");
}

TEST(GetClusterInfoTest, ReadsTheFixedPath) {
  const std::string path = "/etc/kubernetes/cluster-info.yaml";
  if (fs::exists(path)) GTEST_SKIP() << path << " exists on this host";
  Result<ClusterInfo> got = GetClusterInfo(*RealEnv());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to open file " + path + ": No such file or directory");
}

TEST(GetClusterInfoTest, ReadsTheFixedPathThroughTheEnvironmentGiven) {
  testing::FakeEnv env;
  std::vector<std::string> read;
  env.read_file = [&](const std::string& path) -> Result<std::string> {
    read.push_back(path);
    return std::string("cluster_id: c-7\n");
  };
  Result<ClusterInfo> got = GetClusterInfo(env);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ClusterID, "c-7");
  EXPECT_EQ(read, std::vector<std::string>{"/etc/kubernetes/cluster-info.yaml"});
}

}  // namespace
}  // namespace norvane::file
