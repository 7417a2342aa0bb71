#include <cstdio>
#include <string_view>

#include "header_generator/siggen.h"
#include "platform/program_entry.h"
#include "project_version.h"

namespace {

int run(int argc, const char* const* argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("qv_siggen %s\n", qv::kProjectVersion);
    return 0;
  }
  return qv::siggen::run_siggen(argc, argv);
}

}  // namespace

int main(int argc, char** argv) { return qv::platform::run_program("qv_siggen", run, argc, argv); }
