// qv_siggen as plugin authors run it: real catalog files in, a header or a
// message and an exit code out.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Must stay above the two catalog paths: constants of one source file are initialised in the order
// they are defined, and both are built from this one.
const fs::path kDataDir = fs::path(QV_TEST_SOURCE_DIR) / "header_generator/data";
const std::string kGoldenCatalog = (kDataDir / "golden_catalog.jsonld").string();
const std::string kAwkwardCatalog = (kDataDir / "awkward_catalog.jsonld").string();
const std::string kUsage =
    "Usage: qv_siggen --steps <path> [--steps <path> ...] --out <path> [--only <iri_prefix>]\n";
// What is left when the filter drops each step: the guard, one include and both namespaces, empty.
// OnlyFilter compares a whole header with it, so a change to the fixed frame has to be made here
// too.
const std::string kFramesOnly =
    "#pragma once\n#include <cstddef>\nnamespace qv_generated {\n}  // namespace qv_generated\n"
    "namespace qv_sig {\n}  // namespace qv_sig\n";

// The registry beside qv_siggen is the one meant; a variable left in the
// caller's environment must not pick another.
ProgramRun run_siggen(const std::vector<std::string>& args,
                      std::vector<platform::EnvChange> env = {}) {
  // Goes in front of the caller's changes, so that a setting for the same variable comes after the
  // removal. The "unusable registry" case depends on its own value reaching the program.
  env.insert(env.begin(), {"QV_TYPE_REGISTRY_V0_PATH", std::nullopt});
  return run_program(QV_SIGGEN_EXE, args, env);
}

// Names of the direct entries only. They are sorted because a directory iterator gives no
// particular order, and callers compare the result with a literal list.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

// A bad command line has to be noticed before the output is touched: exit code 2, the usage text
// on standard error, and a file named by --out that keeps its old content.
TEST(SiggenProgram, UsageEndsWithExitCode2) {
  ScratchDir scratch;
  std::string out = scratch.write("out.h", "previous");
  // Built inside the test because some rows hold the scratch path. In the row with -h the other
  // options would be enough to write a header, so it shows that a request for help wins over them.
  const UsageCase kUsageCases[] = {
      {"no arguments", {}},
      {"help", {"--help"}},
      {"short help after complete options", {"--steps", kGoldenCatalog, "--out", out, "-h"}},
      {"no out", {"--steps", kGoldenCatalog}},
      {"no steps", {"--out", out}},
      {"empty out", {"--steps", kGoldenCatalog, "--out", ""}},
      {"out without value at the end", {"--steps", kGoldenCatalog, "--out"}},
      {"steps without value at the end", {"--out", out, "--steps"}},
  };
  for (const UsageCase& c : kUsageCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_siggen(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(out), "previous");
  }
}

TEST(SiggenProgram, WritesTheGoldenHeaderOverAnOldOne) {
  ScratchDir scratch;
  // Old content of 5000 bytes: if a shorter header were written over it without cutting the file,
  // the remaining x characters would make the comparison fail.
  std::string out = scratch.write("out.h", std::string(5000, 'x'));
  // The closing --only has no value and still counts as no filter: the full golden header is
  // expected. This differs from --steps and --out, which end in the usage text when their value is
  // missing.
  ProgramRun run = run_siggen({"--steps", kGoldenCatalog, "--out", out, "--only"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(text_lines(read_file(out)), read_file(kDataDir / "golden_catalog_sig.h"));
  // The temporary file it wrote through is gone.
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"out.h"}));
}

