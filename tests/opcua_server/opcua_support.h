#pragma once

// Helpers of the qv-opcua-server tests: a demo server on a free loopback port,
// a private owner directory per test, and the programs run as users run them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace qv::test::opcua {

std::string server_program();
std::string demo_program();

// A server program that prints its endpoint as its first line; SIGTERM when
// the object goes away.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& argv);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int input_fd_ = -1;
  std::string endpoint_;
};

// The demo server on a free loopback port.
class DemoServer : public ServerProcess {
 public:
  explicit DemoServer(const std::vector<std::string>& extra_args = {});
};

// node-opcua's own server (namespace_server.mjs beside the tests) with
// namespaces urn:qv-test:<name> registered in the order of `names`
// ("alpha,beta"), on `port` (0: a free one); `extra_args` as the script takes them.
class NamespaceServer : public ServerProcess {
 public:
  NamespaceServer(const std::string& names, int port,
                  const std::vector<std::string>& extra_args = {});
  int port() const;
};

// A test's own runtime directory, so tests never share an owner; the owner
// started inside is stopped when the object goes away.
class OwnerHome {
 public:
  OwnerHome();
  ~OwnerHome();

  std::string private_dir() const { return scratch_.file("qv-opcua"); }
  const std::filesystem::path& runtime_dir() const { return scratch_.path(); }
  // Runs qv-opcua-server with this home's environment plus `env`.
  ProgramRun run(const std::vector<std::string>& args,
                 const std::vector<platform::EnvChange>& env = {}) const;
  ProgramRun read(const std::string& endpoint, const std::string& nodes,
                  const std::vector<std::string>& extra_args = {},
                  const std::vector<platform::EnvChange>& env = {}) const;
  // Runs qv-opcua-server through `sh -c "<shell_prefix> && exec ..."`, so that
  // the shell's `ulimit` settings apply to it and to the owner it starts (POSIX only).
  ProgramRun run_in_shell(const std::string& shell_prefix, const std::vector<std::string>& args,
                          const std::vector<platform::EnvChange>& env = {}) const;
  // The owner's and its worker's process ids from `status`, 0 when none runs.
  int owner_pid() const;
  int worker_pid() const;
  std::string log() const;

 private:
  ScratchDir scratch_;
};

std::string last_line(const std::string& text);

// A pipeline that reads `nodes` (variable name to node id) from the server at
// `endpoint` with the built-in reader and stores them under `workspace` with
// the tessary sink as pipeline `pipeline_id`.
std::string reader_to_store_pipeline(const std::string& endpoint,
                                     const std::vector<std::pair<std::string, std::string>>& nodes,
                                     const std::string& pipeline_id, const std::string& workspace);
// The same with the reader's whole `nodes` object, options included.
std::string reader_object_to_store_pipeline(const std::string& endpoint,
                                            const nlohmann::json& nodes,
                                            const std::string& pipeline_id,
                                            const std::string& workspace);

// Why the OPC UA worker cannot run here, or empty when it can: Windows builds
// tested under Wine have no Node.js for Windows to start.
std::string node_unavailable_reason();

// Skips the calling test, saying why, when the worker cannot run here.
#define QV_SKIP_WITHOUT_NODE()                                                        \
  do {                                                                                \
    if (std::string why = ::qv::test::opcua::node_unavailable_reason(); !why.empty()) \
      GTEST_SKIP() << why;                                                            \
  } while (false)

// A suite whose tests share one demo server, started once for the suite: a
// test skips without Node.js and fails with the reason when the server could
// not start. One suite runs at a time, so the suites share the storage.
class DemoServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static DemoServer* server_;
  static std::string start_error_;
};

// Stops a process as SIGSTOP does, and lets it go on (POSIX only).
void pause_process(int pid);
void resume_process(int pid);
// Ends a process this test did not start at once (SIGKILL, TerminateProcess).
void kill_process(int pid);

// The whole environment of a running process, "NAME=value" each (Linux only).
std::vector<std::string> process_environment(int pid);

// Connects to the socket as the given user id from a forked child and returns
// the reply line, or "connect failed: ..." (root only).
std::string request_as_user(const std::string& socket_path, unsigned uid,
                            const std::string& request_line);
bool running_as_root();

// A loopback TCP port that takes connections into its backlog and never
// answers: an OPC UA server that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qv::test::opcua
