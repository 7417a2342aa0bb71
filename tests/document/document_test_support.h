#pragma once

// Helpers shared by the document tests.

#include <string>

#include <gtest/gtest.h>

namespace qv::document {

// Replaces every "{dir}" with the scratch directory.
inline std::string in_dir(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at))
    text.replace(at, 5, dir);
  return text;
}

// An expected message ending in '*' only fixes the start; the rest is the JSON
// library's own description.
inline void expect_message(const std::string& actual, const std::string& expected) {
  if (expected.ends_with('*'))
    EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 1))) << actual;
  else
    EXPECT_EQ(actual, expected);
}

}  // namespace qv::document
