/*
 * Checks the layer that reads JSON-LD: cutting and joining paths, loading a file, gathering
 * prefixes from "@context", expanding compact IRIs and picking values out of JSON. The context
 * tests write small files into a scratch directory and let load_context follow the names in them.
 * It hands back a prefix map and one message side by side, so a failure does not mean an empty
 * map. The later tests need no files and pin down what the small readers give for values of the
 * wrong kind.
 */
#include "document/json_ld.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "document/document_test_support.h"
#include "document/vocabulary.h"
#include "support/test_support.h"

namespace qv::document {
namespace {

// ADD_FAILURE does not stop the test, which goes on with a null value. Some rows expect the same
// result as null gives, so the recorded failure is what keeps a mistyped row from passing.
Json json(const std::string& text) {
  auto value = parse_json_prefix(text);
  if (!value) ADD_FAILURE() << "bad JSON in test: " << value.error();
  return value.value_or(Json());
}

struct PathCase {
  const char* path;
  const char* directory;
};

// Both separators count on every platform, and the one at the cut is dropped. "/p.jsonld"
// therefore gives "", the same as a bare file name, and "dir/" gives "dir".
TEST(ParentDirectory, CutsAtTheLastSeparatorOfEitherKind) {
  const PathCase cases[] = {
      {"pipes/p.jsonld", "pipes"},
      {"a/b/c.jsonld", "a/b"},
      {"p.jsonld", ""},
      {"", ""},
      {"/p.jsonld", ""},
      {"a\\b\\c.jsonld", "a\\b"},
      {"a\\b/c.jsonld", "a\\b"},
      {"a/b\\c.jsonld", "a/b"},
      {"C:\\pipes\\p.jsonld", "C:\\pipes"},
      {"dir/", "dir"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_directory(c.path), c.directory);
  }
}

struct JoinCase {
  const char* base;
  const char* path;
  bool header_prefixes;  // "http", "https", "file:" instead of "http" alone
  const char* joined;
};

TEST(JoinDocumentPath, JoinsUnlessBaseEmptyOrPathExempt) {
  const JoinCase cases[] = {
      {"", "ctx.jsonld", false, "ctx.jsonld"},
      {"pipes", "ctx.jsonld", false, "pipes/ctx.jsonld"},
      {"pipes", "sub/ctx.jsonld", false, "pipes/sub/ctx.jsonld"},
      {"pipes", "../ctx.jsonld", false, "pipes/../ctx.jsonld"},
      {"pipes", "/abs/ctx.jsonld", false, "pipes//abs/ctx.jsonld"},
      {"pipes", "http://example.org/c", false, "http://example.org/c"},
      {"pipes", "https://example.org/c", false, "https://example.org/c"},
      {"pipes", "httpdocs/c", false, "httpdocs/c"},
      {"pipes", "file:///x/steps.jsonld", false, "pipes/file:///x/steps.jsonld"},
      {"pipes", "file:///x/steps.jsonld", true, "file:///x/steps.jsonld"},
      {"pipes", "file:steps.jsonld", true, "file:steps.jsonld"},
      {"pipes", "https://example.org/s", true, "https://example.org/s"},
      {"pipes", "catalog/steps.jsonld", true, "pipes/catalog/steps.jsonld"},
      {"", "catalog/steps.jsonld", true, "catalog/steps.jsonld"},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    // A braced list cannot be an operand of the conditional operator, so it chooses between two
    // whole calls.
    std::string joined = c.header_prefixes
                             ? join_document_path(c.base, c.path, {"http", "https", "file:"})
                             : join_document_path(c.base, c.path, {"http"});
    EXPECT_EQ(joined, c.joined);
  }
}

TEST(LoadJsonDocument, ReadsTheFirstValueOrNamesTheFailure) {
  test::ScratchDir dir;
  // The text after the first JSON value is ignored. The check below compares the compact dump, so
  // the space after the colon is gone.
  auto good = load_json_document(dir.write("steps.jsonld", R"({"@graph": []} trailing)"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->dump(), R"({"@graph":[]})");

  const std::string missing = dir.file("missing.jsonld");
  auto absent = load_json_document(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "Failed to open RDF document: " + missing);

  // On Linux a directory can be opened for reading and fails only at the read, yet it has to be
  // reported with the same message as a file that cannot be opened.
  auto directory = load_json_document(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "Failed to open RDF document: " + dir.path().string());

  // An empty file, a member without a value, a comment, and broken UTF-8: 0xC3 begins a two-byte
  // sequence, but 0x28 is no continuation byte. The library reports each of them as error 101.
  const char* bad_texts[] = {"", "{\"a\": }", "// comment\n{}", "[\"\xC3\x28\"]"};
  for (const char* text : bad_texts) {
    SCOPED_TRACE(text);
    auto bad = load_json_document(dir.write("bad.jsonld", text));
    ASSERT_FALSE(bad.has_value());
    expect_message(bad.error(), "Failed to parse RDF document: [json.exception.parse_error.101]*");
  }
  // The second '{' is already a syntax error, because a key has to come there. The expected
  // message shows that the depth limit is reported in preference to it.
  auto deep = load_json_document(dir.write("deep.jsonld", std::string(100000, '{')));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "Failed to parse RDF document: nesting deeper than 512 levels");
}

struct ContextCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::string context;                                     // the "@context" value
  // The map expected even when a message is set: prefixes gathered before a failure are kept.
  PrefixMap prefixes;
  std::string message;  // '*' at the end: only the start is fixed
};

// Context values are read with the scratch directory as the top-level
// document's directory; "{dir}" in files, contexts and messages stands for it.
const ContextCase kContextCases[] = {
    {"inline object keeps only string members",
     {},
     R"({"qv": "https://w3id.org/qv/qv#", "n": 5, "t": {"@id": "x"}, "z": null, "l": ["a"]})",
     {{"qv", "https://w3id.org/qv/qv#"}},
     ""},
    {"single string names no file to load",
     {{"ctx.jsonld", R"({"@context": {"qv": "Q#"}})"}},
     R"("ctx.jsonld")",
     {},
     ""},
    {"single string naming a missing file", {}, R"("missing.jsonld")", {}, ""},
    {"same file as the only array element",
     {{"ctx.jsonld", R"({"@context": {"qv": "Q#", "ex": "E#"}})"}},
     R"(["ctx.jsonld"])",
     {{"qv", "Q#"}, {"ex", "E#"}},
     ""},
    {"number, null and other scalars", {}, "5", {}, ""},
    {"null", {}, "null", {}, ""},
    {"other array elements skipped",
     {{"ctx.jsonld", R"({"@context": {"qv": "Q#"}})"}},
     R"([5, null, true, ["ctx.jsonld"], {"a": "A#"}])",
     {{"a", "A#"}},
     ""},
    {"later inline object replaces",
     {},
     R"([{"a": "1", "b": "B"}, {"a": "2"}])",
     {{"a", "2"}, {"b", "B"}},
     ""},
    {"inline then file: inline stays",
     {{"ctx.jsonld", R"({"@context": {"qv": "FILE#", "ex": "E#"}})"}},
     R"([{"qv": "INLINE#"}, "ctx.jsonld"])",
     {{"qv", "INLINE#"}, {"ex", "E#"}},
     ""},
    {"file then inline: inline replaces",
     {{"ctx.jsonld", R"({"@context": {"qv": "FILE#", "ex": "E#"}})"}},
     R"(["ctx.jsonld", {"qv": "INLINE#"}])",
     {{"qv", "INLINE#"}, {"ex", "E#"}},
     ""},
    {"file whose context is an array of its own",
     {{"ctx.jsonld", R"({"@context": [{"a": "1"}, {"a": "2", "b": "B"}]})"}},
     R"([{"b": "OUTER"}, "ctx.jsonld"])",
     {{"a", "2"}, {"b", "OUTER"}},
     ""},
    {"file without @context contributes nothing",
     {{"plain.jsonld", R"({"qv": "Q#"})"}},
     R"(["plain.jsonld"])",
     {},
     ""},
    {"file holding an array contributes nothing",
     {{"list.jsonld", R"([{"@context": {"qv": "Q#"}}])"}},
     R"(["list.jsonld"])",
     {},
     ""},
    {"file whose @context is a single string",
     {{"ctx.jsonld", R"({"@context": "other.jsonld"})"},
      {"other.jsonld", R"({"@context": {"qv": "Q#"}})"}},
     R"(["ctx.jsonld"])",
     {},
     ""},
    {"nested file joined with the top-level directory",
     {{"sub/ctx.jsonld", R"({"@context": ["inner.jsonld", {"b": "B#"}]})"},
      {"inner.jsonld", R"({"@context": {"a": "TOP#"}})"},
      {"sub/inner.jsonld", R"({"@context": {"a": "SUB#"}})"}},
     R"(["sub/ctx.jsonld"])",
     {{"a", "TOP#"}, {"b", "B#"}},
     ""},
    {"nested file fills only missing prefixes",
     {{"ctx.jsonld", R"({"@context": [{"qv": "F1#"}, "inner.jsonld"]})"},
      {"inner.jsonld", R"({"@context": {"qv": "F2#", "x": "X#"}})"}},
     R"(["ctx.jsonld"])",
     {{"qv", "F1#"}, {"x", "X#"}},
     ""},
    {"one file named twice",
     {{"ctx.jsonld", R"({"@context": {"qv": "Q#"}})"}},
     R"(["ctx.jsonld", "ctx.jsonld"])",
     {{"qv", "Q#"}},
     ""},
    {"absolute path is joined all the same",
     {{"ctx.jsonld", R"({"@context": {"qv": "Q#"}})"}},
     R"(["{dir}/ctx.jsonld"])",
     {},
     "Failed to open context file: {dir}/{dir}/ctx.jsonld"},
    {"web address is opened as a file",
     {},
     R"(["https://example.org/context.jsonld"])",
     {},
     "Failed to open context file: https://example.org/context.jsonld"},
    {"missing file",
     {},
     R"(["missing.jsonld"])",
     {},
     "Failed to open context file: {dir}/missing.jsonld"},
    {"directory", {{"sub/x", "{}"}}, R"(["sub"])", {}, "Failed to open context file: {dir}/sub"},
    {"file that is not JSON",
     {{"bad.jsonld", "@context: qv"}},
     R"(["bad.jsonld"])",
     {},
     "Failed to parse context file: [json.exception.parse_error.101]*"},
    {"empty file",
     {{"empty.jsonld", ""}},
     R"(["empty.jsonld"])",
     {},
     "Failed to parse context file: *"},
    {"deeply nested file",
     {{"deep.jsonld", std::string(100000, '[')}},
     R"(["deep.jsonld"])",
     {},
     "Failed to parse context file: nesting deeper than 512 levels"},
    {"failure stops the walk of its array",
     {},
     R"([{"a": "1"}, "missing.jsonld", {"b": "2"}])",
     {{"a", "1"}},
     "Failed to open context file: {dir}/missing.jsonld"},
    {"outer array goes on after a nested failure",
     {{"ctx.jsonld", R"({"@context": [{"p": "P#"}, "gone.jsonld", {"q": "Q#"}]})"}},
     R"(["ctx.jsonld", {"c": "C#"}])",
     {{"p", "P#"}, {"c", "C#"}},
     "Failed to open context file: {dir}/gone.jsonld"},
    {"later message wins",
     {{"ctx.jsonld", R"({"@context": ["gone1.jsonld"]})"}},
     R"(["ctx.jsonld", "gone2.jsonld"])",
     {},
     "Failed to open context file: {dir}/gone2.jsonld"},
    {"later parse failure wins over an earlier open failure",
     {{"ctx.jsonld", R"({"@context": ["gone.jsonld"]})"}, {"bad.jsonld", "{"}},
     R"(["ctx.jsonld", "bad.jsonld"])",
     {},
     "Failed to parse context file: *"},
    {"file that names itself",
     {{"self.jsonld", R"({"@context": [{"s": "S#"}, "self.jsonld"]})"}},
     R"(["self.jsonld"])",
     {{"s", "S#"}},
     "Failed to parse context file: context file includes itself: {dir}/self.jsonld"},
    {"files that name each other",
     {{"a.jsonld", R"({"@context": ["b.jsonld"]})"}, {"b.jsonld", R"({"@context": ["a.jsonld"]})"}},
     R"(["a.jsonld"])",
     {},
     "Failed to parse context file: context file includes itself: {dir}/a.jsonld"},
};

// Inline objects overwrite prefixes, while files only fill in those still absent. A file's context
// is gathered on its own before it is merged: with {"b": "OUTER"} first and a file giving a = 1,
// then a = 2 and b = B, the result is a = 2 and b = OUTER. Names inside a nested file are joined
// with the top-level directory, not with that file's own. A failure ends only the array it occurs
// in, and a later message replaces an earlier one.
TEST(LoadContext, PipelineMessages) {
  for (const ContextCase& c : kContextCases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own directory, since many rows write a ctx.jsonld with different content
    // and others rely on a file being absent.
    test::ScratchDir scratch;
    const std::string dir = scratch.path().string();
    // Inside JSON text the directory is a string literal, escaped as one.
    const std::string json_dir =
        nlohmann::json(dir).dump().substr(1, nlohmann::json(dir).dump().size() - 2);
    // The quotes that dump() adds are cut off above, because "{dir}" already stands inside a JSON
    // string.
    for (const auto& [path, text] : c.files) scratch.write(path, in_dir(text, json_dir));
    // Starts non-empty so that the rows expecting "" prove that load_context clears the message.
    std::string message = "left over";
    PrefixMap prefixes =
        load_context(json(in_dir(c.context, json_dir)), dir, ContextMessages::kPipeline, message);
    EXPECT_EQ(prefixes, c.prefixes);
    // The message holds the path itself, not JSON text, so the unescaped directory is put in. The
    // two differ where paths contain backslashes.
    expect_message(message, in_dir(c.message, dir));
  }
}

// The same failures as in the pipeline table, but with the wording that load_json_document uses.
// The one message variable serves three calls in a row.
TEST(LoadContext, CatalogMessages) {
  test::ScratchDir scratch;
  const std::string dir = scratch.path().string();
  scratch.write("bad.jsonld", "{\"@context\": ");
  std::string message;
  (void)load_context(json(R"(["missing.jsonld"])"), dir, ContextMessages::kCatalog, message);
  EXPECT_EQ(message, "Failed to open RDF document: " + dir + "/missing.jsonld");
  (void)load_context(json(R"(["bad.jsonld"])"), dir, ContextMessages::kCatalog, message);
  expect_message(message, "Failed to parse RDF document: [json.exception.parse_error.101]*");
  (void)load_context(json(R"({"qv": "Q#"})"), dir, ContextMessages::kCatalog, message);
  // The call before left a parse failure here, so an empty text shows that success resets it.
  EXPECT_EQ(message, "");
}

// With a non-empty base even an absolute path is joined to it, so an empty base is what lets the
// full path of the file work as it stands.
TEST(LoadContext, EmptyBaseOpensNamesAsGiven) {
  test::ScratchDir scratch;
  const std::string ctx = scratch.write("ctx.jsonld", R"({"@context": {"qv": "Q#"}})");
  std::string message;
  // The name has to sit in an array, because a context that is a single string loads nothing.
  // Building the array directly also avoids escaping the path for JSON text.
  PrefixMap prefixes = load_context(Json::array({ctx}), "", ContextMessages::kPipeline, message);
  EXPECT_EQ(message, "");
  EXPECT_EQ(prefixes, (PrefixMap{{"qv", "Q#"}}));
}

// Files that each name the next one twice would be read 2^40 times.
TEST(LoadContext, FanOutOfContextFilesEndsInAMessage) {
  test::ScratchDir scratch;
  const std::string dir = scratch.path().string();
  // f0 names f1 twice, f1 names f2 twice, and so on, so fK would be read 2^K times. No file
  // includes itself, so the check for cycles does not end this. Only 41 distinct files exist and
  // the chain is 41 deep, both under 64, so the limit has to count loads.
  for (int i = 0; i < 40; ++i) {
    const std::string next = "f" + std::to_string(i + 1) + ".jsonld";
    scratch.write("f" + std::to_string(i) + ".jsonld",
                  R"({"@context": [")" + next + R"(", ")" + next + R"("]})");
  }
  // The chain ends in a valid context, which leaves the number of loads as the only reason to
  // fail.
  scratch.write("f40.jsonld", R"({"@context": {"end": "E#"}})");
  std::string message;
  (void)load_context(json(R"(["f0.jsonld"])"), dir, ContextMessages::kPipeline, message);
  expect_message(message, "Failed to parse context file: more than 64 context files to load at *");
}

struct ExpandCase {
  const char* text;
  std::string expanded;
};

// The text is split at its first colon, so "qv:a:b" gives the namespace followed by "a:b".
// Prefixes are case-sensitive, and a text with an unknown prefix comes back unchanged.
TEST(ExpandIri, ExpandsKnownPrefixesOfCompactIris) {
  const std::string ns(kVocabularyNamespace);
  // The "WRONG#" entries are traps. "https" and "http" are mapped, yet a rest beginning with "//"
  // has to stay as it is, while "https:x" is expanded. "plain" is mapped too, but a text without a
  // colon is not looked up. The empty prefix is an ordinary entry, used for ":x".
  const PrefixMap prefixes = {
      {"qv", ns}, {"https", "WRONG#"}, {"http", "WRONG#"}, {"", "EMPTY#"}, {"plain", "WRONG#"}};
  const ExpandCase cases[] = {
      {"qv:ProcessingPipeline", ns + "ProcessingPipeline"},
      {"qv:basic-io/OpcuaReaderStep", ns + "basic-io/OpcuaReaderStep"},
      {"qv:", ns},
      {"qv:a:b", ns + "a:b"},
      {"zz:x", "zz:x"},
      {"urn:x", "urn:x"},
      {"QV:x", "QV:x"},
      {"plain", "plain"},
      {"", ""},
      {"https://example.org/x", "https://example.org/x"},
      {"http://example.org/x", "http://example.org/x"},
      {"https:x", "WRONG#x"},
      {":x", "EMPTY#x"},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_iri(prefixes, c.text), c.expanded);
  }
  EXPECT_EQ(expand_iri({}, "qv:x"), "qv:x");
  // The empty prefix has no built-in meaning: without an entry for it, ":x" stays unchanged.
  EXPECT_EQ(expand_iri({}, ":x"), ":x");
}

struct TextCase {
  const char* json;
  const char* text;
};

// An "@id" is followed one level only, and an array is not searched. A value of the wrong kind
// gives "" without an error, so the caller cannot tell it from an empty IRI.
TEST(ReadIri, StringOrStringIdOtherwiseEmpty) {
  const TextCase cases[] = {
      {R"("qv:x")", "qv:x"},
      {R"({"@id": "qv:y", "other": 1})", "qv:y"},
      {R"({"@id": 5})", ""},
      {R"({"@id": {"@id": "z"}})", ""},
      {R"({"id": "z"})", ""},
      {R"(["qv:x"])", ""},
      {"5", ""},
      {"null", ""},
      {"true", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_iri(json(c.json)), c.text);
  }
}

// The carried text is returned only when "@type" is exactly the string "rdf:JSON" and "@value" is
// a string. It is not parsed, so "not json at all" passes through. Anything else is serialised
// whole: strings keep their quotes, and members come out sorted by name, so {"z": 1, "b": 2}
// becomes {"b":2,"z":1}.
TEST(ReadLiteralText, CarriedJsonTextOrCompactSerialisation) {
  const TextCase cases[] = {
      {"5", "5"},
      {"2.5", "2.5"},
      {R"("fast")", R"("fast")"},
      {R"("größe")", R"("größe")"},
      {"true", "true"},
      {"null", "null"},
      {R"([1, "a", {"z": 1, "b": 2}])", R"([1,"a",{"b":2,"z":1}])"},
      {R"({"@type": "rdf:JSON", "@value": "{\"a\":1}"})", R"({"a":1})"},
      {R"({"@type": "rdf:JSON", "@value": "not json at all"})", "not json at all"},
      {R"({"@type": "rdf:JSON", "@value": {"a": 1}})", R"({"@type":"rdf:JSON","@value":{"a":1}})"},
      {R"({"@type": "http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON", "@value": "{\"a\":1}"})",
       R"({"@type":"http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON","@value":"{\"a\":1}"})"},
      {R"({"@type": ["rdf:JSON"], "@value": "1"})", R"({"@type":["rdf:JSON"],"@value":"1"})"},
      {R"({"@type": "rdf:json", "@value": "1"})", R"({"@type":"rdf:json","@value":"1"})"},
      {R"({"@value": "1"})", R"({"@value":"1"})"},
      {R"({"@type": "xsd:int", "@value": 5})", R"({"@type":"xsd:int","@value":5})"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = read_literal_text(json(c.json));
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(ReadLiteralText, InvalidUtf8IsAMessage) {
  // The byte 0xFF never occurs in UTF-8, and the library refuses to serialise it; the reader has
  // to turn that into an error result. The value is built directly because the parser would reject
  // such text.
  EXPECT_FALSE(read_literal_text(Json("a\xFF")).has_value());
  Json literal = {{"@type", "rdf:JSON"}, {"@value", "\xFF"}};
  // Carried text is not serialised, so the same byte comes through unchanged. "failed" would show
  // up if the reader had returned an error.
  EXPECT_EQ(read_literal_text(literal).value_or("failed"), "\xFF");
}

struct ListCase {
  const char* json;
  const char* elements;  // the list as a JSON array
};

// A single object counts as a list of one, even when it is empty. Scalars and null give an empty
// list, not a list holding that value.
TEST(AsList, ArrayOrSingleObjectOtherwiseEmpty) {
  const ListCase cases[] = {
      {R"([1, "a", {"b": 2}])", R"([1,"a",{"b":2}])"},
      {"[]", "[]"},
      {R"({"b": 2})", R"([{"b":2}])"},
      {"{}", "[{}]"},
      {R"("a")", "[]"},
      {"5", "[]"},
      {"false", "[]"},
      {"null", "[]"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<Json> list = as_list(json(c.json));
    // Wrapping the vector in a Json array lets order and content be compared as one text.
    EXPECT_EQ(Json(list).dump(), c.elements);
  }
}

TEST(HasMember, OnlyObjectsHaveMembers) {
  // A member whose value is null is still present.
  EXPECT_TRUE(has_member(json(R"({"@id": null})"), "@id"));
  EXPECT_FALSE(has_member(json(R"({"@ID": 1})"), "@id"));
  EXPECT_FALSE(has_member(json(R"(["@id"])"), "@id"));
  // A string equal to the name, or an array containing it as above, has no members.
  EXPECT_FALSE(has_member(json(R"("@id")"), "@id"));
  EXPECT_FALSE(has_member(json("null"), "@id"));
  EXPECT_FALSE(has_member(json("3"), "@id"));

  // Kept in a variable so that the object outlives the pointers that find_member returns for it.
  Json object = json(R"({"a": [1]})");
  // A null pointer has to stop the test here, because the next line dereferences it.
  ASSERT_NE(find_member(object, "a"), nullptr);
  EXPECT_EQ(find_member(object, "a")->dump(), "[1]");
  EXPECT_EQ(find_member(object, "b"), nullptr);
  EXPECT_EQ(find_member(json("[1]"), "a"), nullptr);
}

}  // namespace
}  // namespace qv::document
