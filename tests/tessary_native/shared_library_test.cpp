// The shared library as its users meet it: loaded by name with only its C
// functions exported, and called from a C program built against the header.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/library.h"
#include "support/test_support.h"
#include "tessary_native/tessary_support.h"

namespace qv::test {
namespace {

#if defined(_WIN32)
// QV_BIN_DIR comes from the build. The Windows name has no "lib" prefix.
const std::string kLibrary = std::string(QV_BIN_DIR) + "/qv_tessary_native.dll";
#else
const std::string kLibrary = std::string(QV_BIN_DIR) + "/libqv_tessary_native.so";
#endif

// Looks the functions up by name at run time, so a missing export shows as a null pointer here
// rather than as a link error.
TEST(SharedLibrary, ExportsTheWriteFunctionAndNoInternals) {
  auto library = platform::open_library(kLibrary);
  ASSERT_TRUE(library.has_value()) << library.error();
  using WriteFunction = int32_t (*)(const TessaryWriteRequest*, const char*, TessaryWriteResult*);
  // The cast is unchecked: WriteFunction has to be kept equal to the header's declaration by hand.
  auto write = reinterpret_cast<WriteFunction>(
      platform::find_symbol(*library, "qv_tessary_write_demo_measurements_run"));
  ASSERT_NE(write, nullptr);
  EXPECT_NE(platform::find_symbol(*library, "qv_tessary_check_pipeline_id"), nullptr);
  // Internals stay hidden: qv::tessary::zigzag(long) is not exported.
  EXPECT_EQ(platform::find_symbol(*library, "_ZN2qv8tessary6zigzagEl"), nullptr);

  ScratchDir dir;
  const std::string ws = dir.file("ws");
  TessaryWriteRequest request{ws.c_str(), "line-1", "Line", 20, 0};
  TessaryWriteResult result;
  std::memset(&result, 0, sizeof result);
  StoreCall call = read_result(write(&request, R"({"a": 1})", &result), result);
  EXPECT_EQ(call.rc, 1) << call.error;
  // The whole scratch directory is searched, so a stray temporary or lock file would fail this
  // too.
  EXPECT_EQ(files_under(dir.path()).size(), 1u);
  // Comes last, because `write` points into the library and must not be called once it is closed.
  platform::close_library(*library);
}

// Builds a small C program against the public header, then runs it once with a good id and once
// with a refused one.
TEST(SharedLibrary, CallableFromC) {
  QV_SKIP_ON_WINDOWS("the C caller is compiled with the host's cc");
  ScratchDir dir;
  const std::string program = dir.file("c_caller");
  // Strict C11 with warnings as errors makes the build fail if the header needs C++ or draws a
  // warning. The library is linked by its path, and the rpath lets the loader find it when the
  // program runs.
  std::vector<std::string> args{"-std=c11",
                                "-Wall",
                                "-Wextra",
                                "-Werror",
                                "-pedantic",
                                "-I" + std::string(QV_TEST_SOURCE_DIR) + "/../include",
                                std::string(QV_TEST_SOURCE_DIR) + "/tessary_native/data/c_caller.c",
                                "-o",
                                program,
                                kLibrary,
                                "-Wl,-rpath," + std::string(QV_BIN_DIR)};
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized library needs its runtime loaded first, so the caller is
  // built the same way.
  args.push_back("-fsanitize=address,undefined");
#endif
  ProgramRun build = run_program("cc", args);
  ASSERT_EQ(build.exit_code, 0) << build.err;

  const std::string ws = dir.file("ws");
  ProgramRun ok = run_program(program, {ws, "line-1", R"({"a": 1, "b": "x"})"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // Two members give two rows. The check stops at "date=" and so does not depend on the day.
  EXPECT_EQ(ok.out.rfind("2 wrote 2 rows to '" + ws + "/line-1/date=", 0), 0u) << ok.out;
  EXPECT_EQ(ok.err, "");

  ProgramRun refused = run_program(program, {ws, "../x", "{}"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "pipeline id '../x' contains a path separator\n");
  // Still the one file of the first run: the refused call left nothing.
  EXPECT_EQ(files_under(ws).size(), 1u);
}

}  // namespace
}  // namespace qv::test
