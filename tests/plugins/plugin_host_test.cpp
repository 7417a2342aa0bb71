/*
 * Builds plugin directories on disk, loads them into a PluginHost and checks what the host then
 * holds or which exact error text comes back. Tests place copies of test plugins or plain text
 * files below a ScratchDir, turn relative names into full paths, call load_plugins, then look at
 * the host through its libraries, its counts and library_path_for. The resolve_step tests need a
 * successful load first, since steps are found through the libraries that load recorded. Layouts,
 * duplicates and resolve errors are tables of cases, each run with its own scratch directory and
 * host. No host is shared between tests, though some load twice into one host to see what is kept.
 */
#include "plugins/plugin_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/library.h"
#include "support/test_support.h"

namespace qv::plugins {
namespace {

namespace fs = std::filesystem;
using test::copy_test_plugin;
using test::ScratchDir;

// plug_basic lists kZeta before kAlpha, while kAlpha sorts first. Tests of listing order and of
// the reported duplicate both depend on these two orders being different.
const std::string kAlpha = "urn:qv-test:plug_basic#alpha";
const std::string kZeta = "urn:qv-test:plug_basic#zeta";

// A file to place below a scratch directory: which test plugin it is a copy
// of, or its text when `plugin` is empty.
struct FileSpec {
  const char* relative;
  // Must not be null, since place() builds a std::string from it; an empty string selects the text
  // instead.
  const char* plugin;
  // Has no effect when `plugin` names a plugin.
  const char* text = "";
};

// Names such as "a/b/x" are passed with no directory made beforehand, so the tests count on both
// helpers to create missing parents.
void place(const ScratchDir& scratch, const std::vector<FileSpec>& files) {
  for (const FileSpec& file : files) {
    fs::path target = scratch.path() / file.relative;
    if (std::string(file.plugin).empty())
      scratch.write(file.relative, file.text);
    else
      copy_test_plugin(file.plugin, target.parent_path(), target.filename().string());
  }
}

// The directory text a user would pass: the scratch root itself for "".
std::string dir_text(const ScratchDir& scratch, const std::string& relative) {
  return relative.empty() ? scratch.path().string() : scratch.file(relative);
}

// Keeps the order and any repeats of the input: {"", ""} gives the scratch root twice, which the
// duplicate cases need.
std::vector<std::string> dir_texts(const ScratchDir& scratch,
                                   const std::vector<std::string>& relatives) {
  std::vector<std::string> texts;
  for (const std::string& relative : relatives) texts.push_back(dir_text(scratch, relative));
  return texts;
}

// The host's own order is kept, so comparing the result checks load order as well as which files
// were loaded.
std::vector<std::string> loaded_paths(const PluginHost& host) {
  std::vector<std::string> paths;
  for (const PluginLibrary& library : host.libraries()) paths.push_back(library.path);
  return paths;
}

// The separator is left out while the result is still empty: {"x", "y"} becomes "x, y", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

// Which files end up loaded, and in which order, for a layout of plugins that
// list no steps (so no layout can fail on duplicates).
struct LayoutCase {
  const char* name;
  std::vector<const char*> files;  // copies of plug_empty
  // "" stands for the scratch root. The order here is the order given to load_plugins, which need
  // not be the load order.
  std::vector<std::string> dirs;   // relative to the scratch root
  bool recursive;
  std::vector<std::string> loaded;  // relative to the scratch root, in load order
};

// Paths sort element by element: as text "a-b/x" precedes "a/b/x" because '-' is below '/', but as
// elements "a" precedes "a-b". A "lib" file gives way to a file of the same name without the
// prefix, ignoring case, and only if that twin is among the scanned files: "a/libFoo" yields to
// "b/FOO", yet "libfoo" stays when "sub/foo" is not reached. A file whose whole name is the suffix
// is no candidate.
const LayoutCase kLayoutCases[] = {
    {"sorted across directories given in any order",
     {"one/m" QV_LIB, "one/a" QV_LIB, "two/b" QV_LIB},
     {"two", "one"},
     false,
     {"one/a" QV_LIB, "one/m" QV_LIB, "two/b" QV_LIB}},
    {"sorted by element, not by text",
     {"a-b/x" QV_LIB, "a/b/x" QV_LIB},
     {"a-b", "a/b"},
     false,
     {"a/b/x" QV_LIB, "a-b/x" QV_LIB}},
    {"only exact lower-case suffix",
     {"x" QV_LIB, "X" QV_LIB_UPPER, "y" QV_LIB_MIXED, "x" QV_LIB ".1", "readme.txt", QV_LIB},
     {""},
     false,
     {"x" QV_LIB}},
    {"subdirectory ignored without the flag",
     {"top" QV_LIB, "sub/deep" QV_LIB},
     {""},
     false,
     {"top" QV_LIB}},
    {"subdirectory scanned with the flag",
     {"top" QV_LIB, "sub/deep" QV_LIB, "sub/more/deeper" QV_LIB},
     {""},
     true,
     {"sub/deep" QV_LIB, "sub/more/deeper" QV_LIB, "top" QV_LIB}},
    {"lib twin in the same directory",
     {"libfoo" QV_LIB, "foo" QV_LIB},
     {""},
     false,
     {"foo" QV_LIB}},
    {"lib twin elsewhere in other case",
     {"a/libFoo" QV_LIB, "b/FOO" QV_LIB},
     {"a", "b"},
     false,
     {"b/FOO" QV_LIB}},
    {"lib twin found through recursion",
     {"libfoo" QV_LIB, "sub/foo" QV_LIB},
     {""},
     true,
     {"sub/foo" QV_LIB}},
    {"lib twin not scanned keeps lib name",
     {"libfoo" QV_LIB, "sub/foo" QV_LIB},
     {""},
     false,
     {"libfoo" QV_LIB}},
    {"lib name alone", {"libfoo" QV_LIB}, {""}, false, {"libfoo" QV_LIB}},
    {"empty directory", {}, {"", ""}, true, {}},
};

TEST(LoadPlugins, Layouts) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    for (const char* file : c.files) place(scratch, {{file, "plug_empty"}});
    // Changes nothing for directories that placing the files already made. A row naming one
    // without files still needs it, because load_plugins fails on a missing directory.
    for (const std::string& dir : c.dirs) fs::create_directories(dir_text(scratch, dir));