TEST(SiggenProgram, OnlyFilter) {
  ScratchDir scratch;
  std::string out = scratch.file("out.h");

  // A prefix that matches no step is no error: the run succeeds and writes the empty frame. The
  // next run reuses the same output path, so it also has to replace this result.
  ProgramRun none = run_siggen({"--steps", kGoldenCatalog, "--only", "urn:nothing", "--out", out});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(text_lines(read_file(out)), kFramesOnly);

  // Alone in the header, the second Scale keeps the plain name.
  ProgramRun some = run_siggen({"--steps", kGoldenCatalog, "--only", "urn:example:", "--out", out});
  EXPECT_EQ(some.exit_code, 0) << some.err;
  std::string header = text_lines(read_file(out));
  // The full golden header calls the second step Scale_1, as kGoldenChecks shows. The plain name
  // here means that suffixes are given after filtering, among the remaining steps only.
  EXPECT_NE(header.find("inline constexpr const char* kScaleIri = \"urn:example:steps/Scale\";\n"),
            std::string::npos);
  EXPECT_NE(header.find("struct Scale {\n"), std::string::npos);
  // This step is in the unfiltered header, where kGoldenChecks uses it, so its absence is the
  // filter's work.
  EXPECT_EQ(header.find("OpcuaReaderStep"), std::string::npos);
}

// One failing run: its catalogs are passed in order, each with its own --steps, and its whole
// standard error has to equal the message plus a newline.
struct CatalogFailureCase {
  const char* name;
  std::vector<std::string> catalogs;  // relative to the scratch directory unless absolute
  std::vector<platform::EnvChange> env;
  std::string message;  // {dir} stands for the scratch directory
};

// Failures in reading the input end with exit code 1, not the 2 of a usage error, and must come
// before anything is written to the output.
TEST(SiggenProgram, CatalogFailureLeavesOutputUntouched) {
  ScratchDir scratch;
  std::string dir = scratch.path().string();
  scratch.write("no_graph.jsonld", R"({"@context": {}})");
  scratch.write("broken.jsonld", "{");
  std::string registry = scratch.write("registry.json", "{}");
  // The second row puts a good catalog before the bad one: a program that wrote its output after
  // the first catalog would pass the other rows but fail here.
  const CatalogFailureCase kCases[] = {
      {"missing catalog",
       {"missing.jsonld"},
       {},
       "Failed to open RDF document: {dir}/missing.jsonld"},
      {"no graph after a good catalog",
       {kGoldenCatalog, "no_graph.jsonld"},
       {},
       "RDF document missing @context or @graph: {dir}/no_graph.jsonld"},
      {"unusable registry",
       {kGoldenCatalog},
       {{"QV_TYPE_REGISTRY_V0_PATH", registry}},
       "Type registry missing datatypes array"},
  };
  std::string out = scratch.write("out.h", "previous");
  for (const CatalogFailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--out", out};
    for (const std::string& catalog : c.catalogs) {
      args.push_back("--steps");
      // Joined with a plain slash, not with the path operator, which would insert a backslash on
      // Windows. The program repeats the path as given, and the expected messages are spelled with
      // a slash after {dir}.
      args.push_back(fs::path(catalog).is_absolute() ? catalog : dir + "/" + catalog);
    }
    ProgramRun run = run_siggen(args, c.env);
    std::string message = c.message;
    // 5 is the length of "{dir}". With the directory /tmp/s, "{dir}/missing.jsonld" becomes
    // "/tmp/s/missing.jsonld"; a message without the placeholder, like the registry one, stays as
    // it is.
    if (auto at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(out), "previous");
  }

  // A parse failure names the library's reason after the fixed text.
  ProgramRun broken = run_siggen({"--steps", dir + "/broken.jsonld", "--out", out});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.err.starts_with("Failed to parse RDF document: ")) << broken.err;
  EXPECT_EQ(read_file(out), "previous");
}

// One installed tree to build and the result expected from it. A null registry text means that the
// file is not created, which is a different case from a file holding "{}".
struct InstalledLayoutCase {
  const char* name;
  const char* beside;     // registry text beside the program; nullptr for none
  const char* installed;  // registry text in <bin>/../share/qv-pipeline; nullptr for none
  int exit_code;
  const char* message;  // expected on standard error when the exit code is 1
};

