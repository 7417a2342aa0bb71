// Platform behaviour particular to Windows.

#if defined(_WIN32)

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

TEST(Win32Paths, ExistingDirectoryGetsItsShortForm) {
  test::ScratchDir scratch;
  fs::create_directories(scratch.path() / "a long directory name" / "inner");
  const std::string given = scratch.file("a long directory name/./inner/../inner//");
  const std::string normalized = normalize_directory_path(given);
  EXPECT_EQ(normalized.find('/'), std::string::npos) << normalized;
  EXPECT_EQ(normalized.find(' '), std::string::npos) << normalized;
  EXPECT_NE(normalized.back(), '\\') << normalized;
  EXPECT_TRUE(fs::equivalent(normalized, scratch.path() / "a long directory name" / "inner"))
      << normalized;
}

TEST(Win32Paths, MissingDirectoryKeepsItsLongNormalisedForm) {
  test::ScratchDir scratch;
  const std::string given = scratch.file("not there yet/x/../y");
  const std::string normalized = normalize_directory_path(given);
  EXPECT_TRUE(normalized.ends_with("\\not there yet\\y")) << normalized;
  EXPECT_TRUE(fs::path(normalized).is_absolute()) << normalized;
}

TEST(Win32Paths, RelativeDirectoryIsMadeAbsolute) {
  const std::string normalized = normalize_directory_path("relative\\dir");
  EXPECT_TRUE(fs::path(normalized).is_absolute()) << normalized;
  EXPECT_TRUE(normalized.ends_with("\\relative\\dir")) << normalized;
}

TEST(Win32Environment, EmptyValueIsNotAbsent) {
  const std::string name = "QV_WIN32_TEST_EMPTY";
  ASSERT_TRUE(set_env(name, std::string()));
  EXPECT_EQ(get_env(name), std::string());
  ASSERT_TRUE(set_env(name, std::nullopt));
  EXPECT_EQ(get_env(name), std::nullopt);
}

}  // namespace
}  // namespace qv::platform

#endif
