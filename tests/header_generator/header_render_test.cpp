/*
 * Pins down the exact text of a rendered header. A table checks string escaping by itself, and two
 * tests compare the output for no entries and for one handmade entry with literal text. The last
 * takes a catalog file through loading, collecting and rendering and compares the result with the
 * golden header.
 */
#include "header_generator/header_render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "catalog/step_catalog.h"
#include "support/test_support.h"

namespace qv::siggen {
namespace {

const std::filesystem::path kDataDir =
    std::filesystem::path(QV_TEST_SOURCE_DIR) / "header_generator/data";

// The texts are std::string so that a case can contain a nul byte, with its length given
// explicitly.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Control bytes become octal escapes of three digits, the most such an escape can take: byte 1
// followed by the digit 7 gives \0017 and reads back as the same two characters. A question mark
// after another one is escaped, so no trigraph can form.
const EscapeCase kEscapeCases[] = {
    {"plain IRI unchanged", "https://w3id.org/qv/qv#basic-io/Step?x=1&y=%20",
     "https://w3id.org/qv/qv#basic-io/Step?x=1&y=%20"},
    {"quote", "a\"b", "a\\\"b"},
    {"backslash", "a\\b", "a\\\\b"},
    {"octal escape cannot take the digits after it", "\0017", "\\0017"},
    {"tab and line feed", "\t\n", "\\011\\012"},
    {"nul byte", std::string("a\0b", 3), "a\\000b"},
    {"unit separator and delete", "\x1f\x7f", "\\037\\177"},
    {"UTF-8 unchanged", "\xc3\xa9", "\xc3\xa9"},
    {"no trigraph", "a?\?=b?\?\?", "a?\\?=b?\\?\\?"},
    {"single question marks unchanged", "?a?", "?a?"},
};

TEST(EscapeCppString, Cases) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_cpp_string(c.text), c.expected);
  }
}

TEST(RenderHeader, NoStepsGivesTheNamespaceFrames) {
  EXPECT_EQ(render_header({}),
            "#pragma once\n"
            "#include <cstddef>\n"
            "namespace qv_generated {\n"
            "}  // namespace qv_generated\n"
            "namespace qv_sig {\n"
            "}  // namespace qv_sig\n");
}

// The renderer takes names as they come: an empty identifier yields kIri and a struct without a
// name. Making names valid is left to the collecting stage before it.
TEST(RenderHeader, EmptyIdentifiersAndEscapedIri) {
  StepEntry entry{.iri = "urn:x\"y/",
                  .sig_hash = "0123abcd",
                  .identifier = "",
                  .parameter_names = {"", "_1"},
                  .input_names = {},
                  .output_names = {"o"}};
  EXPECT_EQ(render_header({entry}),
            "#pragma once\n"
            "#include <cstddef>\n"
            "namespace qv_generated {\n"
            "inline constexpr const char* kIri = \"urn:x\\\"y/\";\n"
            "inline constexpr const char* kSigHash = \"0123abcd\";\n"
            "}  // namespace qv_generated\n"
            "namespace qv_sig {\n"
            "struct  {\n"
            "  static constexpr size_t kParamCount = 2;\n"
            "  static constexpr size_t P_ = 0;\n"
            "  static constexpr size_t P__1 = 1;\n"
            "  static constexpr size_t kInputCount = 0;\n"
            "  static constexpr size_t kOutputCount = 1;\n"
            "  static constexpr size_t O_o = 0;\n"
            "};\n"
            "}  // namespace qv_sig\n");
}

TEST(RenderHeader, GoldenCatalog) {
  auto catalog = catalog::load_step_catalog({(kDataDir / "golden_catalog.jsonld").string()});
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  EXPECT_EQ(render_header(collect_step_entries(*catalog, "")),
            test::read_file(kDataDir / "golden_catalog_sig.h"));
}

}  // namespace
}  // namespace qv::siggen