    PluginHost host;
    auto loaded = load_plugins(host, dir_texts(scratch, c.dirs), c.recursive);
    // ASSERT returns from the whole test body, so a failure here also leaves the remaining rows
    // unrun.
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    std::vector<std::string> expected;
    // Paths are compared as text, so the host has to report them spelled exactly as scratch.file
    // spells them.
    for (const std::string& relative : c.loaded) expected.push_back(scratch.file(relative));
    EXPECT_EQ(loaded_paths(host), expected);
    EXPECT_EQ(library_count(host), expected.size());
    EXPECT_EQ(step_count(host), 0u);
  }
}

// An empty list of directories is a success that loads nothing, not an error.
TEST(LoadPlugins, NoDirectoriesLoadNothing) {
  PluginHost host;
  ASSERT_TRUE(load_plugins(host, {}, true).has_value());
  EXPECT_EQ(library_count(host), 0u);
  EXPECT_EQ(step_count(host), 0u);
}

// Links to files are followed; links to directories are not entered; a link
// that leads nowhere, or round in a loop, is no plugin and hides no other.
TEST(LoadPlugins, Links) {
#if defined(_WIN32)
  // GTEST_SKIP returns from the body, so on Windows the rest is compiled but not run.
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  ScratchDir scratch;
  // real.bin lacks the plugin suffix, so it can load only through a link that has it. "elsewhere"
  // lies outside the scanned directory, so its plugin can be reached only through a directory
  // link.
  place(scratch, {{"scan/real.bin", "plug_empty"}, {"elsewhere/inner" QV_LIB, "plug_empty"}});
  fs::create_symlink(scratch.file("scan/real.bin"), scratch.file("scan/alias" QV_LIB));
  fs::create_symlink(scratch.file("scan/missing.bin"), scratch.file("scan/dangling" QV_LIB));
  // A link to itself, followed by two that point at each other: following any of them never
  // reaches a file. create_symlink does not need its target to exist, so the pair can be made one
  // at a time.
  fs::create_symlink(scratch.file("scan/loop" QV_LIB), scratch.file("scan/loop" QV_LIB));
  fs::create_symlink(scratch.file("scan/ping" QV_LIB), scratch.file("scan/pong" QV_LIB));
  fs::create_symlink(scratch.file("scan/pong" QV_LIB), scratch.file("scan/ping" QV_LIB));
  fs::create_directory_symlink(scratch.file("elsewhere"), scratch.file("scan/linked"));
  // This directory link carries the plugin suffix, so the name alone would make it a candidate; it
  // must be neither loaded nor entered.
  fs::create_directory_symlink(scratch.file("elsewhere"), scratch.file("scan/dir" QV_LIB));

  PluginHost host;
  auto loaded = load_plugins(host, {scratch.file("scan")}, true);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The path recorded is that of the link, not of real.bin behind it.
  EXPECT_EQ(loaded_paths(host), std::vector<std::string>{scratch.file("scan/alias" QV_LIB)});

  // A link given as the directory itself is followed.
  ASSERT_TRUE(load_plugins(host, {scratch.file("scan/linked")}, false).has_value());
  // The second load replaced the first result, so "alias" is gone, and the path keeps the "linked"
  // spelling rather than the directory it leads to.
  EXPECT_EQ(loaded_paths(host), std::vector<std::string>{scratch.file("scan/linked/inner" QV_LIB)});
}

