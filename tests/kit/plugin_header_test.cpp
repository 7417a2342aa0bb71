// The plugin header as plugin authors meet it: a C plugin compiled with a C
// compiler and with a C++ compiler, both strict, loaded by the plugin host
// and run; a wrong export signature stopped by the compiler.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "plugins/plugin_host.h"
#include "qv/step_plugin.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Builds C sources from the data directory into shared libraries and calls the resulting step
// functions with hand-made payloads. A test that runs the step goes through compile_plugin,
// load_plugins and resolve_step in that order, each one asserted because the next depends on it.
// Plugin memory comes from a TestArena reached through the allocator's user pointer, so the arena
// has to outlive any reading of outputs or diagnostics. The out-of-memory test needs no compiler
// and calls the append function directly.
const fs::path kDataDir = fs::path(QV_TEST_SOURCE_DIR) / "kit/data";
const std::string kIncludeDir = (fs::path(QV_TEST_SOURCE_DIR) / "../include").string();
// Must match the entry of kSteps in scale_plugin.c character for character, since qv_resolve_step
// compares with strcmp.
const std::string kScaleIri = "urn:qv-test:kit#Scale";

struct Language {
  const char* name;
  const char* compiler;
  std::vector<std::string> flags;
};

const Language kLanguages[] = {
    {"C11", "gcc", {"-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic"}},
    {"C++17", "g++", {"-x", "c++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-pedantic"}},
};

// A probe that gives no result counts the same as one that exits nonzero: the compiler is treated
// as absent and the caller skips.
bool have_compiler(const char* compiler) {
  auto probe = platform::run_process({compiler, "--version"}, {}, std::chrono::seconds(60));
  return probe && probe->exit_code == 0;
}

// Builds a plugin the way a plugin project does: hidden symbols, so only what
// QV_PLUGIN_EXPORT marks is visible.
ProgramRun compile_plugin(const Language& language, const fs::path& source,
                          const fs::path& output) {
  // The flags come first because -x c++ only affects input files named after it.
  std::vector<std::string> args = language.flags;
  args.insert(args.end(), {"-shared", "-fPIC", "-fvisibility=hidden", "-I", kIncludeDir,
                           source.string(), "-o", output.string()});
  return run_program(language.compiler, args);
}

// Blocks for the plugin, freed with the allocator like the engine's sweep.
struct TestArena {
  // Growing the vector moves the pointers, not the arrays they own, so addresses already given to
  // the plugin stay valid.
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
};

// make_unique value-initialises the array, so the plugin gets zeroed memory. A zero size or a
// missing arena gives null, which scale_call turns into return code 1.
void* arena_alloc(std::uint64_t size, void* user) {
  if (size == 0 || user == nullptr) return nullptr;
  auto& arena = *static_cast<TestArena*>(user);
  arena.blocks.push_back(std::make_unique<unsigned char[]>(size));
  return arena.blocks.back().get();
}

void arena_release(void*, void*) {}

// The payload keeps the address of the argument, so pass a variable that outlives the call, not a
// temporary. sizeof value gives the 8 bytes that read_f64 in the plugin insists on.
Payload f64_payload(const double& value) {
  return Payload{QV_STORAGE_F64, 0, &value, sizeof value};
}

TEST(PluginHeader, CPluginBuiltAsCAndCxxLoadsAndRuns) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.name);
    // GTEST_SKIP returns from the test body, so languages later in the table are not tried either.
    if (!have_compiler(language.compiler)) GTEST_SKIP() << "no " << language.compiler;
    ScratchDir scratch;
    ProgramRun compile =
        compile_plugin(language, kDataDir / "scale_plugin.c", scratch.path() / "scale_plugin.so");
    ASSERT_EQ(compile.exit_code, 0) << compile.err;
    EXPECT_EQ(compile.err, "");

    plugins::PluginHost host;
    auto loaded = plugins::load_plugins(host, {scratch.path().string()}, false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_EQ(host.libraries().size(), 1u);
    EXPECT_EQ(host.libraries()[0].step_iris, std::vector<std::string>{kScaleIri});
    auto vtable = plugins::resolve_step(host, kScaleIri);
    ASSERT_TRUE(vtable.has_value()) << vtable.error();
    ASSERT_NE((*vtable)->call, nullptr);
    ASSERT_NE((*vtable)->validate, nullptr);
    EXPECT_STREQ((*vtable)->sig, "kit-sig");

    TestArena arena;
    PayloadAllocator allocator{arena_alloc, arena_release, &arena};
    StepThreadInfo threads{1, 0, 1, 0};
    StepContext context{&allocator, &threads};
    const double factor = 2.5;
    const double input = 4.0;
    Payload parameters[] = {f64_payload(factor)};
    Payload inputs[] = {f64_payload(input)};
    Payload outputs[1] = {};
    ASSERT_EQ((*vtable)->call(&context, parameters, 1, inputs, 1, outputs, 1), 0);
    EXPECT_EQ(outputs[0].storage_kind, QV_STORAGE_F64);
    ASSERT_EQ(outputs[0].size, sizeof(double));
    double result = 0;
    std::memcpy(&result, outputs[0].data, sizeof result);
    // 4.0 * 2.5 is exact in binary floating point, so plain equality holds.
    EXPECT_EQ(result, 10.0);
    EXPECT_EQ(arena.blocks.size(), 1u);
  }
}

