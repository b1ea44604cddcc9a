#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace norvane {
namespace {

using norvane::testing::ReadFile;
using norvane::testing::TempDir;

TEST(ReplacementFileTest, ErrorsNameTheFailingStep) {
  struct Case {
    std::string name;
    std::string target;  // in the folder
    std::function<void(const TempDir&)> before_create;
    std::function<void(const TempDir&)> before_commit;
    std::string want;  // "{dir}" stands for the folder
  };
  const std::vector<Case> cases = {
      {"folder missing", "missing/target", nullptr, nullptr,
       "open {dir}/missing/target: No such file or directory"},
      {"target is a folder", "target",
       [](const TempDir& d) { std::filesystem::create_directory(d.Path() + "/target"); }, nullptr,
       "open {dir}/target: Is a directory"},
      {"links loop", "target",
       [](const TempDir& d) {
         std::filesystem::create_symlink("other", d.Path() + "/target");
         std::filesystem::create_symlink("target", d.Path() + "/other");
       },
       nullptr, "resolve {dir}/target: Too many levels of symbolic links"},
      {"target became a folder before the rename", "target", nullptr,
       [](const TempDir& d) { std::filesystem::create_directory(d.Path() + "/target"); },
       "rename {dir}/.target.norvane-tmp to {dir}/target: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string want = c.want;
    for (std::size_t at; (at = want.find("{dir}")) != std::string::npos;) {
      want.replace(at, 5, dir.Path());
    }
    const std::string path = dir.Path() + "/" + c.target;
    if (c.before_create) c.before_create(dir);

    Result<ReplacementFile> file = ReplacementFile::Create(path, 0600, ExistingMode::kReplace);
    if (c.before_commit) {
      ASSERT_TRUE(file.ok()) << file.error().message();
      c.before_commit(dir);
      Status committed = file->Commit("content");
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().message(), want);
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().message(), want);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/.target.norvane-tmp"));
  }
}

TEST(ReplacementFileTest, AnUncommittedFileLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Write("target", "old\n");
  {
    Result<ReplacementFile> file = ReplacementFile::Create(path, 0600, ExistingMode::kReplace);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/.target.norvane-tmp"));
  }
  EXPECT_EQ(ReadFile(path), "old\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/.target.norvane-tmp"));
}

}  // namespace
}  // namespace norvane