// A library that loads but lacks an entry point is passed over without an error, unlike a file the
// loader refuses, and the scan goes on to "d".
TEST(LoadPlugins, SkipsLibrariesWithoutBothExports) {
  ScratchDir scratch;
  place(scratch, {{"a" QV_LIB, "plug_noexports"},
                  {"b" QV_LIB, "plug_listonly"},
                  {"c" QV_LIB, "plug_resolveonly"},
                  {"d" QV_LIB, "plug_basic"}});
  PluginHost host;
  auto loaded = load_plugins(host, {scratch.path().string()}, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded_paths(host), std::vector<std::string>{scratch.file("d" QV_LIB)});
  EXPECT_EQ(step_count(host), 2u);
  // The step that a skipped library would list gets no owner either; an empty path means no owner.
  EXPECT_EQ(library_path_for(host, "urn:qv-test:plug_listonly#step"), "");
}

// A candidate the loader refuses ends loading; those before it stay loaded.
TEST(LoadPlugins, UnloadableFileFails) {
  ScratchDir scratch;
  // Files load in sorted order, so the bad "b" comes after "a" and before "c". "c" is a good
  // plugin, and its absence afterwards shows that loading stopped.
  place(
      scratch,
      {{"a" QV_LIB, "plug_empty"}, {"b" QV_LIB, "", "not a library"}, {"c" QV_LIB, "plug_empty"}});
  PluginHost host;
  auto loaded = load_plugins(host, {scratch.path().string()}, false);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Failed to load plugin: " + scratch.file("b" QV_LIB));
  EXPECT_EQ(loaded_paths(host), std::vector<std::string>{scratch.file("a" QV_LIB)});
}

TEST(LoadPlugins, ListingThatThrowsFails) {
  ScratchDir scratch;
  place(scratch, {{"t" QV_LIB, "plug_throwlist"}});
  PluginHost host;
  auto loaded = load_plugins(host, {scratch.path().string()}, false);
  ASSERT_FALSE(loaded.has_value());
  // An exception from the plugin's listing is turned into an error value with the same text as a
  // file that cannot be loaded.
  EXPECT_EQ(loaded.error(), "Failed to load plugin: " + scratch.file("t" QV_LIB));
}

// Every directory is checked before anything is loaded.
TEST(LoadPlugins, MissingDirectory) {
  ScratchDir scratch;
  // The good directory is passed first and holds a loadable plugin, so a count of 0 afterwards
  // proves that the second directory was checked before loading began.
  place(scratch, {{"good/a" QV_LIB, "plug_empty"}});
  const std::string missing = scratch.file("missing");
  // Where the library suffix is ".so" this path runs through a regular file, which is still
  // reported as not found rather than as a listing error.
  const std::string below_file = scratch.file("good/a.so/sub");
  for (const std::string& directory : {missing, below_file, std::string()}) {
    SCOPED_TRACE(directory);
    PluginHost host;
    auto loaded = load_plugins(host, {scratch.file("good"), directory}, false);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "Plugin directory not found: " + directory);
    EXPECT_EQ(library_count(host), 0u);
  }
}

TEST(LoadPlugins, FileGivenAsDirectory) {
  ScratchDir scratch;
  const std::string file = scratch.write("plain.txt", "text");
  PluginHost host;
  auto loaded = load_plugins(host, {file}, false);
  ASSERT_FALSE(loaded.has_value());
  // The path exists, so it passes the not-found check and fails on listing. The system's reason is
  // built from the error code because its wording differs between platforms.
  EXPECT_EQ(loaded.error(), "Cannot list plugin directory: " + file + ": " +
                                std::make_error_code(std::errc::not_a_directory).message());
}

