// The owner's children as the OS layer starts, watches and ends them: each is
// collected by its own id only, so no other child's end is lost and no id that
// may have been reused is ever signalled.

#include <gtest/gtest.h>

#include <thread>

#include "os.h"
#include "support/test_support.h"

namespace qv::opcua::os {
namespace {

Child start_shell(const std::string& script, const SpawnOptions& options = {.output_fd = 3}) {
  auto child = spawn_with_pipes({"sh", "-c", script}, options);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

std::optional<std::string> ended_within(int pid, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (auto ended = child_ended(pid)) return ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(ChildProcess, EachChildIsCollectedByItsOwnIdOnly) {
  QV_SKIP_ON_WINDOWS("shell scripts as children");
  Child quick = start_shell("exit 3");
  Child waiting = start_shell("read line");  // until its input closes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Asking about one child leaves the other, ended one to be asked about.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(child_ended(waiting.pid), std::nullopt);
  EXPECT_EQ(ended_within(quick.pid, std::chrono::seconds(10)), "exit status 3");

  waiting.input = UniqueFd();
  EXPECT_EQ(ended_within(waiting.pid, std::chrono::seconds(10)), "exit status 1");
}

TEST(ChildProcess, EndChildSaysHowItEnded) {
  QV_SKIP_ON_WINDOWS("shell scripts as children");
  auto deadline = Clock::now() + std::chrono::seconds(30);
  Child stubborn = start_shell("trap '' TERM; echo ready >&3; while :; do sleep 1; done");
  ASSERT_EQ(read_line(stubborn.replies.get(), 64, deadline), "ready");
  EXPECT_EQ(end_child(stubborn.pid, std::chrono::milliseconds(200)), "killed by signal 9 (Killed)");

  Child polite = start_shell("exec sleep 30");
  EXPECT_EQ(end_child(polite.pid, std::chrono::seconds(10)), "killed by signal 15 (Terminated)");

  // Already ended (its pipe closed): collected and described, not signalled again.
  Child done = start_shell("exit 7");
  EXPECT_FALSE(read_line(done.replies.get(), 64, deadline));
  EXPECT_EQ(end_child(done.pid, std::chrono::seconds(10)), "exit status 7");
}

TEST(ChildProcess, ChosenEnvironmentAndCapturedOutputReachTheirPlaces) {
  QV_SKIP_ON_WINDOWS("shell scripts as children");
  Environment environment{{"QV_CHILD_SETTING", "kept"}, {"PATH", get_env("PATH").value_or("")}};
  Child child =
      start_shell(R"(echo "setting=$QV_CHILD_SETTING home=$HOME" >&2; echo out; echo reply >&3)",
                  {.output_fd = 3, .capture_errors = true, .environment = &environment});
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string pending;
  EXPECT_EQ(read_line(child.errors.get(), 4096, deadline, pending), "setting=kept home=");
  EXPECT_EQ(read_line(child.errors.get(), 4096, deadline, pending), "out");
  EXPECT_EQ(read_line(child.replies.get(), 4096, deadline), "reply");
  EXPECT_EQ(ended_within(child.pid, std::chrono::seconds(10)), "exit status 0");
}

TEST(ChildProcess, ReadLineKeepsWhatFollowsTheLine) {
  QV_SKIP_ON_WINDOWS("shell scripts as children");
  Child child = start_shell(R"(printf 'one\ntwo\nthree' >&3)");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string pending;
  EXPECT_EQ(read_line(child.replies.get(), 4096, deadline, pending), "one");
  EXPECT_EQ(read_line(child.replies.get(), 4096, deadline, pending), "two");
  auto last = read_line(child.replies.get(), 4096, deadline, pending);
  EXPECT_FALSE(last);  // no line feed before the end
  end_child(child.pid, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qv::opcua::os
