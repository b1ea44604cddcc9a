/*
 * Exercises whole-file reading and replacement against real files, FIFOs, sockets and devices in a
 * temporary folder. The table tests compare complete error messages, so the failing step, the path
 * and the reason are all fixed by them. Reads go through a helper thread that turns a blocked open
 * into a test failure, and the replacement tests also look for the temporary file after a failure
 * or an abandoned replacement.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace norvane {
namespace {

using norvane::testing::TempDir;
using namespace std::chrono_literals;

// A unix socket listening at `path`; the descriptor, closed by the caller.
int ListenAt(const std::string& path) {
  // Binding creates the socket's file at the path, which is what the read test needs; nothing ever
  // connects to it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from the initialisation above,
  // so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

// ReadFile of `path`, on a thread: a reader that waits for a FIFO's writer is set free after
// a while (by a writer that comes and goes), so that the test fails instead of hanging.
Result<std::string> ReadWithoutHanging(const std::string& path, std::size_t limit) {
  // The lambda refers to this function's parameters, which stay alive because get() below waits
  // for the thread to finish.
  auto read = std::async(std::launch::async, [&] { return ReadFile(path, limit); });
  if (read.wait_for(10s) == std::future_status::timeout) {
    // Opening the write end releases a reader blocked in open, and closing it at once gives that
    // reader end of file. O_NONBLOCK keeps this open from waiting in its turn if no reader is
    // there.
    ADD_FAILURE() << "reading " << path << " waits";
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return read.get();
}

TEST(ReadFileTest, ReadsOnlyRegularFilesAndNoFurtherThanTheLimit) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const int socket = ListenAt(dir.Path("socket"));
  struct Case {
    std::string path;
    std::size_t limit;
    std::string want;  // the content, or "error: " and the message
  };
  // The entries are evaluated in order, so "five" is written by the first one before a later one
  // reads it again with a smaller limit. Its 5 bytes pass with limit 5 and are refused with limit
  // 4, which fixes the limit as inclusive.
  const std::vector<Case> cases = {
      {dir.Write("five", "12345"), 5, "12345"},
      {dir.Write("empty", ""), 5, ""},
      {dir.Path("five"), 4, "error: read " + dir.Path("five") + ": larger than 4 bytes"},
      // /proc tells no size: the limit holds as the file is read.
      {"/proc/self/status", 16, "error: read /proc/self/status: larger than 16 bytes"},
      {dir.Path("missing"), 5,
       "error: open " + dir.Path("missing") + ": No such file or directory"},
      {dir.Path(), 5, "error: read " + dir.Path() + ": is a directory, not a regular file"},
      {dir.Path("fifo"), 5, "error: read " + dir.Path("fifo") + ": is a FIFO, not a regular file"},
      {dir.Path("socket"), 5,
       "error: read " + dir.Path("socket") + ": is a socket, not a regular file"},
      {"/dev/zero", 5, "error: read /dev/zero: is a character device, not a regular file"},
      {"/dev/null", 5, "error: read /dev/null: is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    Result<std::string> read = ReadWithoutHanging(c.path, c.limit);
    // Content and error are folded into one string, so a read that wrongly succeeds shows up as a
    // plain mismatch with the wanted message.
    EXPECT_EQ(read.ok() ? *read : "error: " + read.error().message(), c.want) << c.path;
  }
  ::close(socket);
}

TEST(ReplacementFileTest, ErrorsNameTheFailingStep) {
  struct Case {
    std::string name;
    std::string target;  // in the folder
    std::function<void(const TempDir&)> before_create;
    std::function<void(const TempDir&)> before_commit;
    std::string want;  // "{dir}" stands for the folder
  };
  // An entry without a before_commit step expects Create to fail; one with it expects Create to
  // succeed and Commit to fail.
  const std::vector<Case> cases = {
      {"folder missing", "missing/target", nullptr, nullptr,
       "open {dir}/missing/target: No such file or directory"},
      {"target is a folder", "target",
       [](const TempDir& d) { std::filesystem::create_directory(d.Path() + "/target"); }, nullptr,
       "open {dir}/target: Is a directory"},
      {"links loop", "target",
       [](const TempDir& d) {
         // Two links naming each other: following them never reaches a file, so the link limit
         // ends the walk. The error names the path first asked for, not the link reached last.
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
    // A new folder for each case, so files and links of one cannot affect the next.
    TempDir dir;
    std::string want = c.want;
    // Replaces every occurrence, as the rename message names the folder twice; 5 is the length of
    // "{dir}".
    for (std::size_t at; (at = want.find("{dir}")) != std::string::npos;) {
      want.replace(at, 5, dir.Path());
    }
    const std::string path = dir.Path() + "/" + c.target;
    if (c.before_create) c.before_create(dir);

    Result<ReplacementFile> file = ReplacementFile::Create(path, 0600, ExistingMode::kReplace);
    if (c.before_commit) {
      ASSERT_TRUE(file.ok()) << file.error().message();
      // Create has already looked at the target by now, so a folder made here is first met by the
      // rename.
      c.before_commit(dir);
      Status committed = file->Commit("content");
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().message(), want);
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().message(), want);
    }
    // In the rename case `file` is still alive here, so Commit itself must have removed the
    // temporary file; the destructor has not run yet.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/.target.norvane-tmp"));
  }
}

TEST(ReplacementFileTest, AnUncommittedFileLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Write("target", "old\n");
  {
    // The inner scope ends the object's life without a Commit, which makes its destructor close
    // and remove the temporary file.
    Result<ReplacementFile> file = ReplacementFile::Create(path, 0600, ExistingMode::kReplace);
    ASSERT_TRUE(file.ok()) << file.error().message();
    // The file must survive the moves out of Create: a moved-from object gives up its descriptor
    // and so removes nothing.
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/.target.norvane-tmp"));
  }
  EXPECT_EQ(testing::ReadFile(path), "old\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/.target.norvane-tmp"));
}

}  // namespace
}  // namespace norvane
