/*
 * Keeps two clocks that stand still until a caller moves them; threads that wait on them look
 * again after each short real-time poll. A test can wait until a thread is counted as waiting,
 * move the clocks, and let that thread find its deadline passed. One mutex guards the clocks and
 * the records of programs, pauses and waits, while the waiter count is atomic. Random bytes, files
 * and programs go to a replacement function if one is set.
 */
#include "fake_env/fake_env.h"

#include <thread>

namespace norvane::testing {
namespace {

constexpr std::chrono::milliseconds kPoll{1};

// Counts a thread as waiting while it lives.
class Waiting {
 public:
  explicit Waiting(std::atomic<int>& waiters) : waiters_(waiters) { ++waiters_; }
  ~Waiting() { --waiters_; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::atomic<int>& waiters_;
};

}  // namespace

// Far from zero, so code that subtracts a period from "now" stays in range.
FakeEnv::FakeEnv()
    : mono_now_(std::chrono::hours(24 * 365)),
      wall_now_(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)) {}

void FakeEnv::Advance(Duration step) {
  // Nobody is notified of the new time; waiters find it at their next poll.
  std::lock_guard lock(mutex_);
  mono_now_ += step;
  wall_now_ += std::chrono::duration_cast<WallTime::duration>(step);
}

void FakeEnv::SetWallNow(WallTime now) {
  std::lock_guard lock(mutex_);
  wall_now_ = now;
}

bool FakeEnv::AwaitWaiters(int count, std::chrono::milliseconds limit) const {
  // Measured on the real clock, since the fake one may not move while this waits.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (waiters_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

std::vector<std::vector<std::string>> FakeEnv::ProgramsRun() const {
  std::lock_guard lock(mutex_);
  return programs_run_;
}

Env::WallTime FakeEnv::WallNow() {
  std::lock_guard lock(mutex_);
  return wall_now_;
}

Env::MonoTime FakeEnv::MonoNow() {
  std::lock_guard lock(mutex_);
  return mono_now_;
}

std::optional<Env::MonoTime> FakeEnv::AwaitWaitUntil(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The call under way when this one began may have read the clock before it; the next one
  // has not.
  const long start = wait_untils_;
  // With 7 calls counted at the start this waits for the 9th: the 8th reads the clock after this
  // point, and a 9th from the same thread shows that it went back to waiting.
  if (!wait_until_seen_.wait_for(lock, limit, [&] { return wait_untils_ >= start + 2; })) {
    return std::nullopt;
  }
  return last_deadline_;
}

std::vector<Env::Duration> FakeEnv::Pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

void FakeEnv::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        MonoTime deadline) {
  {
    // The scope ends before MonoNow, which locks the same non-recursive mutex.
    std::lock_guard guard(mutex_);
    ++wait_untils_;
    last_deadline_ = deadline;
  }
  wait_until_seen_.notify_all();
  if (MonoNow() >= deadline) return;
  Waiting waiting(waiters_);
  // Returns after a poll even if the deadline is still ahead, so the caller has to check its
  // condition and call again.
  cv.wait_for(lock, kPoll);
}

bool FakeEnv::WaitFor(const StopSignal& stop, Duration timeout) {
  const MonoTime deadline = MonoNow() + timeout;
  Waiting waiting(waiters_);
  while (MonoNow() < deadline) {
    if (stop.WaitFor(kPoll)) return true;
  }
  // Catches a stop that closed during the last poll, and gives the answer when the timeout is
  // zero.
  return stop.Closed();
}

void FakeEnv::SleepFor(Duration pause) {
  if (sleeps_pass_at_once_) {
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(pause);
    }
    Advance(pause);
    return;
  }
  const MonoTime deadline = MonoNow() + pause;
  Waiting waiting(waiters_);
  while (MonoNow() < deadline) std::this_thread::sleep_for(kPoll);
}

bool FakeEnv::RandomBytes(std::span<std::uint8_t> out) {
  if (random_bytes) return random_bytes(out);
  std::lock_guard lock(mutex_);
  for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(random_());
  return true;
}

Result<std::string> FakeEnv::ReadFile(const std::string& path) {
  if (read_file) return read_file(path);
  // The leading :: selects the free function; the bare name would call this member again.
  return ::norvane::ReadFile(path);
}

Status FakeEnv::ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                            ExistingMode existing) {
  if (replace_file) return replace_file(path, content);
  return RealEnv()->ReplaceFile(path, content, mode, existing);
}

Status FakeEnv::RunProgram(const std::vector<std::string>& argv, const StopSignal& stop) {
  if (stop.Closed()) return Error(std::string());  // as the real one: not started
  {
    std::lock_guard lock(mutex_);
    // Recorded before the run, so a program that fails or is stopped midway is listed too.
    programs_run_.push_back(argv);
  }
  if (run_program) return run_program(argv, stop);
  return RealEnv()->RunProgram(argv, stop);
}

std::optional<std::string> FakeEnv::Variable(const std::string& name) {
  auto found = variables.find(name);
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

}  // namespace norvane::testing
