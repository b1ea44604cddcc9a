/*
 * Implements Env on the real system by passing each call to the standard library, the kernel or
 * the project's own file and command helpers. The two helpers of the base class below build on the
 * virtual methods, so they work with other implementations too. RealEnv hands out one shared
 * instance.
 */
#include "env/env.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "cmd/execute.h"

namespace norvane {
namespace {

class SystemEnv final : public Env {
 public:
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  MonoTime MonoNow() override { return std::chrono::steady_clock::now(); }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 MonoTime deadline) override {
    cv.wait_until(lock, deadline);
  }
  bool WaitFor(const StopSignal& stop, Duration timeout) override { return stop.WaitFor(timeout); }
  void SleepFor(Duration pause) override { std::this_thread::sleep_for(pause); }

  bool RandomBytes(std::span<std::uint8_t> out) override {
    std::size_t filled = 0;
    while (filled < out.size()) {
      // getrandom may fill less than asked or be interrupted by a signal, so the loop goes on from
      // `filled` until the whole span is done.
      ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
      if (n < 0 && errno != EINTR) return false;
      if (n > 0) filled += static_cast<std::size_t>(n);
    }
    return true;
  }

  Result<std::string> ReadFile(const std::string& path) override {
    return ::norvane::ReadFile(path);
  }
  Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                     ExistingMode existing) override {
    Result<ReplacementFile> file = ReplacementFile::Create(path, mode, existing);
    if (!file) return file.error();
    return file->Commit(content);
  }

  Status RunProgram(const std::vector<std::string>& argv, const StopSignal& stop) override {
    return cmd::Execute(argv, stop);
  }

  std::optional<std::string> Variable(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt, while one set to the empty string gives an empty string.
    if (value == nullptr) return std::nullopt;
    // Copied, since a later change of the environment may invalidate the pointer.
    return std::string(value);
  }
};

}  // namespace

Status Env::RunProgram(const std::vector<std::string>& argv) {
  // Nothing can close this signal, so the program runs until it ends by itself.
  static const StopSignal kNever;
  return RunProgram(argv, kNever);
}

double Env::RandomFraction() {
  std::uint64_t bits = 0;
  if (!RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits))) return 0.5;
  // A double holds 53 significant bits, so the conversion is exact and cannot round up to 1: with
  // all bits set the result is 1 - 2^-53.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;  // the top 53 bits: every double in [0, 1)
}

std::shared_ptr<Env> RealEnv() {
  // The pointer is leaked on purpose: a plain static would be destroyed at exit while threads may
  // still use it.
  static auto* const kEnv = new std::shared_ptr<Env>(std::make_shared<SystemEnv>());
  return *kEnv;
}

}  // namespace norvane
