// The contract of the platform layer, the same on every operating system.

#include "platform/child.h"
#include "platform/env.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/os.h"
#include "support/test_support.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks environment variables, locks, file records, libraries, threads, stop requests and child
// processes through behaviour shared by Windows and POSIX. Most process tests start this same
// executable again with a role in the environment; a static initializer sees the role, plays it
// and exits before googletest runs, and the parent compares the exit code and output with what
// that role produces. Tests that change this process's own environment remove the variable before
// they end, because later tests in the process and the children they start would see it.
const char* const kChildRole = "QV_PLATFORM_TEST_CHILD";
// The variable whose value the "report" role prints, so a parent can see which environment its
// child got.
const char* const kChildValue = "QV_PLATFORM_TEST_VALUE";
// 1,048,576 bytes, well above the 64 KiB a Linux pipe holds by default.
constexpr std::size_t kBigStream = 1 << 20;

// The flush is needed because the roles end with std::_Exit, which need not write out buffered
// output.
void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Started again by the process tests below, this program plays the child
// before any test runs: it needs no helper program that may not exist on
// every system, and proves that executable_path() names a runnable program.
bool act_as_child_if_asked() {
  std::optional<std::string> role = get_env(kChildRole);
  // Without a role this is the ordinary test run, and startup goes on to main.
  if (!role) return false;
  if (*role == "report") {
    // The marker tells a removed variable from one that is set but empty.
    write_all(stdout, "out:" + get_env(kChildValue).value_or("<unset>"));
    write_all(stderr, "err:line");
    std::_Exit(3);
  }
  if (*role == "big") {
    // More than a pipe holds on either stream: both must be drained at once.
    write_all(stderr, std::string(kBigStream, 'e'));
    // Standard error was filled first, so a parent that read standard output to its end before
    // touching the other pipe would wait forever: this line is not reached until the first
    // megabyte is drained.
    write_all(stdout, std::string(kBigStream, 'o'));
    std::_Exit(0);
  }
  if (*role == "cwd") {
    write_all(stdout, fs::current_path().string());
    std::_Exit(0);
  }
  if (*role == "read") {
    // Reads its input to the end: it ends only when the input ends.
    std::string input;
    // `c` is an int so that EOF stays distinct from the byte 0xFF.
    for (int c; (c = std::fgetc(stdin)) != EOF;) input.push_back(static_cast<char>(c));
    // The prefix shows that the child reached the end of its input even when that input was empty.
    write_all(stdout, "read:" + input);
    std::_Exit(0);
  }
  if (*role == "sleep") {
    // Far longer than the parents wait, so the child is still running when they time out or end
    // it.
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
  if (*role == "defer") {
    // The process is to end while a deferral is alive: it ends only once the
    // guarded work has written its line.
    std::atomic<bool> holding{false};
    std::thread work([&] {
      const ExitDeferral deferral;
      // Set only after the deferral exists, so the main thread cannot call end_process() too
      // early.
      holding = true;
      // Leaves a gap in which an end_process() that did not wait would exit with nothing written.
      std::this_thread::sleep_for(300ms);
      write_all(stdout, "work done");
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    // This call must not return: leaving the block would destroy a thread that is still joinable,
    // which terminates the program.
    end_process(5);
  }
  // An unknown role ends here with a code no test expects; going on would run the whole test suite
  // inside the child.
  std::_Exit(99);
}

// Initializing this constant is what runs the role before main. In the parent it is simply false.
[[maybe_unused]] const bool kActedAsChild = act_as_child_if_asked();

std::string self() { return executable_path().value_or(""); }

TEST(Environment, SetReadBackRemove) {
  const std::string name = "QV_PLATFORM_TEST_VARIABLE";
  // Removed first, so a value inherited from the calling shell cannot affect the test.
  ASSERT_TRUE(set_env(name, std::nullopt));
  EXPECT_EQ(get_env(name), std::nullopt);

  // The second value contains an equals sign: only the first one in an entry separates name from
  // value.
  const struct { const char* value; } values[] = {{"value"}, {"a=b;c"}, {"with space"}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.value);
    ASSERT_TRUE(set_env(name, std::string(v.value)));
    EXPECT_EQ(get_env(name), std::string(v.value));
  }

  ASSERT_TRUE(set_env(name, std::nullopt));
  EXPECT_EQ(get_env(name), std::nullopt);
}

// The OPC UA program's variable reads and its listing for a child go through
// the same lock and the same variables as the engine's writes.
TEST(Environment, OpcuaReadsAndListingSeeTheWrites) {
  const std::string name = "QV_PLATFORM_TEST_LISTED";
  // Looks the name up in the full listing, so that the listing is checked apart from the
  // single-variable read.
  const auto listed = [&]() -> std::optional<std::string> {
    for (const auto& [key, value] : opcua::os::environment()) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  // An empty value must come back as set and empty, not as absent; only the last case removes the
  // variable.
  const struct {
    std::optional<std::string> value;
  } cases[] = {{"value"}, {""}, {"a=b"}, {std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<removed>"));
    ASSERT_TRUE(set_env(name, c.value));
    EXPECT_EQ(opcua::os::get_env(name.c_str()), c.value);
    EXPECT_EQ(listed(), c.value);
  }
}

// The store and the OPC UA owner take their locks with one call, so each sees
// the other's lock on the same file.
TEST(LockFile, OneCallForTheStoreAndTheOwner) {
  test::ScratchDir dir;
  const std::string path = dir.file("held.lock");
  auto owner = opcua::os::try_lock_file(path);
  ASSERT_TRUE(owner && *owner) << (owner ? "" : owner.error());
  auto store = tessary::try_lock_file(path);
  // Two levels of result: the outer one fails on an error, while an empty inner one means that
  // somebody else holds the lock. A held lock is therefore a success without a value.
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(store->has_value()) << "the store took a lock the owner holds";
  // The first lock lives until the end of the test, so a second attempt is refused even within one
  // process.
  auto second = opcua::os::try_lock_file(path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value()) << "a second owner took the lock";
}

// The store's file records own their handles: a record that goes away lets
// its file go, a moved one only once, and one closed already closes nothing
// more (not a handle the system has since given to another file).
TEST(FileRecords, LetTheirFilesGoOnceWhenTheyGoAway) {
  test::ScratchDir dir;
  const std::string lock_path = dir.file("held.lock");
  {
    auto lock = tessary::try_lock_file(lock_path);
    ASSERT_TRUE(lock && *lock) << (lock ? "" : lock.error());
    // Both `lock` and `moved` go away at the end of this block, but only `moved` still owns the
    // handle.
    const tessary::FileLock moved = std::move(**lock);
    auto again = tessary::try_lock_file(lock_path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->has_value()) << "moving the lock released it";
  }
  auto after = tessary::try_lock_file(lock_path);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->has_value()) << "a lock that went away is still held";

  const std::string written = dir.file("written");
  {
    auto file = tessary::create_new_file(written);
    ASSERT_TRUE(file) << file.error();
    const std::string text = "kept";
    ASSERT_TRUE(tessary::write_all(
        *file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    // True while `file` is open in this block; the same question after the block must give false.
    EXPECT_TRUE(tessary::is_owned_by_a_writer(written));
  }
  EXPECT_FALSE(tessary::is_owned_by_a_writer(written)) << "a file that went away is still open";

  std::optional<tessary::OutputFile> closed;
  {
    auto file = tessary::create_new_file(dir.file("closed"));
    ASSERT_TRUE(file) << file.error();
    // The handle moves out of the block, so the emptied `file` must not close it on the way out.
    closed = std::move(*file);
  }
  EXPECT_TRUE(tessary::close_file(*closed).has_value());
  EXPECT_TRUE(tessary::close_file(*closed).has_value()) << "a second close failed";
  // Opened right after the close because POSIX hands out the lowest free descriptor, so this file
  // probably gets the number just released. If resetting `closed` closed that number again, the
  // read below would fail.
  auto input = tessary::open_for_reading(written);
  ASSERT_TRUE(input) << input.error();
  closed.reset();
  auto bytes = tessary::read_at(*input, 0, 4);
  ASSERT_TRUE(bytes) << bytes.error() << " (a closed record closed another file's handle)";
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "kept");
}

TEST(ExecutablePath, NamesTheRunningTestProgram) {
  std::optional<std::string> path = executable_path();
  ASSERT_TRUE(path.has_value());
  fs::path program(*path);
  EXPECT_TRUE(program.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(program));
  // stem() drops the extension, so the check also fits a program ending in .exe. Renaming the test
  // program means changing this name.
  EXPECT_EQ(program.stem().string(), "qv_platform_tests");
}

TEST(PluginLibrarySuffix, MatchesThePlatform) {
#if defined(_WIN32)
  EXPECT_STREQ(plugin_library_suffix(), ".dll");
#else
  EXPECT_STREQ(plugin_library_suffix(), ".so");
#endif
}

TEST(Library, OpenFindClose) {
  const fs::path plugin =
      fs::path(QV_TEST_PLUGIN_DIR) / (std::string("plug_basic") + plugin_library_suffix());
  auto library = open_library(plugin.string());
  ASSERT_TRUE(library.has_value()) << library.error();
  EXPECT_NE(library->handle, nullptr);
  EXPECT_NE(find_symbol(*library, "qv_list_steps"), nullptr);
  EXPECT_NE(find_symbol(*library, "qv_resolve_step"), nullptr);
  EXPECT_EQ(find_symbol(*library, "qv_no_such_symbol"), nullptr);
  close_library(*library);

  // A Library without a handle must find nothing. Passed on to dlsym, a null handle can mean a
  // search of the whole process on some systems.
  EXPECT_EQ(find_symbol(Library{}, "qv_list_steps"), nullptr);
}

TEST(Library, OpenFailureGivesTheLoadersReason) {
  test::ScratchDir scratch;
  const std::string not_a_library =
      scratch.write(std::string("text") + plugin_library_suffix(), "text");
  // Two different failures: a file that is not there, and one that exists with the right suffix
  // but holds plain text.
  for (const std::string& path : {scratch.file("missing.bin"), not_a_library}) {
    SCOPED_TRACE(path);
    auto library = open_library(path);
    ASSERT_FALSE(library.has_value());
    // The wording comes from the system's loader, so only its presence is checked.
    EXPECT_FALSE(library.error().empty());
  }
}

TEST(RunProcess, ExitCodeStreamsAndEnvironment) {
  const std::string name = kChildValue;
  ASSERT_TRUE(set_env(name, std::string("parent")));
  const struct {
    const char* label;
    // An empty optional removes the variable in the child, which then prints the <unset> marker.
    std::optional<std::string> change;
    const char* out;
  } cases[] = {
      {"inherited", std::string("parent"), "out:parent"},
      {"set", std::string("child"), "out:child"},
      {"removed", std::nullopt, "out:<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = run_process({self()}, {{kChildRole, "report"}, {name, c.change}}, 60s);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, "err:line");
  }
  // The changes were the child's only.
  EXPECT_EQ(get_env(name), std::string("parent"));
  // A role left in this process would reach every child started later.
  EXPECT_EQ(get_env(kChildRole), std::nullopt);
  set_env(name, std::nullopt);
}

// Changes apply in list order, so a later entry for the same name replaces an earlier one.
TEST(RunProcess, LastChangeToANameWins) {
  auto run = run_process(
      {self()}, {{kChildRole, "report"}, {kChildValue, "first"}, {kChildValue, "second"}}, 60s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "out:second");
}

TEST(RunProcess, CapturesLargeOutputOnBothStreams) {
  auto run = run_process({self()}, {{kChildRole, "big"}}, 60s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, std::string(kBigStream, 'o'));
  EXPECT_EQ(run->err, std::string(kBigStream, 'e'));
}

TEST(RunProcess, ZeroTimeoutWaitsForTheEnd) {
  // Zero means no time limit, not a limit that has already passed: the child still gets to exit
  // with 3.
  auto run = run_process({self()}, {{kChildRole, "report"}}, 0ms);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 3);
}

TEST(RunProcess, TimeoutKillsTheChild) {
  // The child would sleep for 60 s, so the 200 ms limit decides. A killed child has no exit code
  // of its own, and -1 stands in for it.
  auto run = run_process({self()}, {{kChildRole, "sleep"}}, 200ms);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, -1);
}

TEST(EndProcess, WaitsForTheWorkThatDefersIt) {
  auto run = run_process({self()}, {{kChildRole, "defer"}}, 60s);
  ASSERT_TRUE(run.has_value()) << run.error();
  // The 5 comes from end_process() on the child's main thread and the text from its worker, so
  // seeing both proves that the exit waited.
  EXPECT_EQ(run->exit_code, 5);
  EXPECT_EQ(run->out, "work done");
}

TEST(StopRequest, WaitWithoutARequestTakesItsTime) {
  // Relies on no earlier test in this process having requested a stop, since the flag is shared by
  // the whole process.
  EXPECT_FALSE(stop_request_flag().load());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_stop(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // A negative wait is accepted and reports no request.
  EXPECT_FALSE(wait_for_stop(-5ms));
}

// Uses about `depth` KiB of stack, a page at a time, so a stack too small
// for what threads usually get would fault.
int deep(int depth) {
  // volatile forces the accesses to the array, so the compiler cannot drop it from the frame.
  volatile char page[1024];
  page[0] = static_cast<char>(depth);
  // Using page[0] after the inner call keeps each frame alive until that call returns. The two
  // terms cancel, so deep(512) gives the innermost value, 0, after using about 512 KiB.
  return depth == 0 ? page[0] : deep(depth - 1) + page[0] - page[0];
}

TEST(Thread, RunsOnAKeptStackThatTheNextThreadReuses) {
  ThreadStack stack;
  std::atomic<int> result{-1};
  // The lambda captures nothing, so it can serve as a plain function pointer; the result travels
  // through the void pointer.
  auto run = [](void* out) { static_cast<std::atomic<int>*>(out)->store(deep(512)); };
  // The first round starts with an empty ThreadStack, the second with what the first left in it.
  for (int round = 0; round < 2; ++round) {
    // Reset each round, so a 0 left by the first cannot pass for the second thread's result.
    result = -1;
    std::expected<ThreadHandle, std::error_code> thread = start_thread(stack, run, &result);
    ASSERT_TRUE(thread) << thread.error().message();
    // Joining comes before reading the result and before the next round uses the same stack.
    join_thread(*thread);
    EXPECT_EQ(result.load(), 0);
  }
  ThreadStack moved = std::move(stack);  // the reservation goes with the move
  // The emptied source keeps no pointer, so the stack has one owner.
  EXPECT_EQ(stack.memory, nullptr);
}

// The one starter under run_process and the OPC UA program's children.
system::ChildStart child_start(const char* role) {
  system::ChildStart start;
  start.argv = {self()};
  start.env_changes = {{kChildRole, role}};
  return start;
}

system::ChildExit collected(const system::StartedChild& child) {
  // The negative timeout waits until the child ends, unlike the 0ms poll used further down.
  auto exit = system::collect_child(child, -1ms);
  EXPECT_TRUE(exit.has_value());
  // Falls back to a default record after a failed check, since reading an empty optional would be
  // undefined.
  return exit.value_or(system::ChildExit{});
}

TEST(ChildStart, StreamsGoWhereTheStartSays) {
  const test::ScratchDir scratch;
  const fs::path dir = scratch.path();
  const fs::path log = dir / "child.log";
  test::write_file(log, "before\n");
  using Kind = system::ChildStream::Kind;
  // Both output streams appended to one file: the earlier text stays, both lines follow.
  system::ChildStart start = child_start("report");
  start.input.kind = Kind::kNull;
  start.output = {Kind::kAppendFile, system::kNoHandle, log.string()};
  // Both streams name the same file. As each write is appended, neither stream overwrites the
  // other; their relative order is not checked.
  start.error = start.output;
  start.close_others = true;
  auto child = system::start_child(start);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  system::ChildExit exit = collected(*child);
  EXPECT_EQ(exit.how, system::ChildExit::How::kExited);
  EXPECT_EQ(exit.code, 3);
  const std::string text = test::read_file(log.string());
  // "before" and its newline are 7 characters, so this shows the file was not truncated.
  EXPECT_EQ(text.substr(0, 7), "before\n");
  EXPECT_NE(text.find("out:<unset>"), std::string::npos) << text;
  EXPECT_NE(text.find("err:line"), std::string::npos) << text;

  // Input from the null device ends at once; the working directory is the one named.
  const struct {
    const char* role;
    std::string directory;
    std::string out;
  } cases[] = {
      {"read", "", "read:"},
      {"cwd", dir.string(), fs::canonical(dir).string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    const fs::path out = dir / (std::string(c.role) + ".out");
    system::ChildStart run = child_start(c.role);
    // With no input the "read" child sees the end at once and prints only its prefix; an inherited
    // terminal could keep it waiting.
    run.input.kind = Kind::kNull;
    run.output = {Kind::kAppendFile, system::kNoHandle, out.string()};
    run.directory = c.directory;
    auto started = system::start_child(run);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_EQ(collected(*started).code, 0);
    std::string got = test::read_file(out.string());
    // Both sides are made canonical, because a temporary directory may be reached through a
    // symbolic link while the child reports the resolved path.
    if (!c.directory.empty()) got = fs::canonical(got).string();
    EXPECT_EQ(got, c.out);
  }
}

TEST(ChildStart, AGivenEnvironmentIsAllTheChildGets) {
  // Gives this process a value, so that inheriting the environment and replacing it produce
  // different output.
  ASSERT_TRUE(set_env(kChildValue, std::string("parent")));
  const test::ScratchDir scratch;
  const fs::path dir = scratch.path();
  const struct {
    const char* label;
    bool whole;
    std::string out;
  } cases[] = {
      {"this process's", false, "out:parent"},
      {"given whole", true, "out:<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path out = dir / (c.whole ? "whole.out" : "inherited.out");
    system::ChildStart start = child_start("report");
    // Declared beside `start` because only its address is stored there, so it must live until
    // start_child() has run. It names the role alone, which is why the child finds no value.
    system::ChildEnvironment whole{{kChildRole, "report"}};
    if (c.whole) start.environment = &whole;
    start.error.kind = system::ChildStream::Kind::kNull;
    start.output = {system::ChildStream::Kind::kAppendFile, system::kNoHandle, out.string()};
    auto child = system::start_child(start);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    EXPECT_EQ(collected(*child).code, 3);
    EXPECT_EQ(test::read_file(out.string()), c.out);
  }
  set_env(kChildValue, std::nullopt);
}

TEST(ChildStart, ARunningChildIsSeenRunningUntilEnded) {
  system::ChildStart start = child_start("sleep");
  start.input.kind = system::ChildStream::Kind::kNull;
  auto child = system::start_child(start);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  // An empty result means the child is still running. It is not an error, and the child can be
  // collected later.
  EXPECT_EQ(system::collect_child(*child, 0ms), std::nullopt);
  EXPECT_EQ(system::collect_child(*child, 50ms), std::nullopt);
  // Ends the child early, so the wait that follows does not last the full 60 s.
  system::signal_child(*child, false);
  system::ChildExit exit = collected(*child);
  // Killed: by a signal on POSIX, terminated with status 1 on Windows.
  EXPECT_TRUE(exit.how == system::ChildExit::How::kSignalled ||
              (exit.how == system::ChildExit::How::kExited && exit.code == 1));
}

TEST(ChildStart, RefusedStartsSayWhy) {
  const test::ScratchDir scratch;
  const fs::path dir = scratch.path();
  // Three reasons to refuse: a program that does not exist, an output file in a directory that
  // does not exist, and no program at all. The second names a runnable program, so its failure can
  // only come from the stream.
  system::ChildStart missing;
  missing.argv = {(dir / "no-such-program").string()};
  system::ChildStart unopenable = child_start("report");
  unopenable.output = {system::ChildStream::Kind::kAppendFile, system::kNoHandle,
                       (dir / "no-such-dir" / "log").string()};
  system::ChildStart nothing;
  for (const system::ChildStart* start : {&missing, &unopenable, &nothing}) {
    auto child = system::start_child(*start);
    ASSERT_FALSE(child.has_value());
    EXPECT_FALSE(child.error().text.empty());
  }
}

TEST(RunProcess, NothingToRun) {
  // An empty command must come back as an error with a text, not as a run that produced nothing.
  auto run = run_process({}, {}, 1s);
  ASSERT_FALSE(run.has_value());
  EXPECT_FALSE(run.error().empty());
}

}  // namespace
}  // namespace qv::platform
