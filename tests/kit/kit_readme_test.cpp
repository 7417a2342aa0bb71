// The plugin kit's README shows the example project's stateful step: its code
// blocks must stay the code that the package check builds and runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(QV_TEST_SOURCE_DIR) / "..";

// The text from the line that starts with `first` to the end of the line that
// starts with `last`, or empty.
std::string excerpt(const std::string& text_in, const std::string& first, const std::string& last) {
  const std::string text = "\n" + text_in;
  const auto begin = text.find("\n" + first);
  if (begin == std::string::npos) return "";
  const auto end_line = text.find("\n" + last, begin + 1);
  if (end_line == std::string::npos) return "";
  const auto end = text.find('\n', end_line + 1);
  return text.substr(begin + 1, end - begin);
}

TEST(KitReadme, ShowsTheExampleProjectsMovingAverageAsItIs) {
  const std::string readme = read_file(kRoot / "cmake/plugin-kit-README.md");
  const std::string example = read_file(kRoot / "examples/plugin-project/my_steps.cpp");
  const std::string shown =
      excerpt(readme, "struct Window {",
              "                                                destroy_window};");
  ASSERT_FALSE(shown.empty()) << "the README shows no moving average";
  // Between the two, the example has comments of its own the README tells in prose.
  for (const auto& [first, last] : {std::pair<std::string, std::string>{"struct Window {", "};"},
                                    {"std::int32_t create_window(", "}"},
                                    {"std::int32_t moving_average(", "}"}}) {
    SCOPED_TRACE(first);
    const std::string in_readme = excerpt(shown, first, last);
    ASSERT_FALSE(in_readme.empty());
    EXPECT_NE(example.find(in_readme), std::string::npos) << in_readme;
  }
}

}  // namespace
}  // namespace qv::test
