// The resident owner as the front end meets it: reuse, restart, stop, idle end,
// start-up races, stopped and killed processes, limits and environment it was
// started with, reconnection, and who may talk to it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "opcua_server/opcua_support.h"
#include "opcua_server/protocol.h"
#include "platform/process.h"

namespace qv::test::opcua {
namespace {

namespace fs = std::filesystem;
const std::string kStatusNode = R"({"s":"ns=1;s=Status"})";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A node program that cannot start: says why and fails.
std::string write_failing_node(const ScratchDir& dir) {
  // The text on standard error and the exit status 3 both come back in the messages the tests
  // expect, so a change here must be made there as well.
  std::string path =
      dir.write("fake-node", "#!/bin/sh\necho 'fake node: cannot map the heap' >&2\nexit 3\n");
  // The owner starts this file as a program, so it needs the execute bit besides being readable.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Polls every 100 ms and returns as soon as the condition holds. The limit is checked only between
// calls, so a slow condition can overrun it.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the deadline, so that a condition met during the final sleep still counts.
  return done();
}

class OwnerLifecycle : public DemoServerSuite {
 protected:
  ProgramRun read_status(const std::vector<platform::EnvChange>& env = {}) {
    return home_.read(server_->endpoint(), kStatusNode, {"--timeout", "5"}, env);
  }

