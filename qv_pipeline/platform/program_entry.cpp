#include "platform/program_entry.h"

#include <cstdio>
#include <exception>
#include <new>

namespace qv::platform {
namespace {

constexpr int kExitFailed = 1;

// One locked call per line, so that lines of other threads do not cut in.
int report(const char* program, const char* what, const char* detail) noexcept {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s%s\n", program, what, detail);
  std::fflush(stderr);
  return kExitFailed;
}

}  // namespace

int run_program(const char* program, int (*body)(int, const char* const*), int argc,
                const char* const* argv) noexcept {
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    return report(program, "out of memory", "");
  } catch (const std::exception& e) {
    return report(program, "unexpected error: ", e.what());
  } catch (...) {
    return report(program, "unexpected error", "");
  }
}

}  // namespace qv::platform