struct DiagnosticCase {
  const char* name;
  double factor;
  // Notices plus the final error: -4.0 gives notices at -4, -3, -2 and -1, then the error, so 5
  // entries, which outgrow 4 and leave a capacity of 8.
  std::uint64_t count;
  std::uint64_t capacity;
  const char* last_message;
};

// Growth: 4 entries from none, then doubling, all from the allocator.
const DiagnosticCase kDiagnosticCases[] = {
    {"valid factor reports nothing", 1.0, 0, 0, ""},
    {"one notice and the error fit the first array", -1.0, 2, 4, "factor must not be negative"},
    {"four notices and the error need a second array", -4.0, 5, 8, "factor must not be negative"},
    {"eight notices and the error need a third", -8.0, 9, 16, "factor must not be negative"},
};

TEST(PluginHeader, ValidateAppendsDiagnosticsThroughTheAllocator) {
  if (!have_compiler("gcc")) GTEST_SKIP() << "no gcc";
  ScratchDir scratch;
  ProgramRun compile =
      compile_plugin(kLanguages[0], kDataDir / "scale_plugin.c", scratch.path() / "scale.so");
  ASSERT_EQ(compile.exit_code, 0) << compile.err;
  plugins::PluginHost host;
  ASSERT_TRUE(plugins::load_plugins(host, {scratch.path().string()}, false).has_value());
  auto vtable = plugins::resolve_step(host, kScaleIri);
  ASSERT_TRUE(vtable.has_value()) << vtable.error();

  for (const DiagnosticCase& c : kDiagnosticCases) {
    SCOPED_TRACE(c.name);
    TestArena arena;
    PayloadAllocator allocator{arena_alloc, arena_release, &arena};
    StepContext context{&allocator, nullptr};
    DiagnosticList list{nullptr, 0, 0, &allocator};
    Payload parameters[] = {f64_payload(c.factor)};
    Payload inputs[1] = {};
    // validate returns 0 even for a negative factor; the verdict is in the list, not in the return
    // code.
    ASSERT_EQ((*vtable)->validate(&context, parameters, 1, inputs, 1, &list), 0);
    EXPECT_EQ(list.count, c.count);
    EXPECT_EQ(list.capacity, c.capacity);
    // With an empty list, count - 1 below would wrap around, as count is unsigned.
    if (c.count == 0) continue;
    for (std::uint64_t i = 0; i + 1 < list.count; ++i) {
      EXPECT_EQ(list.items[i].severity, 1);
      EXPECT_STREQ(list.items[i].message, "negative");
    }
    const Diagnostic& last = list.items[list.count - 1];
    // The plugin passes QV_DIAGNOSTIC_ERROR, so this also checks that it equals the C++ constant.
    EXPECT_EQ(last.severity, kDiagnosticError);
    EXPECT_STREQ(last.message, c.last_message);
    EXPECT_EQ(last.reserved0, nullptr);
    EXPECT_EQ(last.reserved1, nullptr);
  }
}

// Out of memory drops the diagnostic instead of writing through null.
TEST(PluginHeader, AppendDiagnosticWithoutMemoryDropsIt) {
  PayloadAllocator allocator{[](std::uint64_t, void*) -> void* { return nullptr; }, arena_release,
                             nullptr};
  DiagnosticList list{nullptr, 0, 0, &allocator};
  qv_append_diagnostic(&list, kDiagnosticError, "lost");
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.items, nullptr);
}

TEST(PluginHeader, WrongExportSignatureDoesNotCompile) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.name);
    if (!have_compiler(language.compiler)) GTEST_SKIP() << "no " << language.compiler;
    ScratchDir scratch;
    ProgramRun compile =
        compile_plugin(language, kDataDir / "wrong_export.c", scratch.path() / "wrong_export.so");
    EXPECT_NE(compile.exit_code, 0);
    // A missing header or an unknown flag would fail the build as well; the function's name in the
    // output ties the failure to the conflicting declaration.
    EXPECT_NE(compile.err.find("qv_list_steps"), std::string::npos) << compile.err;
    EXPECT_FALSE(fs::exists(scratch.path() / "wrong_export.so"));
  }
}

}  // namespace
}  // namespace qv::test