TEST(LoadPlugins, UnreadableDirectory) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows keeps access rights in access lists, not in mode bits";
#endif
  ScratchDir scratch;
  place(scratch, {{"top" QV_LIB, "plug_empty"}, {"locked/inner" QV_LIB, "plug_empty"}});
  const std::string locked = scratch.file("locked");
  fs::permissions(locked, fs::perms::none);
  std::error_code probe;
  // A privileged user can list the directory in spite of its mode, and then the expected errors
  // would not occur; trying it directly tells the two situations apart.
  fs::directory_iterator still_listable(locked, probe);
  if (!probe) {
    // The rights have to come back before anyone without privileges can delete what is inside the
    // directory.
    fs::permissions(locked, fs::perms::owner_all);
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  const std::string reason = std::make_error_code(std::errc::permission_denied).message();

  PluginHost host;
  auto direct = load_plugins(host, {locked}, false);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), "Cannot list plugin directory: " + locked + ": " + reason);

  // Met while recursing: the message names the subdirectory.
  auto below = load_plugins(host, {scratch.path().string()}, true);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), "Cannot list plugin directory: " + locked + ": " + reason);

  // Not entered without recursion.
  EXPECT_TRUE(load_plugins(host, {scratch.path().string()}, false).has_value());
  fs::permissions(locked, fs::perms::owner_all);
}

// Every provider is loaded first; the report names the IRI that sorts first.
struct DuplicateCase {
  const char* name;
  std::vector<const char*> files;  // copies of plug_basic
  std::vector<std::string> dirs;
  bool recursive;
  // A flat list of pairs, not a set of files, so one path may occur more than once.
  std::vector<std::string> libraries;  // the reported list, relative to the scratch root
  // Libraries still held by the host after the failed load.
  std::size_t loaded;
};

// The first provider is repeated with each later one: for a, b and c the list is a, b, a, c.
// Loading one file through two directory arguments counts as two providers, so the list names the
// same path twice and the library count is 2.
const DuplicateCase kDuplicateCases[] = {
    {"two providers", {"b" QV_LIB, "a" QV_LIB}, {""}, false, {"a" QV_LIB, "b" QV_LIB}, 2},
    {"three providers",
     {"c" QV_LIB, "a" QV_LIB, "b" QV_LIB},
     {""},
     false,
     {"a" QV_LIB, "b" QV_LIB, "a" QV_LIB, "c" QV_LIB},
     3},
    {"same directory twice", {"a" QV_LIB}, {"", ""}, false, {"a" QV_LIB, "a" QV_LIB}, 2},
    {"directory and its subdirectory",
     {"sub/a" QV_LIB},
     {"", "sub"},
     true,
     {"sub/a" QV_LIB, "sub/a" QV_LIB},
     2},
};

TEST(LoadPlugins, DuplicateSteps) {
  for (const DuplicateCase& c : kDuplicateCases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    for (const char* file : c.files) place(scratch, {{file, "plug_basic"}});
    PluginHost host;
    auto loaded = load_plugins(host, dir_texts(scratch, c.dirs), c.recursive);
    ASSERT_FALSE(loaded.has_value());
    std::vector<std::string> libraries;
    for (const std::string& relative : c.libraries) libraries.push_back(scratch.file(relative));
    // Both steps of plug_basic are duplicated, but only kAlpha is reported, although the plugin
    // lists kZeta first.
    EXPECT_EQ(loaded.error(), "Duplicate step implementation detected:\n  step IRI: " + kAlpha +
                                  "\n  libraries: " + joined(libraries));
    EXPECT_EQ(library_count(host), c.loaded);
  }
}