// An installed tree keeps the registry under share/, not in bin/. A registry
// that parses but is unusable ends the search with its own message, which
// tells which file was read; without one, the build default serves.
TEST(SiggenProgram, FindsTheRegistryOfAnInstalledTree) {
  // The table below keeps pointers into this string, so it has to outlive the table and must not
  // be changed while the cases run.
  const std::string shipped = read_file(QV_REGISTRY_SOURCE);
  // The unusable "{}" marks which file was read. In share alone it must cause the failure, so the
  // build default was not used instead; with a good registry beside the program it must go
  // unnoticed, so the search stopped earlier.
  const InstalledLayoutCase kCases[] = {
      {"shipped registry in share", nullptr, shipped.c_str(), 0, ""},
      {"unusable registry in share is the one read", nullptr, "{}", 1,
       "Type registry missing datatypes array\n"},
      {"beside the program comes first", shipped.c_str(), "{}", 0, ""},
      {"none in share falls back to the build default", nullptr, nullptr, 0, ""},
  };
  const fs::path program = QV_SIGGEN_EXE;
  for (const InstalledLayoutCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that a registry written for one row cannot be found by the
    // next.
    ScratchDir prefix;
    fs::create_directories(prefix.path() / "bin");
    const fs::path copy = prefix.path() / "bin" / program.filename();
    // The program itself is copied because the registry is looked up relative to where the program
    // lies. Started from its build location, it would not see this tree.
    fs::copy_file(program, copy);
    if (c.beside) prefix.write("bin/type_registry.v0.json", c.beside);
    if (c.installed) prefix.write("share/qv-pipeline/type_registry.v0.json", c.installed);
    const std::string out = prefix.file("out.h");
    // Calls run_program directly, since run_siggen starts the built program and not the copy. The
    // variable therefore has to be removed here as well, or a value from the caller's environment
    // could decide the search.
    ProgramRun run = run_program(copy.string(), {"--steps", kGoldenCatalog, "--out", out},
                                 {{"QV_TYPE_REGISTRY_V0_PATH", std::nullopt}});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(text_lines(read_file(out)), read_file(kDataDir / "golden_catalog_sig.h"));
    } else {
      EXPECT_EQ(text_lines(run.err), c.message);
    }
  }
}

// Three paths that cannot become a file: an existing directory, a name in a directory that does
// not exist, and a name below a regular file. Each gives the same message with the path exactly as
// passed.
TEST(SiggenProgram, OutputThatCannotBeOpened) {
  ScratchDir scratch;
  std::string file = scratch.write("file.txt", "text");
  fs::create_directory(scratch.path() / "dir");
  const std::string kOutputs[] = {
      scratch.file("dir"),
      scratch.file("missing/out.h"),
      file + "/out.h",
  };
  for (const std::string& out : kOutputs) {
    SCOPED_TRACE(out);
    ProgramRun run = run_siggen({"--steps", kGoldenCatalog, "--out", out});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Failed to open output: " + out + "\n");
    EXPECT_EQ(run.out, "");
  }
  // Neither obstacle may be altered by the attempt: no temporary file is left in the directory,
  // and the regular file used as a parent keeps its text.
  EXPECT_TRUE(fs::is_empty(scratch.path() / "dir"));
  EXPECT_EQ(read_file(file), "text");
}

