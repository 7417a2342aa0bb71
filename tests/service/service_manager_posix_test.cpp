// The engine under a service manager: the notifications it sends to the
// datagram socket named by NOTIFY_SOCKET, and the exit code of a run the
// manager stops.

#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "service/background_program.h"
#include "service/service_test_support.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The service manager's end: a datagram socket at a path, or at an abstract
// name when the path starts with '@'.
class NotifyListener {
 public:
  explicit NotifyListener(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~NotifyListener() { ::close(fd_); }

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next datagram, or nothing within the time.
  std::optional<std::string> next(std::chrono::milliseconds within) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  // Every datagram until none came for the time.
  std::vector<std::string> drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> all;
    while (auto message = next(quiet)) all.push_back(*message);
    return all;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManager, ReadyStatusAndWatchdogPerIteration) {
  ServiceFixture fx(0, 2);  // the second iteration fails
  const std::string names[] = {fx.scratch().file("notify.sock"),
                               "@qv-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifyListener listener(name);
    ASSERT_TRUE(listener.bound());
    ProgramRun run =
        run_engine(fx.args({"--iterations", "3", "--on-iteration-failure", "continue"}),
                   {{"NOTIFY_SOCKET", name},
                    {"WATCHDOG_USEC", "60000000"},
                    {"QV_EXEC_RECORD", fx.scratch().file("record.txt")}});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::vector<std::string> expected = {
        "READY=1\nSTATUS=started, waiting for the first iteration",
        "STATUS=iteration 1 of 3, 0 failed\nWATCHDOG=1",
        "STATUS=iteration 2 of 3, 1 failed, last error: Execution failed for node source\n"
        "WATCHDOG=1",
        "STATUS=iteration 3 of 3, 1 failed\nWATCHDOG=1",
    };
    EXPECT_EQ(listener.drain(200ms), expected);
    std::filesystem::remove(fx.scratch().file("record.txt"));
  }
}

TEST(ServiceManager, NoWatchdogWithoutItsVariableOrForAnotherProcess) {
  ServiceFixture fx;
  const std::vector<platform::EnvChange> cases[] = {
      {},
      {{"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "1"}},
      {{"WATCHDOG_USEC", "soon"}},
  };
  for (const auto& extra : cases) {
    NotifyListener listener(fx.scratch().file("notify.sock"));
    ASSERT_TRUE(listener.bound());
    std::vector<platform::EnvChange> env = extra;
    env.push_back({"NOTIFY_SOCKET", listener.name()});
    ProgramRun run = run_engine(fx.args({"--iterations", "1"}), env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> expected = {
        "READY=1\nSTATUS=started, waiting for the first iteration",
        "STATUS=iteration 1 of 1, 0 failed"};
    EXPECT_EQ(listener.drain(200ms), expected);
    std::filesystem::remove(listener.name());
  }
}

// The engine in the background under a watchdog of 100 ms.
BackgroundProgram start_watched(const ServiceFixture& fx, const NotifyListener& listener,
                                const std::vector<std::string>& args) {
  return BackgroundProgram(fx.engine_argv(args),
                           engine_env({{"NOTIFY_SOCKET", listener.name()},
                                       {"WATCHDOG_USEC", "100000"},
                                       {"QV_EXEC_RECORD", fx.scratch().file("record.txt")}}),
                           fx.scratch().path().string());
}

// A step that never returns: the watchdog is fed no more, so the service
// manager kills and restarts the engine.
TEST(ServiceManager, AHangingStepStopsTheWatchdog) {
  ServiceFixture fx(30'000);
  NotifyListener listener(fx.scratch().file("notify.sock"));
  ASSERT_TRUE(listener.bound());
  BackgroundProgram engine =
      start_watched(fx, listener, {"--iterations", "5", "--interval", "0.05"});
  ASSERT_EQ(listener.next(30s), "READY=1\nSTATUS=started, waiting for the first iteration");
  // Ten watchdog periods of silence.
  EXPECT_EQ(listener.next(1s), std::nullopt);
}

TEST(ServiceManager, WatchdogIsFedDuringTheIntervalAndStopIsAnnounced) {
  ServiceFixture fx;
  NotifyListener listener(fx.scratch().file("notify.sock"));
  ASSERT_TRUE(listener.bound());
  BackgroundProgram engine =
      start_watched(fx, listener, {"--iterations", "10", "--interval", "60"});
  ASSERT_EQ(listener.next(30s), "READY=1\nSTATUS=started, waiting for the first iteration");
  ASSERT_EQ(listener.next(30s), "STATUS=iteration 1 of 10, 0 failed\nWATCHDOG=1");
  // The interval is a minute; the watchdog's half period is 50 ms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listener.next(5s), "WATCHDOG=1");
  engine.send_signal(SIGTERM);
  std::optional<ProgramRun> run = engine.wait(30s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0);
  std::vector<std::string> rest = listener.drain(200ms);
  std::erase(rest, "WATCHDOG=1");
  EXPECT_EQ(rest, std::vector<std::string>{"STOPPING=1"});
}

// A service manager's stop ends a continuing run with 0 when its last
// iteration succeeded, whatever failed before; the last line still counts
// the failures.
TEST(StopExitCode, FollowsTheLastIteration) {
  const struct {
    int fail_at;
    int status;
    const char* policy;
    int exit_code;
  } cases[] = {
      {1, 0, "continue", 0},  // the first failed, the later ones succeeded
      {0, 1, "continue", 1},  // every iteration failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    ServiceFixture fx(0, c.fail_at, c.status);
    const std::string record = fx.scratch().file("record.txt");
    BackgroundProgram engine(fx.engine_argv({"--iterations", "100000", "--interval", "0.02",
                                             "--on-iteration-failure", c.policy}),
                             engine_env({{"QV_EXEC_RECORD", record}}),
                             fx.scratch().path().string());
    // Three iterations have begun: two ran to their end.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = std::filesystem::exists(record) ? read_file(record) : "";
      std::size_t entered = 0;
      for (std::size_t at = text.find("enter source"); at != std::string::npos;
           at = text.find("enter source", at + 1))
        ++entered;
      if (entered >= 3) break;
      std::this_thread::sleep_for(10ms);
    }
    engine.send_signal(SIGTERM);
    std::optional<ProgramRun> run = engine.wait(30s);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, c.exit_code) << run->err;
    EXPECT_NE(run->err.find("iterations failed\n"), std::string::npos) << run->err;
    EXPECT_NE(run->err.find("stopped after iteration "), std::string::npos) << run->err;
  }
}

}  // namespace
}  // namespace qv::test

#else

TEST(ServiceManager, ThroughTheEngine) {
  GTEST_SKIP() << "Windows has no notification socket; the engine sends nothing there";
}

#endif
