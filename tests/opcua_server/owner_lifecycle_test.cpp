// The resident owner as the front end meets it: reuse, restart, stop, idle end,
// start-up races, reconnection, and who may talk to it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "opcua_server/opcua_support.h"
#include "os.h"
#include "protocol.h"

namespace qv::test::opcua {
namespace {

namespace fs = std::filesystem;
const std::string kStatusNode = R"({"s":"ns=1;s=Status"})";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class OwnerLifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      server_ = new DemoServer();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    QV_SKIP_WITHOUT_NODE();
    if (server_ == nullptr) GTEST_FAIL() << "demo server: " << start_error_;
  }
  ProgramRun read_status(const std::vector<platform::EnvChange>& env = {}) {
    return home_.read(server_->endpoint(), kStatusNode, {"--timeout", "5"}, env);
  }

  static DemoServer* server_;
  static std::string start_error_;
  OwnerHome home_;
};

DemoServer* OwnerLifecycle::server_ = nullptr;
std::string OwnerLifecycle::start_error_;

TEST_F(OwnerLifecycle, SecondReadReusesTheOwnerAndAKilledOwnerIsReplaced) {
  ASSERT_EQ(read_status().exit_code, 0);
  int first = home_.owner_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(read_status().exit_code, 0);
  EXPECT_EQ(home_.owner_pid(), first);

  qv::opcua::os::signal_process(first, true);
  // The socket file stays behind; the next owner must take its place.
  ProgramRun after = read_status();
  ASSERT_EQ(after.exit_code, 0) << after.err;
  int second = home_.owner_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

TEST_F(OwnerLifecycle, StopEndsTheOwnerAndStatusThenReportsNone) {
  ASSERT_EQ(read_status().exit_code, 0);
  ProgramRun status = home_.run({"status"});
  ASSERT_EQ(status.exit_code, 0);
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

TEST_F(OwnerLifecycle, IdleOwnerEndsByItself) {
  ASSERT_EQ(read_status({{"QV_OPCUA_OWNER_IDLE_SECONDS", "1"}}).exit_code, 0);
  // Polling status would count as activity; the socket file goes when the owner ends.
  std::string socket = home_.private_dir() + "/owner.sock";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(socket); }, std::chrono::seconds(20)));
  EXPECT_NE(read_file(home_.private_dir() + "/owner.log").find("idle, ending"), std::string::npos);
}

TEST_F(OwnerLifecycle, SimultaneousFirstReadsShareOneOwner) {
  constexpr int kReaders = 3;
  std::vector<ProgramRun> runs(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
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
  EXPECT_EQ(starts, 1u) << log;
}

TEST_F(OwnerLifecycle, PeerOfAnotherUserIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(read_status().exit_code, 0);
  std::string dir = home_.private_dir();
  std::string socket = dir + "/owner.sock";
  // Open the way for the other user so that only the owner's own check stands.
  fs::permissions(home_.runtime_dir(), fs::perms::all);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(socket, fs::perms::all);
  std::string reply = request_as_user(socket, 65534, qv::opcua::encode_op_request("status"));
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_NE(reply.find("refused"), std::string::npos) << reply;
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
  server.reset();
  ProgramRun down = home.read(endpoint, kStatusNode, {"--timeout", "2"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(last_line(down.err).find(endpoint), std::string::npos) << down.err;
  server = std::make_unique<DemoServer>(std::vector<std::string>{"--port", port});
  ProgramRun back = home.read(endpoint, kStatusNode, {"--timeout", "5"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(nlohmann::json::parse(back.out)["s"]["value"], "running");
}

// The private directory is checked before anything is started or connected.
struct DirCase {
  const char* name;
  std::function<void(const fs::path& runtime, const fs::path& dir)> prepare;
  const char* reason;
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
       fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                fs::perms::others_exec);
     },
     "lets other users in", false},
    {"symbolic link",
     [](const fs::path& runtime, const fs::path& dir) {
       fs::create_directory(runtime / "elsewhere");
       fs::permissions(runtime / "elsewhere", fs::perms::owner_all);
       fs::create_directory_symlink(runtime / "elsewhere", dir);
     },
     "it is a symbolic link", false},
    {"another user's",
     [](const fs::path&, const fs::path& dir) {
       fs::create_directory(dir);
       fs::permissions(dir, fs::perms::owner_all);
       if (::chown(dir.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
     },
     "belongs to user id 65534", true},
#endif
};

TEST(OwnerPrivateDir, UnsafeDirectoriesAreRefused) {
  for (const DirCase& c : kDirCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !running_as_root()) continue;
    OwnerHome home;
    c.prepare(home.runtime_dir(), home.private_dir());
    ProgramRun run = home.read("opc.tcp://127.0.0.1:1/x", kStatusNode);
    EXPECT_EQ(run.exit_code, 1);
    std::string reason = last_line(run.err);
    EXPECT_TRUE(reason.starts_with("qv-opcua-server: refusing private directory")) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // Leave the scratch directory removable.
    std::error_code ignored;
    fs::permissions(home.private_dir(), fs::perms::owner_all, ignored);
  }
}

}  // namespace
}  // namespace qv::test::opcua
