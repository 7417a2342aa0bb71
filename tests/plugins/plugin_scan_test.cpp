#include "plugins/plugin_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::plugins {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> as_paths(const std::vector<std::string>& texts) {
  return std::vector<fs::path>(texts.begin(), texts.end());
}

std::vector<std::string> as_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const fs::path& path : paths) texts.push_back(path.string());
  return texts;
}

struct ExtensionCase {
  const char* path;
  bool plugin;
};

const ExtensionCase kExtensionCases[] = {
    {"a.so", true},    {"dir/a.so", true},  {"liba.so", true},   {"a.tar.so", true},
    {"..so", true},                                          // its last "." is not its only one
    {"X.SO", false},   {"a.So", false},     {".so", false},  // a leading "." alone is no extension
    {"a.so.1", false}, {"a.so.bak", false}, {"a.dll", false},    {"aso", false},
    {"so", false},     {"a.", false},       {"dir.so/a", false}, {".", false},
    {"..", false},     {"", false},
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

const OrderCase kOrderCases[] = {
    {"directories first", {"b/a.so", "a/z.so"}, {"a/z.so", "b/a.so"}},
    // Element by element: "b" is a leading part of "b.so", whereas plain text
    // order would put "b." before "b/".
    {"shorter element first", {"a/b.so", "a/b/c.so"}, {"a/b/c.so", "a/b.so"}},
    {"separator is no character", {"a-b/x.so", "a/b/x.so"}, {"a/b/x.so", "a-b/x.so"}},
    {"separator runs count once", {"a//b.so", "a/a.so"}, {"a/a.so", "a//b.so"}},
    {"case-sensitive", {"b.so", "a.so", "B.so"}, {"B.so", "a.so", "b.so"}},
    {"relative before rooted", {"/z/a.so", "rel/a.so"}, {"rel/a.so", "/z/a.so"}},
    {"unsigned bytes", {"\xc3\xa9.so", "z.so"}, {"z.so", "\xc3\xa9.so"}},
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

const PrefixCase kPrefixCases[] = {
    {"twin in the same directory", {"d/foo.so", "d/libfoo.so"}, {"d/foo.so"}},
    {"twin elsewhere, other case", {"a/libFoo.so", "b/foo.so"}, {"b/foo.so"}},
    {"upper-case prefix", {"d/LIBFOO.so", "e/Foo.so"}, {"e/Foo.so"}},
    {"alone", {"d/libfoo.so"}, {"d/libfoo.so"}},
    {"prefix only", {"d/lib.so"}, {"d/lib.so"}},
    {"one prefix removed at a time", {"d/liblibfoo.so", "d/libfoo.so"}, {"d/libfoo.so"}},
    {"unrelated names", {"d/foo.so", "d/libbar.so"}, {"d/foo.so", "d/libbar.so"}},
    {"same file twice", {"d/libfoo.so", "d/libfoo.so"}, {"d/libfoo.so", "d/libfoo.so"}},
    {"both twins twice", {"d/foo.so", "d/foo.so", "d/libfoo.so"}, {"d/foo.so", "d/foo.so"}},
    {"directory name does not count", {"lib/foo.so", "libfoo/x.so"}, {"lib/foo.so", "libfoo/x.so"}},
};

TEST(DropPrefixedDuplicates, Cases) {
  for (const PrefixCase& c : kPrefixCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_texts(drop_prefixed_duplicates(as_paths(c.input))), c.kept);
  }
}

}  // namespace
}  // namespace qv::plugins