TEST(LoadPlugins, RepeatedIriInOneLibraryCountsOnce) {
  ScratchDir scratch;
  place(scratch, {{"r" QV_LIB, "plug_repeat"}});
  PluginHost host;
  auto loaded = load_plugins(host, {scratch.path().string()}, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Repeats within one library are dropped before counting, so they neither raise the count nor
  // fail as duplicates.
  EXPECT_EQ(step_count(host), 2u);
  EXPECT_EQ(
      host.libraries().at(0).step_iris,
      (std::vector<std::string>{"urn:qv-test:plug_repeat#one", "urn:qv-test:plug_repeat#two"}));
}

TEST(LoadPlugins, CountsAndOwners) {
  ScratchDir scratch;
  place(scratch, {{"a/basic" QV_LIB, "plug_basic"},
                  {"b/nulls" QV_LIB, "plug_nulls"},
                  {"b/empty" QV_LIB, "plug_empty"},
                  {"c/repeat" QV_LIB, "plug_repeat"}});
  PluginHost host;
  auto loaded =
      load_plugins(host, {scratch.file("c"), scratch.file("a"), scratch.file("b")}, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Directories are given as c, a, b but load in sorted order: index 0 is a/basic, 1 is b/empty, 2
  // is b/nulls and 3 is c/repeat. The indexes used below rest on this.
  EXPECT_EQ(library_count(host), 4u);
  // 2 from basic, 0 from empty, 2 from nulls and 2 from repeat.
  EXPECT_EQ(step_count(host), 6u);
  // A library's steps keep the order in which the plugin lists them; they are not sorted.
  EXPECT_EQ(host.libraries().at(0).step_iris, (std::vector<std::string>{kZeta, kAlpha}));
  EXPECT_EQ(
      host.libraries().at(2).step_iris,
      (std::vector<std::string>{"urn:qv-test:plug_nulls#first", "urn:qv-test:plug_nulls#second"}));

  const struct {
    std::string iri;
    std::string path;
  } owners[] = {
      {kAlpha, scratch.file("a/basic" QV_LIB)},
      {kZeta, scratch.file("a/basic" QV_LIB)},
      {"urn:qv-test:plug_nulls#second", scratch.file("b/nulls" QV_LIB)},
      {"urn:qv-test:plug_repeat#one", scratch.file("c/repeat" QV_LIB)},
      {"urn:qv-test:unknown#step", ""},
  };
  for (const auto& owner : owners) {
    SCOPED_TRACE(owner.iri);
    EXPECT_EQ(library_path_for(host, owner.iri), owner.path);
  }
}

TEST(ResolveStep, HandsOutTheLibrarysEntryPoints) {
  ScratchDir scratch;
  place(scratch, {{"basic" QV_LIB, "plug_basic"}, {"nulls" QV_LIB, "plug_nulls"}});
  PluginHost host;
  ASSERT_TRUE(load_plugins(host, {scratch.path().string()}, false).has_value());

  auto alpha = resolve_step(host, kAlpha);
  ASSERT_TRUE(alpha.has_value()) << alpha.error();
  EXPECT_STREQ((*alpha)->sig, "sig-alpha");
  ASSERT_NE((*alpha)->call, nullptr);
  EXPECT_NE((*alpha)->validate, nullptr);
  Payload output{};
  // A result of 0 is success here, with one output slot offered and filled.
  EXPECT_EQ((*alpha)->call(nullptr, nullptr, 0, nullptr, 0, &output, 1), 0);
  // The kind has to be known before `data` is read as a 64-bit integer, so a mismatch ends the
  // test instead of reading the wrong type.
  ASSERT_EQ(output.storage_kind, QV_STORAGE_I64);
  EXPECT_EQ(*static_cast<const std::int64_t*>(output.data), 42);

  auto zeta = resolve_step(host, kZeta);
  ASSERT_TRUE(zeta.has_value()) << zeta.error();
  EXPECT_STREQ((*zeta)->sig, "sig-zeta");
  // `validate` may be null for a step that resolves successfully, so callers must check it before
  // calling.
  EXPECT_EQ((*zeta)->validate, nullptr);
  EXPECT_EQ((*zeta)->call(nullptr, nullptr, 0, nullptr, 0, nullptr, 0), 7);

  // Stored entries stay where they are while others are added.
  ASSERT_TRUE(resolve_step(host, "urn:qv-test:plug_nulls#first").has_value());
  ASSERT_TRUE(resolve_step(host, "urn:qv-test:plug_nulls#second").has_value());
  auto again = resolve_step(host, kAlpha);
  ASSERT_TRUE(again.has_value());
  // Compares the pointers themselves: the entry must be at the same address after two more were
  // added, since callers keep such pointers.
  EXPECT_EQ(*again, *alpha);
  EXPECT_STREQ((*again)->sig, "sig-alpha");
}

struct ResolveErrorCase {
  const char* plugin;
  const char* iri;
  const char* message;
};

// Two kinds of failure: no loaded library lists the step, or the library that lists it cannot
// deliver it. plug_listonly belongs to the first, as it was skipped when loading. A plugin that
// throws while resolving gives the same message as one that reports failure.
const ResolveErrorCase kResolveErrorCases[] = {
    {"plug_basic", "urn:qv-test:unknown#step", "No plugin provides step: urn:qv-test:unknown#step"},
    {"plug_listonly", "urn:qv-test:plug_listonly#step",
     "No plugin provides step: urn:qv-test:plug_listonly#step"},
    {"plug_failing", "urn:qv-test:plug_failing#broken",
     "Plugin failed to resolve step: urn:qv-test:plug_failing#broken"},
    {"plug_throwresolve", "urn:qv-test:plug_throwresolve#step",
     "Plugin failed to resolve step: urn:qv-test:plug_throwresolve#step"},
};

TEST(ResolveStep, Errors) {
  for (const ResolveErrorCase& c : kResolveErrorCases) {
    SCOPED_TRACE(c.plugin);
    ScratchDir scratch;
    place(scratch, {{"p" QV_LIB, c.plugin}});
    PluginHost host;
    // Loading must succeed even for the plugins that fail later: resolving is not tried until a
    // step is asked for.
    ASSERT_TRUE(load_plugins(host, {scratch.path().string()}, false).has_value());
    auto resolved = resolve_step(host, c.iri);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), c.message);
  }
}