  OwnerHome home_;
};

TEST_F(OwnerLifecycle, SecondReadReusesTheOwnerAndAKilledOwnerIsReplaced) {
  ASSERT_EQ(read_status().exit_code, 0);
  int first = home_.owner_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(read_status().exit_code, 0);
  EXPECT_EQ(home_.owner_pid(), first);

  kill_process(first);
  // The socket file stays behind; the next owner must take its place.
  ProgramRun after = read_status();
  ASSERT_EQ(after.exit_code, 0) << after.err;
  int second = home_.owner_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

// The three commands are checked in order: status describes a running owner, stop ends it, and
// status then fails with exit code 1. A second stop succeeds because the wanted state is already
// reached.
TEST_F(OwnerLifecycle, StopEndsTheOwnerAndStatusThenReportsNone) {
  ASSERT_EQ(read_status().exit_code, 0);
  ProgramRun status = home_.run({"status"});
  ASSERT_EQ(status.exit_code, 0);
  // The read before this made the owner start its worker, so the worker pid must be a real one;
  // the encoding of a status reply without a worker is null.
  auto fields = nlohmann::json::parse(status.out);
  EXPECT_GT(fields["workerPid"].get<int>(), 0);
  EXPECT_EQ(fields["log"], home_.private_dir() + "/owner.log");

  EXPECT_EQ(home_.run({"stop"}).exit_code, 0);
  ProgramRun none = home_.run({"status"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(last_line(none.err), "qv-opcua-server: no owner is running");
  EXPECT_EQ(home_.run({"stop"}).exit_code, 0);  // stopping nothing is fine
  EXPECT_FALSE(fs::exists(home_.private_dir() + "/owner.sock"));
}

// A cleaner of /tmp deletes the owner's socket file while the owner runs: the
// owner, which still holds the lock no other owner can take, listens on a new
// one, and the next read is served by it instead of failing for minutes.
TEST_F(OwnerLifecycle, DeletedSocketIsMadeAgain) {
  ASSERT_EQ(read_status().exit_code, 0);
  const int owner = home_.owner_pid();
  ASSERT_GT(owner, 0);
  const std::string socket = home_.private_dir() + "/owner.sock";
  ASSERT_TRUE(fs::remove(socket));
  ProgramRun after = read_status();
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(home_.owner_pid(), owner);
  EXPECT_NE(home_.log().find("socket file removed, listening on a new one"), std::string::npos)
      << home_.log();
}

TEST_F(OwnerLifecycle, IdleOwnerEndsByItself) {
  // The variable reaches the owner through the read that starts it, so it has to be given on this
  // first read.
  ASSERT_EQ(read_status({{"QV_OPCUA_OWNER_IDLE_SECONDS", "1"}}).exit_code, 0);
  // Polling status would count as activity; the socket file goes when the owner ends.
  std::string socket = home_.private_dir() + "/owner.sock";
  // The owner should leave about 1 s after the read; the 20 s only allow for a slow machine.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(socket); }, std::chrono::seconds(20)));
  EXPECT_NE(read_file(home_.private_dir() + "/owner.log").find("idle, ending"), std::string::npos);
}

// A stopped owner or worker costs a read its own timeout and a small margin,
// not the start-up allowance; a stopped worker is ended and replaced.
struct StoppedCase {
  const char* name;
  // True stops the owner, false stops its worker.
  bool owner;
  // The beginning of the last line on standard error; the owner's message goes on with a path that
  // differs per run.
  const char* reason;
};

const StoppedCase kStoppedCases[] = {
    {"owner", true, "qv-opcua-server: no reply from the session owner within 3 s; see "},
    {"worker", false,
     "qv-opcua-server: the session worker did not answer within 2.5 s and was ended; the next read "
     "starts a new one"},
};

TEST_F(OwnerLifecycle, StoppedOwnerOrWorkerEndsTheReadAfterItsTimeout) {
  QV_SKIP_ON_WINDOWS("stopping a process");
  for (const StoppedCase& c : kStoppedCases) {
    SCOPED_TRACE(c.name);
    // A home per case, so that the second case starts with a new owner and worker, untouched by
    // the first.
    OwnerHome home;
    // This read must succeed first: it starts both processes, so that their pids are known and the
    // timed read below does not include a start.
    ASSERT_EQ(home.read(server_->endpoint(), kStatusNode, {"--timeout", "5"}).exit_code, 0);
    int owner = home.owner_pid();
    int worker = home.worker_pid();
    ASSERT_GT(owner, 0);
    ASSERT_GT(worker, 0);
    pause_process(c.owner ? owner : worker);
    auto start = std::chrono::steady_clock::now();
    ProgramRun run = home.read(server_->endpoint(), kStatusNode, {"--timeout", "2"});
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The owner ends a stopped worker itself; a stopped owner is let go on.
    if (c.owner) resume_process(owner);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(last_line(run.err).starts_with(c.reason)) << run.err;
    // A hang guard, not a speed check: the start-up allowance alone is 30 s.
    EXPECT_LT(elapsed, std::chrono::seconds(25));

    ProgramRun after = home.read(server_->endpoint(), kStatusNode, {"--timeout", "5"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    // The owner survives both cases. Being slow to answer is no reason to replace it, and a
    // stopped worker is replaced underneath it.
    EXPECT_EQ(home.owner_pid(), owner);
    if (!c.owner) {
      EXPECT_NE(home.worker_pid(), worker);
    }
  }
}

TEST_F(OwnerLifecycle, KilledWorkerIsLoggedWithItsEndAndReplaced) {
  ASSERT_EQ(read_status().exit_code, 0);
  int owner = home_.owner_pid();
  int worker = home_.worker_pid();
  ASSERT_GT(worker, 0);
  kill_process(worker);
  // How it ended comes from waiting for that very child.
#if defined(_WIN32)
  const std::string ended = "session worker " + std::to_string(worker) + " exit status 1";
#else
  const std::string ended = "session worker " + std::to_string(worker) + " killed by signal 9";
#endif
  EXPECT_TRUE(wait_until([&] { return home_.log().find(ended) != std::string::npos; },
                         std::chrono::seconds(20)))
      << home_.log();
  ProgramRun after = read_status();
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(home_.owner_pid(), owner);
  EXPECT_NE(home_.worker_pid(), worker);
}

// The owner is run directly with a bad node program, then a read from a healthy environment meets
// it. That owner must answer in a way that makes the front end start another one, so the caller
// sees a normal result and not the first owner's trouble.
TEST_F(OwnerLifecycle, OwnerThatCannotStartItsWorkerIsReplacedByTheNextCaller) {
  QV_SKIP_ON_WINDOWS("a shell script as the node program");
  ScratchDir scripts;
  // An owner whose environment names a node program that fails, as one
  // started by a caller with another setup or lower limits would.
  ASSERT_EQ(home_.run({"status"}).exit_code, 1);  // makes the private directory
  ProgramRun bad_owner;
  // The owner command returns only when the owner ends, so it needs a thread of its own while the
  // read goes on here.
  std::thread owner([&] {
    bad_owner = home_.run({"owner", "--dir", home_.private_dir()},
                          {{"QV_OPCUA_NODE", write_failing_node(scripts)}});
  });
  std::string socket = home_.private_dir() + "/owner.sock";
  // The read must not start before the socket exists, or it would start an owner of its own and
  // the bad one would not be met.
  bool listening = wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(20));
  ProgramRun run = listening ? read_status() : ProgramRun{};
  // Joined before the first ASSERT that can return, since destroying a joinable thread ends the
  // whole test program. It also makes bad_owner ready to be read.
  owner.join();
  ASSERT_TRUE(listening);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["s"]["value"], "running");
  // The owner run here logs to its standard error; the fresh one to owner.log.
  EXPECT_EQ(bad_owner.exit_code, 0);
  EXPECT_NE(bad_owner.err.find("could not start (exit status 3): fake node: cannot map the heap"),
            std::string::npos)
      << bad_owner.err;
  EXPECT_NE(bad_owner.err.find("leaving for a fresh owner"), std::string::npos);
  // Exactly one start is in owner.log: the replacement. The bad owner's own line went to its
  // standard error.
  EXPECT_EQ(count_of(home_.log(), "owner: started"), 1u) << home_.log();
}

TEST_F(OwnerLifecycle, OwnerAndWorkerKeepNoSecretsOfTheirStarter) {
  QV_SKIP_ON_WINDOWS("reads another process's environment from /proc");
  // This read starts the owner, so these two variables are in the environment from which the owner
  // and then its worker descend.
  ASSERT_EQ(
      read_status({{"QV_OPCUA_PASSWORD", "s3cret-of-the-starter"}, {"QV_TEST_API_TOKEN", "t0ken"}})
          .exit_code,
      0);
  for (int pid : {home_.owner_pid(), home_.worker_pid()}) {
    SCOPED_TRACE(pid);
    std::vector<std::string> environment = process_environment(pid);
    // An empty list would let the checks below pass without having looked at anything.
    ASSERT_FALSE(environment.empty());
    bool has_path = false;
    for (const std::string& entry : environment) {
      // The password is searched for by value, which would catch it under another variable name
      // too; the token is searched for by its name.
      EXPECT_EQ(entry.find("s3cret-of-the-starter"), std::string::npos) << entry;
      EXPECT_FALSE(entry.starts_with("QV_TEST_API_TOKEN=")) << entry;
      has_path |= entry.starts_with("PATH=");
    }
    // Clearing the whole environment would also pass the checks above, so PATH must still be
    // there.
    EXPECT_TRUE(has_path);
  }
}

// With -S only the soft limit drops to 20 and the hard limit stays, which leaves the owner room to
// raise it again. The new value depends on the machine, so the expected text stops before it.
TEST_F(OwnerLifecycle, OwnerRaisesTheSoftLimitsItWasStartedWith) {
  QV_SKIP_ON_WINDOWS("resource limits");
  ProgramRun run =
      home_.run_in_shell("ulimit -S -n 20", {"read", "--compact", "--endpoint", server_->endpoint(),
                                             "--nodes", kStatusNode, "--timeout", "5"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(home_.log().find("raised the limit of open files from 20 to "), std::string::npos)
      << home_.log();
}

// Without -S or -H, ulimit sets the soft and the hard limit together, so 10 is final for the owner
// started from this shell. The read fails with the cause, and the next read, run without the
// limit, must get an owner that works.
TEST_F(OwnerLifecycle, OwnerHeldLowByItsStartersHardLimitSaysWhyAndIsNotKept) {
  QV_SKIP_ON_WINDOWS("resource limits");
  // Too few descriptors for the worker's pipes, and no way to raise them.
  ProgramRun low =
      home_.run_in_shell("ulimit -n 10", {"read", "--compact", "--endpoint", server_->endpoint(),
                                          "--nodes", kStatusNode, "--timeout", "5"});
  EXPECT_EQ(low.exit_code, 1);
  EXPECT_EQ(last_line(low.err),
            "qv-opcua-server: the session worker could not start: pipe: Too many open files");
  EXPECT_NE(home_.log().find("the limit of open files stays at 10: its hard limit is 10"),
            std::string::npos)
      << home_.log();
  // The next caller is not held to that owner's limits.
  ProgramRun healthy = read_status();
  ASSERT_EQ(healthy.exit_code, 0) << healthy.err;
}

// No demo server or Node is needed, because the worker fails before anything is connected; the
// endpoint is only there to complete the command.
TEST(OwnerWorkerStart, WorkerThatCannotStartIsReportedWithItsCause) {
  QV_SKIP_ON_WINDOWS("a shell script as the node program");
  ScratchDir scripts;
  OwnerHome home;
  ProgramRun run = home.read("opc.tcp://127.0.0.1:1/none", kStatusNode, {"--timeout", "5"},
                             {{"QV_OPCUA_NODE", write_failing_node(scripts)}});
  EXPECT_EQ(run.exit_code, 1);
  std::string reason = last_line(run.err);
  EXPECT_TRUE(
      reason.starts_with("qv-opcua-server: the session worker could not start (exit "
                         "status 3): fake node: cannot map the heap; see "))
      << run.err;
  // That owner left, the front end tried a fresh one once, which left too.
  std::string log = home.log();
  // Two starts and two departures show that the retry happens once and does not loop.
  EXPECT_EQ(count_of(log, "owner: started"), 2u) << log;
  EXPECT_EQ(count_of(log, "leaving for a fresh owner"), 2u) << log;
  // A pid of 0 means that no owner is running.
  EXPECT_EQ(home.owner_pid(), 0);
}

TEST_F(OwnerLifecycle, SimultaneousFirstReadsShareOneOwner) {
  constexpr int kReaders = 3;
  // Sized before the threads start, so that each writes to its own element and the vector does not
  // move under them.
  std::vector<ProgramRun> runs(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    readers.emplace_back([&, i] { runs[i] = read_status(); });
  }
  for (std::thread& reader : readers) reader.join();
  for (const ProgramRun& run : runs) EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string log = read_file(home_.private_dir() + "/owner.log");
  std::size_t starts = 0;
  for (auto at = log.find("owner: started"); at != std::string::npos;
       at = log.find("owner: started", at + 1)) {
    ++starts;
  }
  // All reads succeed through one owner: those that lose the race to start it must use the
  // winner's.
  EXPECT_EQ(starts, 1u) << log;
}

// File permissions would normally stop another user before the owner is asked. They are opened on
// purpose, so that a refusal can only come from the owner looking at who connected.
TEST_F(OwnerLifecycle, PeerOfAnotherUserIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  ProgramRun first = read_status();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string dir = home_.private_dir();
  std::string socket = dir + "/owner.sock";
  // Open the way for the other user so that only the owner's own check stands.
  fs::permissions(home_.runtime_dir(), fs::perms::all);
  // Others get only the right to pass through the directory, which is enough to reach a socket
  // whose name they know.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(socket, fs::perms::all);
  std::string reply = request_as_user(socket, 65534, qv::opcua::encode_op_request("status"));
  // Restored at once, since a private directory that lets others in is refused by the program
  // itself.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_NE(reply.find("refused"), std::string::npos) << reply;
  // The refused peer must not learn the status it asked for, such as the owner's pid, along with
  // the refusal.
  EXPECT_EQ(reply.find("\"pid\""), std::string::npos) << reply;
  EXPECT_NE(read_file(dir + "/owner.log").find("refused a peer of user id 65534"),
            std::string::npos);
  // Its own user is still served.
  EXPECT_EQ(request_as_user(socket, 0, qv::opcua::encode_op_request("status")).find("refused"),
            std::string::npos);
}

TEST(OwnerSessions, ReconnectsAfterTheServerComesBack) {
  QV_SKIP_WITHOUT_NODE();
  std::unique_ptr<DemoServer> server = std::make_unique<DemoServer>();
  std::string endpoint = server->endpoint();
  std::string port = endpoint.substr(endpoint.rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  OwnerHome home;
  ASSERT_EQ(home.read(endpoint, kStatusNode, {"--timeout", "5"}).exit_code, 0);
  // The old server has to be gone before the new one starts, both to break the session and to free
  // its port.
  server.reset();
  ProgramRun down = home.read(endpoint, kStatusNode, {"--timeout", "2"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(last_line(down.err).find(endpoint), std::string::npos) << down.err;
  // The same port gives the same endpoint, so the owner's earlier session is for the very address
  // that is read again.
  server = std::make_unique<DemoServer>(std::vector<std::string>{"--port", port});
  ProgramRun back = home.read(endpoint, kStatusNode, {"--timeout", "5"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(nlohmann::json::parse(back.out)["s"]["value"], "running");
}

// The private directory is checked before anything is started or connected.
struct DirCase {
  const char* name;
  // Puts something unacceptable at the path of the private directory before the program first
  // runs.
  std::function<void(const fs::path& runtime, const fs::path& dir)> prepare;
  const char* reason;
  // Set where preparing the case needs to change a file's owner, which an ordinary user may not
  // do.
  bool needs_root;
};

const DirCase kDirCases[] = {
    {"plain file", [](const fs::path&, const fs::path& dir) { write_file(dir, "not a directory"); },
     "it is not a directory", false},
// Windows keeps access rights in the directory's access list, not in mode bits.
#if !defined(_WIN32)
    {"open to others",
     [](const fs::path&, const fs::path& dir) {
       fs::create_directory(dir);
       // These bits make mode 0775.
       fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                fs::perms::others_exec);
     },
     "lets other users in", false},
    {"symbolic link",
     [](const fs::path& runtime, const fs::path& dir) {
       fs::create_directory(runtime / "elsewhere");
       // The link's target is itself a proper private directory, so the link is the only thing
       // left to object to.
       fs::permissions(runtime / "elsewhere", fs::perms::owner_all);
       fs::create_directory_symlink(runtime / "elsewhere", dir);
     },
     "it is a symbolic link", false},
    {"another user's",
     [](const fs::path&, const fs::path& dir) {
       fs::create_directory(dir);
       // Mode 0700 passes the check of the mode, so the refusal must come from the owner's user
       // id.
       fs::permissions(dir, fs::perms::owner_all);
       if (::chown(dir.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
     },
     "belongs to user id 65534", true},
#endif
};

TEST(OwnerPrivateDir, UnsafeDirectoriesAreRefused) {
  for (const DirCase& c : kDirCases) {
    SCOPED_TRACE(c.name);
    // Only this row is left out without root; a skip would end the test and lose the rows that
    // follow.
    if (c.needs_root && !running_as_root()) continue;
    OwnerHome home;
    c.prepare(home.runtime_dir(), home.private_dir());
    // Nothing needs to listen at this endpoint, as the refusal comes before any connection.
    ProgramRun run = home.read("opc.tcp://127.0.0.1:1/x", kStatusNode);
    EXPECT_EQ(run.exit_code, 1);
    std::string reason = last_line(run.err);
    EXPECT_TRUE(reason.starts_with("qv-opcua-server: refusing private directory")) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // Leave the scratch directory removable.
    std::error_code ignored;
    // Errors are ignored because this is only tidying up, and it must not hide the result of the
    // case.
    fs::permissions(home.private_dir(), fs::perms::owner_all, ignored);
  }
}

}  // namespace
}  // namespace qv::test::opcua
