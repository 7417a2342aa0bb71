/*
 * Runs three table-driven tests over the plugin scan helpers: which file names count as plugins,
 * how their paths are ordered, and which "lib"-prefixed twins are dropped. The order and prefix
 * tables hold plain strings that become paths before the call and text again after it, so results
 * are compared by spelling. The tests share no state, and each row is named in a trace when it
 * fails.
 */
#include "plugins/plugin_scan.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::plugins {
namespace {

namespace fs = std::filesystem;

// The table's texts are UTF-8 on every platform.
std::vector<fs::path> as_paths(const std::vector<std::string>& texts) {
  // Going through std::u8string makes the path constructor decode UTF-8. A plain std::string would
  // be read in the platform's narrow encoding, which can differ on Windows and garble the
  // "\xc3\xa9" row.
  std::vector<fs::path> paths;
  for (const std::string& text : texts) paths.emplace_back(std::u8string(text.begin(), text.end()));
  return paths;
}

// Comparing text is stricter than comparing paths: "a//b" and "a/b" are equal as paths but not as
// strings.
std::vector<std::string> as_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const fs::path& path : paths) {
    std::u8string text = path.u8string();
    texts.emplace_back(text.begin(), text.end());
  }
  return texts;
}

struct ExtensionCase {
  const char* path;
  bool plugin;
};

// Only the last extension of the last path element decides, and its case must match: "a.tar" plus
// QV_LIB passes, QV_LIB followed by ".1" does not.
const ExtensionCase kExtensionCases[] = {
    {"a" QV_LIB, true},
    {"dir/a" QV_LIB, true},
    {"liba" QV_LIB, true},
    {"a.tar" QV_LIB, true},
    {"." QV_LIB, true},  // its last "." is not its only one
    {"X" QV_LIB_UPPER, false},
    {"a" QV_LIB_MIXED, false},
    {QV_LIB, false},  // a leading "." alone is no extension
    {"a" QV_LIB ".1", false},
    {"a" QV_LIB ".bak", false},
    {"a.other", false},
    {"aso", false},
    {"so", false},
    {"a.", false},
    {"dir" QV_LIB "/a", false},
    {".", false},
    {"..", false},
    {"", false},
};

TEST(HasPluginExtension, Cases) {
  for (const ExtensionCase& c : kExtensionCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_plugin_extension(fs::path(c.path)), c.plugin);
  }
}

struct OrderCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> sorted;
};

// Each input starts in the wrong order, so a sort that does nothing fails every row. Plain text
// order would put "a-b" before "a/b", because '-' is 0x2d and '/' is 0x2f; by element, "a" comes
// before "a-b".
const OrderCase kOrderCases[] = {
    {"directories first", {"b/a" QV_LIB, "a/z" QV_LIB}, {"a/z" QV_LIB, "b/a" QV_LIB}},
    // Element by element: "b" is a leading part of "b" QV_LIB, whereas plain text
    // order would put "b." before "b/".
    {"shorter element first", {"a/b" QV_LIB, "a/b/c" QV_LIB}, {"a/b/c" QV_LIB, "a/b" QV_LIB}},
    {"separator is no character",
     {"a-b/x" QV_LIB, "a/b/x" QV_LIB},
     {"a/b/x" QV_LIB, "a-b/x" QV_LIB}},
    {"separator runs count once", {"a//b" QV_LIB, "a/a" QV_LIB}, {"a/a" QV_LIB, "a//b" QV_LIB}},
    {"case-sensitive", {"b" QV_LIB, "a" QV_LIB, "B" QV_LIB}, {"B" QV_LIB, "a" QV_LIB, "b" QV_LIB}},
    {"relative before rooted", {"/z/a" QV_LIB, "rel/a" QV_LIB}, {"rel/a" QV_LIB, "/z/a" QV_LIB}},
    {"unsigned bytes", {"\xc3\xa9" QV_LIB, "z" QV_LIB}, {"z" QV_LIB, "\xc3\xa9" QV_LIB}},
};

TEST(SortPluginPaths, Cases) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> paths = as_paths(c.input);
    sort_plugin_paths(paths);
    EXPECT_EQ(as_texts(paths), c.sorted);
  }
}

struct PrefixCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> kept;
};

// A prefixed file goes only if its name less one "lib" is also in the list, in whatever directory
// or case. "liblibfoo" becomes "libfoo", which is present, so it is dropped; "libfoo" becomes
// "foo", which is absent, so it stays.
const PrefixCase kPrefixCases[] = {
    {"twin in the same directory", {"d/foo" QV_LIB, "d/libfoo" QV_LIB}, {"d/foo" QV_LIB}},
    {"twin elsewhere, other case", {"a/libFoo" QV_LIB, "b/foo" QV_LIB}, {"b/foo" QV_LIB}},
    {"upper-case prefix", {"d/LIBFOO" QV_LIB, "e/Foo" QV_LIB}, {"e/Foo" QV_LIB}},
    {"alone", {"d/libfoo" QV_LIB}, {"d/libfoo" QV_LIB}},
    {"prefix only", {"d/lib" QV_LIB}, {"d/lib" QV_LIB}},
    {"one prefix removed at a time",
     {"d/liblibfoo" QV_LIB, "d/libfoo" QV_LIB},
     {"d/libfoo" QV_LIB}},
    {"unrelated names", {"d/foo" QV_LIB, "d/libbar" QV_LIB}, {"d/foo" QV_LIB, "d/libbar" QV_LIB}},
    {"same file twice",
     {"d/libfoo" QV_LIB, "d/libfoo" QV_LIB},
     {"d/libfoo" QV_LIB, "d/libfoo" QV_LIB}},
    {"both twins twice",
     {"d/foo" QV_LIB, "d/foo" QV_LIB, "d/libfoo" QV_LIB},
     {"d/foo" QV_LIB, "d/foo" QV_LIB}},
    {"directory name does not count",
     {"lib/foo" QV_LIB, "libfoo/x" QV_LIB},
     {"lib/foo" QV_LIB, "libfoo/x" QV_LIB}},
};

TEST(DropPrefixedDuplicates, Cases) {
  for (const PrefixCase& c : kPrefixCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_texts(drop_prefixed_duplicates(as_paths(c.input))), c.kept);
  }
}

}  // namespace
}  // namespace qv::plugins
