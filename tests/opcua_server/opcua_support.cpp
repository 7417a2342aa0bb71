/*
 * Starts the servers and runs the programs that the OPC UA tests work with, and builds the
 * pipeline document for the engine. A ServerProcess lives as long as its object and is ready once
 * its constructor returns, because it waits for the endpoint line. An OwnerHome gives its calls a
 * runtime directory of their own, so the calls on one object meet the same owner and different
 * objects stay apart.
 */
#include "opcua_server/opcua_support.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "opcua_server/locations.h"
#include "platform/os.h"
#include "platform/process.h"

namespace qv::test::opcua {
namespace os = qv::opcua::os;

std::string server_program() { return std::string(QV_OPCUA_BIN_DIR) + "/qv-opcua-server"; }
std::string demo_program() { return std::string(QV_OPCUA_BIN_DIR) + "/qv-opcua-demo-server"; }

std::string reader_to_store_pipeline(const std::string& endpoint,
                                     const std::vector<std::pair<std::string, std::string>>& nodes,
                                     const std::string& pipeline_id, const std::string& workspace) {
  // Starts as an object so that an empty list gives {} and not null. A name listed twice keeps its
  // last id.
  nlohmann::json node_map = nlohmann::json::object();
  for (const auto& [name, id] : nodes) node_map[name] = id;
  return reader_object_to_store_pipeline(endpoint, node_map, pipeline_id, workspace);
}

std::string reader_object_to_store_pipeline(const std::string& endpoint,
                                            const nlohmann::json& node_map,
                                            const std::string& pipeline_id,
                                            const std::string& workspace) {
  // In nlohmann's brace lists, a list made up only of pairs that start with a string becomes an
  // object, and other lists become arrays. The extra braces around a single node or connection
  // therefore make it an array with one element. The node map goes in as dumped text inside an
  // rdf:JSON value, not as a nested object.
  nlohmann::json document = {
      {"@context", {{"qv", "https://w3id.org/qv/qv#"}}},
      {"@graph",
       {{{"@id", "urn:test:" + pipeline_id},
         {"@type", "qv:ProcessingPipeline"},
         {"qv:hasNode",
          {{{"@id", "read"},
            {"qv:nodeDefinition", {{"@id", "qv:basic-io/OpcuaReaderStep"}}},
            {"qv:hasParameter",
             {{{"qv:parameterName", "endpoint"}, {"qv:parameterValue", endpoint}},
              {{"qv:parameterName", "nodes"},
               {"qv:parameterValue", {{"@type", "rdf:JSON"}, {"@value", node_map.dump()}}}}}}},
           {{"@id", "store"},
            {"qv:nodeDefinition", {{"@id", "qv:basic-sinks/TessaryParquetSinkStep"}}},
            {"qv:hasParameter",
             {{{"qv:parameterName", "pipelineId"}, {"qv:parameterValue", pipeline_id}},
              {{"qv:parameterName", "workspaceRoot"}, {"qv:parameterValue", workspace}}}}}}},
         {"qv:hasConnection",
          {{{"qv:sourceNode", "read"},
            {"qv:sourcePortKey", "data"},
            {"qv:targetNode", "store"},
            {"qv:targetPortKey", "data"}}}}}}}};
  return document.dump(2);
}

namespace {

// Port 0 lets the system choose, so servers can run side by side. A caller that gives its own
// --port, as the restart test does, has both in the line, its own last.
std::vector<std::string> demo_argv(const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv{demo_program(), "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

// Runs a script from the test sources with Node, but takes its modules from the installed tree
// beside the program directory.
std::vector<std::string> namespace_server_argv(const std::string& names, int port,
                                               const std::vector<std::string>& extra_args) {
  const std::string scripts = std::string(QV_OPCUA_BIN_DIR) + "/../share/qv-pipeline/opcua";
  std::vector<std::string> argv{
      qv::opcua::node_program(os::get_env("QV_OPCUA_NODE")),
      std::string(QV_TEST_SOURCE_DIR) + "/opcua_server/namespace_server.mjs",
      "--modules",
      scripts + "/node_modules",
      "--pki",
      std::filesystem::temp_directory_path().string() + "/qv-opcua-test",
      "--port",
      std::to_string(port),
      "--order",
      names};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

}  // namespace

DemoServer::DemoServer(const std::vector<std::string>& extra_args)
    : ServerProcess(demo_argv(extra_args)) {}

NamespaceServer::NamespaceServer(const std::string& names, int port,
                                 const std::vector<std::string>& extra_args)
    : ServerProcess(namespace_server_argv(names, port, extra_args)) {}

int NamespaceServer::port() const {
  // opc.tcp://127.0.0.1:<port>/qv-test
  const std::string& text = endpoint();
  // The last colon stands before the port; the first belongs to the scheme. stoi then stops at the
  // slash, so "4840/qv-test" gives 4840.
  auto colon = text.rfind(':');
  return std::stoi(text.substr(colon + 1));
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv) {
  auto child = os::spawn_with_pipes(argv, {.output_fd = 1});
  if (!child) throw std::runtime_error(child.error());
  pid_ = child->pid;
  // Without release() the descriptor would close with child at the end of the constructor. Kept
  // here, the child's input stays open as long as this object.
  input_fd_ = child->input.release();
  // Loading the OPC UA stack takes seconds on a busy machine.
  auto line =
      os::read_line(child->replies.get(), 4096, os::Clock::now() + std::chrono::seconds(90));
  // A constructor that throws gets no destructor call, so the child has to be ended here or it
  // would outlive the test.
  if (!line) {
    os::end_child(pid_, std::chrono::milliseconds(0));
    throw std::runtime_error(argv[0] + " did not print its endpoint: " + line.error());
  }
  endpoint_ = *line;
}

// The child gets up to 5 seconds to end. Its input is closed only afterwards, when closing goes
// out of scope.
ServerProcess::~ServerProcess() {
  os::end_child(pid_, std::chrono::seconds(5));
  os::UniqueFd closing(input_fd_);
}

DemoServer* DemoServerSuite::server_ = nullptr;
std::string DemoServerSuite::start_error_;

// A failed start is kept as text instead of thrown, and SetUp reports it for each test of the
// suite.
void DemoServerSuite::SetUpTestSuite() {
  try {
    server_ = new DemoServer();
  } catch (const std::exception& e) {
    start_error_ = e.what();
  }
}

void DemoServerSuite::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

// The skip has to come first: without a usable Node the server is missing too, and that should
// count as skipped, not failed.
void DemoServerSuite::SetUp() {
  QV_SKIP_WITHOUT_NODE();
  if (server_ == nullptr) GTEST_FAIL() << "demo server: " << start_error_;
}

OwnerHome::OwnerHome() = default;

// Runs while the scratch directory still exists, since members are destroyed after this body; stop
// needs it to find the owner.
OwnerHome::~OwnerHome() { run({"stop"}); }

namespace {

std::vector<platform::EnvChange> home_env(const std::filesystem::path& runtime,
                                          const std::vector<platform::EnvChange>& env) {
  // An owner left behind by a failing test ends by itself soon.
  std::vector<platform::EnvChange> all{{"XDG_RUNTIME_DIR", runtime.string()},
                                       {"QV_OPCUA_OWNER_IDLE_SECONDS", "60"}};
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

}  // namespace

ProgramRun OwnerHome::run(const std::vector<std::string>& args,
                          const std::vector<platform::EnvChange>& env) const {
  return run_program(server_program(), args, home_env(scratch_.path(), env));
}

ProgramRun OwnerHome::run_in_shell(const std::string& shell_prefix,
                                   const std::vector<std::string>& args,
                                   const std::vector<platform::EnvChange>& env) const {
  // The first argument after the script becomes $0 and the rest "$@", so arguments need no
  // quoting. With the prefix "umask 022" the shell sets the mask and then exec replaces it with
  // the program; if the prefix fails, the program is not started.
  std::vector<std::string> shell_args{"-c", shell_prefix + " && exec \"$0\" \"$@\"",
                                      server_program()};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return run_program("/bin/sh", shell_args, home_env(scratch_.path(), env));
}

ProgramRun OwnerHome::read(const std::string& endpoint, const std::string& nodes,
                           const std::vector<std::string>& extra_args,
                           const std::vector<platform::EnvChange>& env) const {
  std::vector<std::string> args{"read", "--compact", "--endpoint", endpoint, "--nodes", nodes};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return run(args, env);
}

// Returns 0 when status fails, a value the signal helpers ignore.
int OwnerHome::owner_pid() const {
  ProgramRun status = run({"status"});
  if (status.exit_code != 0) return 0;
  return nlohmann::json::parse(status.out).at("pid").get<int>();
}

int OwnerHome::worker_pid() const {
  ProgramRun status = run({"status"});
  if (status.exit_code != 0) return 0;
  auto pid = nlohmann::json::parse(status.out).at("workerPid");
  // The owner can be up without a number in workerPid, which also gives 0.
  return pid.is_number() ? pid.get<int>() : 0;
}

std::string OwnerHome::log() const {
  std::error_code ignored;
  if (!std::filesystem::exists(private_dir() + "/owner.log", ignored)) return "";
  return read_file(private_dir() + "/owner.log");
}

// Finds the last line that is not blank: "a\nb\n \n" gives "b", because the line with only a space
// does not replace it. Text without such a line gives an empty string.
std::string last_line(const std::string& text) {
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its line break; it then runs to the end of the text, and start moves
    // past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    start = end + 1;
  }
  return last;
}

std::string node_unavailable_reason() {
  return test::node_unavailable_reason("the OPC UA worker cannot run");
}

}  // namespace qv::test::opcua
