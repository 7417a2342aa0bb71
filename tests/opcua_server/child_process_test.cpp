// The owner's children as the OS layer starts, watches and ends them: each is
// collected by its own id only, so no other child's end is lost and no id that
// may have been reused is ever signalled; the environment chosen for a child
// is all it gets, and what it writes reaches the pipes it was given.

#include <gtest/gtest.h>

#include <thread>

#include "platform/env.h"
#include "platform/os.h"
#include "support/test_support.h"

namespace qv::opcua::os {
namespace {

Child start_child(const std::vector<std::string>& actions,
                  const SpawnOptions& options = {.output_fd = 3}) {
  std::vector<std::string> argv{QV_OPCUA_TEST_CHILD};
  argv.insert(argv.end(), actions.begin(), actions.end());
  auto child = spawn_with_pipes(argv, options);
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

// A line of the child's standard streams, which Windows writes with CR LF.
std::string stream_line(const std::expected<std::string, std::string>& line) {
  std::string text = line.value_or("(" + (line ? std::string() : line.error()) + ")");
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Until the child has closed its end of the reply pipe, normally by ending.
void wait_for_pipe_end(const Child& child) {
  EXPECT_FALSE(read_line(child.replies.get(), 64, Clock::now() + std::chrono::seconds(30)));
}

TEST(ChildProcess, EachChildIsCollectedByItsOwnIdOnly) {
  Child quick = start_child({"exit", "3"});
  Child waiting = start_child({"wait-input", "exit", "1"});
  wait_for_pipe_end(quick);
  // Asking about one child leaves the other, ended one to be asked about.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(child_ended(waiting.pid), std::nullopt);
  EXPECT_EQ(ended_within(quick.pid, std::chrono::seconds(10)), "exit status 3");

  waiting.input = UniqueFd();
  EXPECT_EQ(ended_within(waiting.pid, std::chrono::seconds(10)), "exit status 1");
}

TEST(ChildProcess, EndChildSaysHowItEnded) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  Child stubborn = start_child({"ignore-term", "reply", "ready\\n", "sleep"});
  ASSERT_EQ(read_line(stubborn.replies.get(), 64, deadline), "ready");
  Child polite = start_child({"sleep"});
#if defined(_WIN32)
  // No signal to ask with: whatever has not ended within the grace is terminated.
  EXPECT_EQ(end_child(stubborn.pid, std::chrono::milliseconds(200)), "exit status 1");
  EXPECT_EQ(end_child(polite.pid, std::chrono::milliseconds(200)), "exit status 1");
#else
  EXPECT_EQ(end_child(stubborn.pid, std::chrono::milliseconds(200)), "killed by signal 9 (Killed)");
  EXPECT_EQ(end_child(polite.pid, std::chrono::seconds(10)), "killed by signal 15 (Terminated)");
#endif

  // Already ended: collected and described, not signalled again.
  Child done = start_child({"exit", "7"});
  wait_for_pipe_end(done);
  EXPECT_EQ(end_child(done.pid, std::chrono::seconds(10)), "exit status 7");
}

TEST(ChildProcess, ChosenEnvironmentAndCapturedOutputReachTheirPlaces) {
  Environment environment{{"QV_CHILD_SETTING", "kept"}};
  // What Windows programs need to start at all.
  for (const char* name : {"SystemRoot", "PATH"}) {
    if (auto value = get_env(name)) environment.emplace_back(name, *value);
  }
  ::qv::platform::set_env("QV_CHILD_SECRET", "not for children");
  Child child = start_child({"say-env", "QV_CHILD_SETTING", "say-env", "QV_CHILD_SECRET", "print",
                             "out", "reply", "reply\\n"},
                            {.output_fd = 3, .capture_errors = true, .environment = &environment});
  ::qv::platform::set_env("QV_CHILD_SECRET", std::nullopt);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string pending;
  EXPECT_EQ(stream_line(read_line(child.errors.get(), 4096, deadline, pending)),
            "QV_CHILD_SETTING=kept");
  EXPECT_EQ(stream_line(read_line(child.errors.get(), 4096, deadline, pending)),
            "QV_CHILD_SECRET unset");
  EXPECT_EQ(stream_line(read_line(child.errors.get(), 4096, deadline, pending)), "out");
  EXPECT_EQ(read_line(child.replies.get(), 4096, deadline), "reply");
  EXPECT_EQ(ended_within(child.pid, std::chrono::seconds(10)), "exit status 0");
}

TEST(ChildProcess, ReadLineKeepsWhatFollowsTheLine) {
  // One write, so the lines arrive together.
  Child child = start_child({"reply", "one\\ntwo\\nthree"});
  auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string pending;
  EXPECT_EQ(read_line(child.replies.get(), 4096, deadline, pending), "one");
  EXPECT_EQ(read_line(child.replies.get(), 4096, deadline, pending), "two");
  EXPECT_FALSE(read_line(child.replies.get(), 4096, deadline, pending));  // no line feed: no line
  EXPECT_EQ(pending, "three");
  EXPECT_EQ(ended_within(child.pid, std::chrono::seconds(10)), "exit status 0");
}

TEST(ChildProcess, StartsAndEndingsThatCannotBeAreRefusedWithTheReason) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int output_fd;
    std::string error_start;
  };
  const Case cases[] = {
      {"no program", {}, 3, "no program to start"},
      {"reply descriptor 0",
       {QV_OPCUA_TEST_CHILD, "exit", "0"},
       0,
       "the reply descriptor must be above 0"},
      {"missing program", {"qv-no-such-program"}, 3, "cannot start 'qv-no-such-program': "},
  };
  for (const Case& c : cases) {
    auto child = spawn_with_pipes(c.argv, {.output_fd = c.output_fd});
    ASSERT_FALSE(child) << c.what;
    EXPECT_TRUE(child.error().starts_with(c.error_start)) << c.what << ": " << child.error();
  }
  // Only children started here are ever waited for or signalled.
  EXPECT_EQ(end_child(-1, std::chrono::milliseconds(0)), "not started");
  EXPECT_EQ(end_child(current_pid(), std::chrono::milliseconds(0)), "not a child of this process");
  EXPECT_EQ(child_ended(current_pid()), "not a child of this process");
}

}  // namespace
}  // namespace qv::opcua::os
