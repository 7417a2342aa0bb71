/*
 * Feeds argument lists to parse_siggen_options and checks the parsed paths and prefix, or the
 * usage text where a list is refused. One loop runs the whole table, so a further rule can be
 * covered by adding a row.
 */
#include "header_generator/siggen_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::siggen {
namespace {

// Rows with ok false leave the last three fields empty; they are not compared.
struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  std::vector<std::string> catalog_paths;  // if ok
  std::string output_path;
  std::string only_prefix;
};

// An option takes the next argument whatever it looks like: in --steps --out --out a.h, the first
// --out is a catalog path and the second is the option. An option at the very end has no value and
// counts as not given, which matters for --steps and --out but not for --only.
const OptionsCase kOptionsCases[] = {
    {"minimal", {"--steps", "a.jsonld", "--out", "a.h"}, true, {"a.jsonld"}, "a.h", ""},
    {"repeated steps keep order, later out and only win",
     {"--steps", "b", "--out", "1.h", "--steps", "a", "--only", "x", "--out", "2.h", "--only", "y"},
     true,
     {"b", "a"},
     "2.h",
     "y"},
    {"unknown arguments skipped",
     {"stray", "--steps", "a", "--verbose", "--out", "a.h"},
     true,
     {"a"},
     "a.h",
     ""},
    {"value taken even when it looks like an option",
     {"--steps", "--out", "--out", "a.h"},
     true,
     {"--out"},
     "a.h",
     ""},
    {"trailing only without value skipped",
     {"--steps", "a", "--out", "a.h", "--only"},
     true,
     {"a"},
     "a.h",
     ""},
    {"options compared case-sensitively",
     {"--STEPS", "a", "--steps", "b", "--out", "a.h"},
     true,
     {"b"},
     "a.h",
     ""},
    {"no arguments", {}, false, {}, "", ""},
    {"no steps", {"--out", "a.h"}, false, {}, "", ""},
    {"no out", {"--steps", "a"}, false, {}, "", ""},
    {"empty out", {"--steps", "a", "--out", ""}, false, {}, "", ""},
    {"trailing out without value", {"--steps", "a", "--out"}, false, {}, "", ""},
    {"trailing steps without value", {"--out", "a.h", "--steps"}, false, {}, "", ""},
    {"help", {"--steps", "a", "--out", "a.h", "--help"}, false, {}, "", ""},
    {"short help", {"-h", "--steps", "a", "--out", "a.h"}, false, {}, "", ""},
};

TEST(ParseSiggenOptions, Cases) {
  for (const OptionsCase& c : kOptionsCases) {
    SCOPED_TRACE(c.name);
    auto options = parse_siggen_options(c.args);
    // Must be an ASSERT: the branches below read the value or the error, and only one of them
    // exists.
    ASSERT_EQ(options.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(options->catalog_paths, c.catalog_paths);
      EXPECT_EQ(options->output_path, c.output_path);
      EXPECT_EQ(options->only_prefix, c.only_prefix);
    } else {
      EXPECT_EQ(options.error(),
                "Usage: qv_siggen --steps <path> [--steps <path> ...] --out <path> [--only "
                "<iri_prefix>]\n");
    }
  }
}

}  // namespace
}  // namespace qv::siggen