// On POSIX systems, renaming a temporary file over a read-only one succeeds, because that needs
// write permission on the directory only. The program therefore has to respect the file's own
// permission, which this test pins.
TEST(SiggenProgram, ReadOnlyOutputIsNotReplaced) {
  ScratchDir scratch;
  std::string out = scratch.write("out.h", "previous");
  fs::permissions(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Tries the permission for real, since a user such as root may write despite the mode bits.
  // Append mode keeps the probe from emptying the file, whose old content is checked at the end.
  if (std::ofstream(out, std::ios::app)) GTEST_SKIP() << "this user may write read-only files";
  ProgramRun run = run_siggen({"--steps", kGoldenCatalog, "--out", out});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Failed to open output: " + out + "\n");
  EXPECT_EQ(read_file(out), "previous");
}

// On Linux /dev/full opens normally and fails each write with "no space left", so this reaches the
// write error, which has a message of its own, apart from the open error.
TEST(SiggenProgram, FullDiskIsAWriteFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ProgramRun run = run_siggen({"--steps", kGoldenCatalog, "--out", "/dev/full"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Failed to write output: /dev/full\n");
  // Still a device: writing to a temporary file and renaming it would have put a regular file in
  // its place if the user had the right to do so.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// A rename onto the link's path would replace the link and leave the old target behind. The header
// has to arrive in the target, with the link still in place.
TEST(SiggenProgram, OutputThroughASymbolicLinkKeepsTheLink) {
  QV_SKIP_ON_WINDOWS("symbolic links need a privilege on Windows");
  ScratchDir scratch;
  // The target gets a directory of its own, so that the listing at the end shows a leftover
  // temporary file there and is not disturbed by the link.
  std::string target = scratch.write("real/out.h", "previous");
  fs::path link = scratch.path() / "link.h";
  fs::create_symlink(target, link);
  ProgramRun run = run_siggen({"--steps", kGoldenCatalog, "--out", link.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(text_lines(read_file(target)), read_file(kDataDir / "golden_catalog_sig.h"));
  EXPECT_EQ(names_in(scratch.path() / "real"), (std::vector<std::string>{"out.h"}));
}

// Four spellings of one file: comparing path strings would catch only the first. The hard link has
// no path that leads back to the catalog's name, so even resolving links is not enough; the files'
// identity has to be compared.
TEST(SiggenProgram, RefusesToOverwriteACatalog) {
  QV_SKIP_ON_WINDOWS("symbolic links need a privilege on Windows");
  ScratchDir scratch;
  // A copy, so that a run that does overwrite its catalog destroys scratch data and not the test's
  // source file.
  std::string catalog = scratch.write("steps.jsonld", read_file(kGoldenCatalog));
  fs::create_symlink(catalog, scratch.path() / "link.h");
  fs::create_hard_link(catalog, scratch.path() / "hard.h");
  // Has to exist for "sub/../steps.jsonld" to work: POSIX systems look up sub before they go back
  // to its parent.
  fs::create_directory(scratch.path() / "sub");
  const std::string kOutputs[] = {
      catalog,
      scratch.file("sub/../steps.jsonld"),
      scratch.file("link.h"),
      scratch.file("hard.h"),
  };
  for (const std::string& out : kOutputs) {
    SCOPED_TRACE(out);
    // The endangered catalog is the second of two, so a check against the first --steps alone
    // would let the overwrite happen.
    ProgramRun run = run_siggen({"--steps", kGoldenCatalog, "--steps", catalog, "--out", out});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Output would overwrite step catalog: " + out + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(catalog), read_file(kGoldenCatalog));
  }
  EXPECT_TRUE(fs::is_symlink(scratch.path() / "link.h"));
}

// Each catalog in data/ with a plugin that uses its constants: the literals
// hold the catalog's bytes, the index constants follow the sorted keys, the
// names the plain rules give are kept wherever the header compiles with them,
// and only the others are replaced.
const char kAwkwardChecks[] = R"(#include "awkward_sig.h"
constexpr bool same(const char* a, const char* b) {
  while (*a != 0 && *a == *b) { ++a; ++b; }
  return *a == *b;
}
static_assert(same(qv_generated::kQuote_d_Step___Iri, "urn:q/Quote\x22" "d\x5c" "Step?" "?="), "");
static_assert(same(qv_generated::kctl7Iri, "urn:c/\x09\x01" "ctl7"), "");
static_assert(same(qv_generated::kn__c__d__Iri, "urn:u/\303\234n\303\257c\303\266d\303\251"), "");
static_assert(same(qv_generated::kurn_x_caf___stepIri, "urn:x:caf\303\251-step"), "");
static_assert(qv_sig::urn_x_caf___step::P___ == 0, "");
static_assert(qv_sig::Step_3dFilter::kParamCount == 6, "");
static_assert(qv_sig::Step_3dFilter::P_ == 0 && qv_sig::Step_3dFilter::P__1 == 1, "");
static_assert(qv_sig::Step_3dFilter::P_threshold == 2, "");
static_assert(qv_sig::Step_3dFilter::P_threshold_1 == 5, "");
static_assert(qv_sig::Step_3dFilter::P_no_separator_key == 3, "");
static_assert(qv_sig::Step_3dFilter::P_Key_2x == 4, "");
static_assert(qv_sig::Step_3dFilter::I_ == 0 && qv_sig::Step_3dFilter::I_Key_1st == 1, "");
static_assert(qv_sig::Step_3dFilter::O_gr____e == 0, "");
static_assert(qv_sig::Scale::kParamCount == 1 && qv_sig::Scale_1::kParamCount == 0, "");
)";

// P_nodes being 1 means that exactly one parameter key of that step sorts before "nodes". Scale_1
// is the second of two steps that would both be called Scale.
const char kGoldenChecks[] = R"(#include "golden_sig.h"
static_assert(qv_sig::OpcuaReaderStep::P_nodes == 1, "");
static_assert(qv_sig::Scale_1::I_in == 0, "");
)";

// A whole plugin, so the names meet the plugin header's too.
const char kInvalidNamesChecks[] = R"(#include <cstring>

#include "invalid_names_sig.h"
#include "qv/step_plugin.h"

namespace {
using Sig = qv_sig::P_in;
static_assert(Sig::P_ == 0 && Sig::P__1 == 1 && Sig::P_in_2 == 2, "");
static_assert(Sig::I__Lead == 0 && Sig::I_x__y == 1, "");
static_assert(Sig::O_out == 0 && Sig::O_out_ == 1 && Sig::O_out_1 == 2 && Sig::O_out_1_2 == 3, "");
static_assert(qv_sig::Step_2::kParamCount == 0 && qv_sig::_1::kInputCount == 0, "");
static_assert(qv_sig::Step::kOutputCount == 0 && qv_sig::Step_final::kOutputCount == 0, "");
static_assert(qv_sig::Step_kParamCount::kParamCount == 0, "");
static_assert(qv_sig::Reserved::kParamCount == 0 && qv_sig::a__b::kParamCount == 0, "");
static_assert(qv_sig::Scale_1_2::kParamCount == 0, "");
static_assert(qv_sig::Step_linux::kParamCount == 0 && qv_sig::Step_WIN32::kParamCount == 0, "");
static_assert(qv_sig::Complex::kParamCount == 0 && qv_sig::Step_and::kParamCount == 0, "");

std::int32_t pass(qv::StepContext*, const qv::Payload* parameters, std::uint64_t,
                  const qv::Payload* inputs, std::uint64_t, qv::Payload* outputs,
                  std::uint64_t) noexcept {
  outputs[Sig::O_out] = parameters[Sig::P_in_2];
  outputs[Sig::O_out_1_2] = inputs[Sig::I_x__y];
  return 0;
}

const char* const kSteps[] = {
    qv_generated::kStep_2Iri,     qv_generated::k_1Iri,     qv_generated::kStepIri,
    qv_generated::kStep_NULLIri,  qv_generated::kStep_classIri, qv_generated::kStep_finalIri,
    qv_generated::kStep_kParamCountIri, qv_generated::kStep_size_tIri, qv_generated::kP_inIri,
    qv_generated::kReservedIri,   qv_generated::ka__bIri,       qv_generated::kScaleIri,
    qv_generated::kScale_1Iri,    qv_generated::kScale_1_2Iri,  qv_generated::kStep_linuxIri,
    qv_generated::kStep_WIN32Iri, qv_generated::kComplexIri,    qv_generated::kStep_andIri};
}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return sizeof kSteps / sizeof kSteps[0];
}

QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* step_iri, qv::StepVTable* out) {
  if (std::strcmp(step_iri, qv_generated::kP_inIri) != 0) return 1;
  out->sig = qv_generated::kP_inSigHash;
  out->call = pass;
  return 0;
}
)";

// One catalog and the source text compiled against its header. The text includes the header by
// name, so the header field has to match that include line, or the compiler will not find the
// file.
struct CompileCase {
  const char* catalog;  // in data/
  const char* header;
  const char* checks;
};

const CompileCase kCompileCases[] = {
    {"awkward_catalog.jsonld", "awkward_sig.h", kAwkwardChecks},
    {"golden_catalog.jsonld", "golden_sig.h", kGoldenChecks},
    {"invalid_names_catalog.jsonld", "invalid_names_sig.h", kInvalidNamesChecks},
};

// Guards the table above: a catalog added to the data directory without a row would otherwise
// never have its header compiled, and no test would tell.
TEST(SiggenProgram, EveryTestCatalogHasACompileCase) {
  for (const auto& entry : fs::directory_iterator(kDataDir)) {
    if (entry.path().extension() != ".jsonld") continue;
    std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::ranges::any_of(kCompileCases,
                                    [&](const CompileCase& c) { return name == c.catalog; }));
  }
}

