/*
 * Checks how the file setting and the standard output flag become output lists, using a table of
 * cases run through one loop. Paths lie in a temporary directory, except for two names expected
 * not to exist in the working directory and under the root.
 */
#include "log/outputs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.h"

namespace norvane::log {
namespace {

TEST(OutputConfigTest, OutputsFromSettings) {
  testing::TempDir dir;
  std::string existing = dir.Path("existing.log");
  // The unnamed stream closes at the end of the statement, so the file exists before the cases
  // run.
  std::ofstream(existing) << "x";
  std::string fresh = dir.Path("new.log");
  std::string missing_dir = dir.Path("nope");
  struct Case {
    std::string name;
    std::string file;
    bool use_stdout;
    std::vector<std::string> outputs;
    std::vector<std::string> error_outputs;
    // Empty when the call must succeed; otherwise the whole message, and the two lists are not
    // looked at.
    std::string error;
  };
  // Trailing slashes must not change the message: "nope//a.log" reports the same directory as
  // "nope/a.log".
  std::vector<Case> cases = {
      {"nothing", "", false, {}, {"stderr"}, ""},
      {"stdout only", "", true, {"stdout"}, {"stderr"}, ""},
      {"existing file", existing, true, {"stdout", existing}, {"stderr", existing}, ""},
      {"new file", fresh, false, {fresh}, {"stderr", fresh}, ""},
      {"bare name",
       "norvane-test-none.log",
       false,
       {"norvane-test-none.log"},
       {"stderr", "norvane-test-none.log"},
       ""},
      {"under root",
       "/norvane-test-none.log",
       false,
       {"/norvane-test-none.log"},
       {"stderr", "/norvane-test-none.log"},
       ""},
      {"missing directory",
       missing_dir + "/a.log",
       false,
       {},
       {},
       "directory " + missing_dir + " doesn't exist: stat " + missing_dir +
           ": No such file or directory"},
      {"missing directory, trailing slashes",
       missing_dir + "//a.log",
       false,
       {},
       {},
       "directory " + missing_dir + " doesn't exist: stat " + missing_dir +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<OutputPaths> paths = outputConfig(c.file, c.use_stdout);
    if (!c.error.empty()) {
      ASSERT_FALSE(paths.ok()) << c.name;
      EXPECT_EQ(paths.error().message(), c.error) << c.name;
      // A failed result holds no lists to compare.
      continue;
    }
    ASSERT_TRUE(paths.ok()) << c.name << ": " << paths.error().message();
    EXPECT_EQ(paths->outputs, c.outputs) << c.name;
    EXPECT_EQ(paths->error_outputs, c.error_outputs) << c.name;
  }
}

}  // namespace
}  // namespace norvane::log
