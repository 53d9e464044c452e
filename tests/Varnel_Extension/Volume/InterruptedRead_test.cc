// Reads through the mount that wait on a service that never sends the bytes:
// a reader that gets a signal (a handler without SA_RESTART) leaves with
// EINTR, a second reader of the same page too, and stopping the daemon ends
// the reads still waiting instead of waiting for their transfers. The
// service stalls until the test ends, so nothing here hangs on timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/Varnel_Extension/Volume/StandInDrive.h"

namespace varnel::volume_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// SIGUSR1 with a handler that does nothing and no SA_RESTART, as a program
// that wants its blocking calls cut short installs it.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

// A thread that opens a file and reads its first 64 KiB with pread.
class Reader {
 public:
  explicit Reader(fs::path file) : thread_([this, file = std::move(file)] { run(file); }) {}
  ~Reader() { thread_.join(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool done() const { return done_.load(); }
  // Whether the thread sleeps inside its pread now.
  bool inRead() const {
    const pid_t tid = tid_.load();
    if (tid == 0 || done()) return false;
    const std::string call = contents("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return call.rfind(std::to_string(SYS_pread64) + " ", 0) == 0;
  }
  // Sends the thread a signal unless its read has returned; true when it
  // has.
  bool signalUnlessDone() {
    if (done()) return true;
    ::pthread_kill(thread_.native_handle(), SIGUSR1);
    return false;
  }
  ssize_t result() const { return result_.load(); }
  int error() const { return error_.load(); }

 private:
  void run(const fs::path& file) {
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      done_ = true;
      return;
    }
    std::vector<char> buffer(64 * 1024);
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
    error_ = n < 0 ? errno : 0;
    result_ = n;
    ::close(fd);
    done_ = true;
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::atomic<ssize_t> result_{0};
  std::atomic<int> error_{0};
  std::thread thread_;
};

// Ends a test that hangs on the mount: after `limit`, kills the daemon and
// detaches the mount, so every read still waiting fails and the test ends.
class Watchdog {
 public:
  Watchdog(fs::path home, std::string mountPoint, std::chrono::seconds limit)
      : thread_([this, home = std::move(home), mountPoint = std::move(mountPoint), limit] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [this] { return over_; })) return;
          ADD_FAILURE() << "watchdog: the test hung on the mount";
          for (const pid_t pid : processesUnder(home)) ::kill(pid, SIGKILL);
          unmountFuse(mountPoint, true);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;
  std::thread thread_;
};

// Signals every reader still reading until all have returned; false when
// one has not within `within`.
bool interruptAll(std::initializer_list<Reader*> readers, std::chrono::seconds within) {
  return eventually(
      [&] {
        bool all = true;
        for (Reader* reader : readers) all = reader->signalUnlessDone() && all;
        return all;
      },
      within);
}

bool processAlive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST(InterruptedRead, SignalledReadersLeaveAndTheDriveStopsWhileTheServiceStalls) {
  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  int status = -1;
  const std::string output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;
  const std::vector<pid_t> daemons = processesUnder(drive.home.path());
  ASSERT_FALSE(daemons.empty());
  // Declared before the readers: it outlives them, so a read that never
  // returns is ended before their threads are joined.
  Watchdog watchdog(drive.home.path(), mountPoint.string(), std::chrono::seconds(90));
  InterruptingSignal signal;

  // Every content transfer stalls until the service stops, after the test.
  drive.service.faults().stallNext(1000, std::chrono::hours(1), "/content/");
  const fs::path file = mountPoint / "Projects" / "Renders" / "frame-0001.raw";
  const std::size_t before = drive.service.requestCount("/content/");
  {
    Reader first(file);
    ASSERT_TRUE(eventually([&] { return drive.service.requestCount("/content/") > before; },
                           std::chrono::seconds(30)));
    ASSERT_TRUE(eventually([&] { return first.inRead(); }, std::chrono::seconds(30)));
    Reader second(file);
    ASSERT_TRUE(eventually([&] { return second.inRead(); }, std::chrono::seconds(30)));

    // Both are signalled together. Whichever reader's request the daemon
    // holds leaves at once; the other sleeps on the kernel's page lock (only
    // a fatal signal ends that wait) until that request is answered, and then
    // sends its own, which its signal interrupts too. Which of the two takes
    // the page lock after the first answer is the kernel's choice, so neither
    // may be left unsignalled while the other holds it.
    ASSERT_TRUE(interruptAll({&first, &second}, std::chrono::seconds(20)))
        << "a reader of the page sleeps through signals: first "
        << (first.done() ? "left" : "waits") << ", second " << (second.done() ? "left" : "waits");
    for (const Reader* reader : {&first, &second}) {
      EXPECT_EQ(reader->result(), -1);
      EXPECT_EQ(reader->error(), EINTR);
    }
  }

  // The daemon stops while two readers wait: their reads end, and the
  // daemon leaves, the service still stalling.
  Reader third(file);
  Reader fourth(file);
  ASSERT_TRUE(
      eventually([&] { return third.inRead() && fourth.inRead(); }, std::chrono::seconds(30)));
  for (const pid_t pid : daemons) ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return third.done() && fourth.done(); }, std::chrono::seconds(20)))
      << "the stopping daemon waits on the stalled transfer";
  EXPECT_EQ(third.result(), -1);
  EXPECT_EQ(fourth.result(), -1);
  for (const pid_t pid : daemons) {
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, std::chrono::seconds(20)))
        << "the daemon " << pid << " is still running";
  }
  EXPECT_FALSE(drive.service.faults().stopping()) << "the stall ended before the test did";
}

}  // namespace
}  // namespace varnel::volume_test