// In GNU mode, as CMake compiles by default: its predefined macros (linux,
// WIN32) and keywords (typeof) meet the names too. Every compiler found here
// is asked, the Windows cross compiler included.
TEST(SiggenProgram, GeneratedHeadersCompile) {
  std::vector<std::string> compilers;
  for (const char* compiler : {"g++", "clang++", "x86_64-w64-mingw32-g++"}) {
    // A compiler counts only if the probe gave a result and that result is exit code 0; one that
    // cannot be started or fails is left out, and the test goes on with the others.
    auto probe = platform::run_process({compiler, "--version"}, {}, std::chrono::seconds(60));
    if (probe && probe->exit_code == 0) compilers.push_back(compiler);
  }
  if (compilers.empty()) GTEST_SKIP() << "no C++ compiler on PATH";
  ScratchDir scratch;
  // Needed by the invalid names case, whose source includes "qv/step_plugin.h"; the generated
  // headers are found through the scratch directory instead.
  const std::string include_dir = (fs::path(QV_TEST_SOURCE_DIR) / "../include").string();
  for (const CompileCase& c : kCompileCases) {
    SCOPED_TRACE(c.header);
    ProgramRun generate =
        run_siggen({"--steps", (kDataDir / c.catalog).string(), "--out", scratch.file(c.header)});
    // Stops the whole test, unlike the checks on the compiler: without a header, each compiler
    // would only report a missing include and hide the real cause.
    ASSERT_EQ(generate.exit_code, 0) << generate.err;
    std::string source = scratch.write(std::string(c.header) + ".cpp", c.checks);
    for (const std::string& compiler : compilers) {
      SCOPED_TRACE(compiler);
      // Checking the syntax is enough, because the expectations are static assertions, which the
      // compiler evaluates without producing or linking an object. With -Werror, a mere warning in
      // a generated header fails too.
      ProgramRun compile =
          run_program(compiler, {"-std=gnu++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                 "-I", scratch.path().string(), "-I", include_dir, source});
      EXPECT_EQ(compile.exit_code, 0) << compile.err;
      // Catches what leaves the exit code at 0 but still prints something to whoever compiles a
      // plugin with the header.
      EXPECT_EQ(compile.err, "");
    }
  }
}

}  // namespace
}  // namespace qv::test