// A success is asked for once; a failure is asked again next time; loading
// again forgets every answer.
TEST(ResolveStep, CachesSuccessOnly) {
  ScratchDir scratch;
  place(scratch, {{"counting" QV_LIB, "plug_counting"}});
  PluginHost host;
  ASSERT_TRUE(load_plugins(host, {scratch.path().string()}, false).has_value());
  ASSERT_EQ(library_count(host), 1u);
  using CountFn = std::uint64_t (*)();
  // The counter is read from inside the plugin through an extra export. The cast is unchecked, so
  // CountFn must match the signature of that export.
  auto calls = reinterpret_cast<CountFn>(
      platform::find_symbol(host.libraries()[0].module, "qv_test_resolve_calls"));
  ASSERT_NE(calls, nullptr);
  const std::string ok = "urn:qv-test:plug_counting#ok";
  const std::string fails = "urn:qv-test:plug_counting#fails";

  auto first = resolve_step(host, ok);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(calls(), 1u);
  auto second = resolve_step(host, ok);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // Still 1: the second answer came from the host without asking the plugin.
  EXPECT_EQ(calls(), 1u);

  EXPECT_EQ(resolve_step(host, fails).error(), "Plugin failed to resolve step: " + fails);
  EXPECT_EQ(calls(), 2u);
  EXPECT_FALSE(resolve_step(host, fails).has_value());
  EXPECT_EQ(calls(), 3u);

  ASSERT_TRUE(load_plugins(host, {scratch.path().string()}, false).has_value());
  EXPECT_TRUE(resolve_step(host, ok).has_value());
  // The count goes on from 3 to 4 instead of starting over, so the plugin was asked again for
  // `ok`. `calls` dates from before the reload, so the test relies on the library staying in
  // memory across it.
  EXPECT_EQ(calls(), 4u);
}

TEST(LoadPlugins, LoadingAgainStartsAfresh) {
  ScratchDir scratch;
  place(scratch, {{"one/basic" QV_LIB, "plug_basic"}, {"two/empty" QV_LIB, "plug_empty"}});
  PluginHost host;
  ASSERT_TRUE(load_plugins(host, {scratch.file("one")}, false).has_value());
  // Puts an answer for kAlpha into the host's cache, so the last check also shows that a cached
  // step does not outlive the next load.
  ASSERT_TRUE(resolve_step(host, kAlpha).has_value());

  // This directory's plugin lists no steps, so any step found from here on could only be left over
  // from the first load.
  ASSERT_TRUE(load_plugins(host, {scratch.file("two")}, false).has_value());
  EXPECT_EQ(loaded_paths(host), std::vector<std::string>{scratch.file("two/empty" QV_LIB)});
  EXPECT_EQ(step_count(host), 0u);
  EXPECT_EQ(library_path_for(host, kAlpha), "");
  EXPECT_EQ(resolve_step(host, kAlpha).error(), "No plugin provides step: " + kAlpha);
}

}  // namespace
}  // namespace qv::plugins
