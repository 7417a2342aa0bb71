// qv-opcua-demo-server: starts the Node.js demo server that lives with the
// session worker's scripts, passing every argument on. No shell is involved.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "locations.h"
#include "platform/os.h"
#include "project_version.h"

namespace {

int run(int argc, char** argv) {
  using namespace qv::opcua;
  // Answered here: the demo server's own options go to its script.
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::printf("qv-opcua-demo-server %s\n", qv::kProjectVersion);
    return 0;
  }
  auto exe = os::executable_path();
  if (!exe) {
    std::fprintf(stderr, "qv-opcua-demo-server: %s\n", exe.error().c_str());
    return 1;
  }
  std::vector<std::string> args{node_program(os::get_env("QV_OPCUA_NODE")),
                                script_dir_for(*exe) + "/demo_server.mjs"};
  args.insert(args.end(), argv + 1, argv + argc);
  std::string failure = os::exec_program(args);
  std::fprintf(stderr, "qv-opcua-demo-server: %s (set QV_OPCUA_NODE to the node program)\n",
               failure.c_str());
  return 1;
}

}  // namespace

// Anything that escaped becomes a reason and status 1; the handlers allocate nothing.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv-opcua-demo-server: internal error: %s\n", e.what());
  } catch (...) {
    std::fputs("qv-opcua-demo-server: internal error: unknown exception\n", stderr);
  }
  return 1;
}
