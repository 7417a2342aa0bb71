// The exported call as the engine meets it: refusals leave nothing behind,
// texts always fit their buffers, empty batches write no file.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_support.h"
#include "tessary_native/tessary_support.h"

namespace qv::test {
namespace {

// The cases list the request's fields in order and stop early where the defaults will do:
// workspace, pipeline id, label, layout version, flags.
struct RefusalCase {
  const char* name;
  StoreRequest request;  // workspace is filled in by the test
  std::string data;
  std::string error;
};

TEST(StoreCall, RefusalsWriteNothing) {
  // Valid data, so that a refusal in the cases using it can come only from the request.
  const std::string kOk = R"({"a": 1})";
  // The messages are compared in full. A control character is quoted as its hex code, so a newline
  // becomes \x0a, while an invalid UTF-8 byte is passed through as it is. The text after "not
  // valid JSON" is the JSON library's own and may change with that library.
  const RefusalCase cases[] = {
      {"empty id", {"", ""}, kOk, "pipeline id is empty"},
      {"dot dot", {"", ".."}, kOk, "pipeline id '..' is not a directory name"},
      {"climbing id", {"", "../escape"}, kOk, "pipeline id '../escape' contains a path separator"},
      {"nested id", {"", "a/b"}, kOk, "pipeline id 'a/b' contains a path separator"},
      {"backslash", {"", "a\\b"}, kOk, "pipeline id 'a\\b' contains a path separator"},
      {"newline", {"", "a\nb"}, kOk, "pipeline id 'a\\x0ab' contains a control character"},
      {"bad UTF-8 id", {"", "a\xff"}, kOk, "pipeline id 'a\xff' is not valid UTF-8"},
      {"bad UTF-8 label", {"", "line-1", "\xc3"}, kOk, "pipeline label is not valid UTF-8"},
      {"layout 19",
       {"", "line-1", std::nullopt, 19},
       kOk,
       "unsupported layout version 19 (this library writes layout 20)"},
      {"flags 1",
       {"", "line-1", std::nullopt, 20, 1},
       kOk,
       "unsupported flags 1 (no flags are defined; pass 0)"},
      {"not JSON",
       {"", "line-1"},
       "temp=21.5",
       "data is not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 2: "
       "syntax error while parsing value - invalid literal; last read: 'te'"},
      {"a number",
       {"", "line-1"},
       "21.5",
       "data must be a JSON object or an array of JSON objects, not number"},
      {"array of numbers",
       {"", "line-1"},
       "[1]",
       "data array element 0 is not a JSON object but number"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    StoreRequest request = c.request;
    request.workspace = dir.file("ws");
    StoreCall call = call_store(request, c.data);
    EXPECT_EQ(call.rc, 0);
    EXPECT_EQ(call.error, c.error);
    EXPECT_EQ(call.status, "");
    EXPECT_EQ(call.rows, 0u);
    EXPECT_TRUE(files_under(dir.path()).empty());
    // Stricter than finding no files: even an empty workspace directory would show that the
    // refusal came too late.
    EXPECT_FALSE(std::filesystem::exists(dir.file("ws"))) << "nothing created";
  }
}

TEST(StoreCall, EmptyWorkspaceRootIsRefused) {
  // The request gives the root alone and leaves the other fields at their defaults, so the refusal
  // is about the root.
  StoreCall call = call_store({""}, R"({"a": 1})");
  EXPECT_EQ(call.rc, 0);
  EXPECT_EQ(call.error, "workspace root is missing");
}

TEST(StoreCall, NullPointersAreFailuresWithATextWhereOneCanBeWritten) {
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  TessaryWriteRequest request{ws.c_str(), "line-1", nullptr, 20, 0};
  TessaryWriteResult result;

  // Cleared before each call that gets a result, so that an error text from an earlier call cannot
  // pass for the new one.
  std::memset(&result, 0, sizeof result);
  StoreCall call =
      read_result(qv_tessary_write_demo_measurements_run(nullptr, "{}", &result), result);
  EXPECT_EQ(call.rc, 0);
  EXPECT_EQ(call.error, "request is null");

  std::memset(&result, 0, sizeof result);
  call = read_result(qv_tessary_write_demo_measurements_run(&request, nullptr, &result), result);
  EXPECT_EQ(call.rc, 0);
  EXPECT_EQ(call.error, "data is null");

  // Without a result there is nowhere to put a text, so the return code is the only sign of
  // failure.
  EXPECT_EQ(qv_tessary_write_demo_measurements_run(&request, R"({"a": 1})", nullptr), 0);

  // Pointers to members let one loop null the two fields in turn, each in a fresh copy of the
  // request.
  for (auto field : {&TessaryWriteRequest::workspace_root, &TessaryWriteRequest::pipeline_id}) {
    TessaryWriteRequest missing = request;
    missing.*field = nullptr;
    std::memset(&result, 0, sizeof result);
    call = read_result(qv_tessary_write_demo_measurements_run(&missing, "{}", &result), result);
    EXPECT_EQ(call.rc, 0);
    // Just the shared part of the text is checked, since the two messages name different fields.
    EXPECT_NE(call.error.find("is missing"), std::string::npos) << call.error;
  }
  EXPECT_TRUE(files_under(dir.path()).empty());
}

TEST(StoreCall, EmptyBatchSucceedsWithoutAFile) {
  for (const char* data : {"{}", "[]", "[{}, {}]"}) {
    SCOPED_TRACE(data);
    ScratchDir dir;
    StoreCall call = call_store({dir.file("ws")}, data);
    // An empty batch counts as a success, so callers cannot take a return code of 1 to mean that a
    // file exists; the empty written path tells them.
    EXPECT_EQ(call.rc, 1) << call.error;
    EXPECT_EQ(call.rows, 0u);
    EXPECT_EQ(call.written_path, "");
    EXPECT_EQ(call.status, "wrote 0 rows: the data has no members, no file written");
    EXPECT_FALSE(std::filesystem::exists(dir.file("ws")));
  }
}

TEST(StoreCall, ResultFieldsOnSuccess) {
  ScratchDir dir;
  // The root ends in a slash and the label is empty rather than missing. The path check below
  // expects a single separator after the root, so the extra slash must not show up in the result.
  StoreCall call = call_store({dir.file("ws") + "/", "line-1", ""}, R"({"one": 1})");
  ASSERT_EQ(call.rc, 1) << call.error;
  EXPECT_EQ(call.rows, 1u);
  // One row is written in the singular; other counts say "rows".
  EXPECT_EQ(call.status, "wrote 1 row to '" + call.written_path + "'");
  EXPECT_EQ(call.reserved_text, "");
  EXPECT_EQ(call.error, "");
  // Both sides go through native_separators, so that a mix of slashes and backslashes on Windows
  // does not matter.
  EXPECT_EQ(native_separators(call.written_path)
                .rfind(native_separators(dir.file("ws") + "/line-1/date="), 0),
            0u)
      << call.written_path;
  EXPECT_TRUE(std::filesystem::is_regular_file(call.written_path));
  const std::string bytes = read_file(call.written_path);
  // The opening magic, the footer length and the closing magic take four bytes each, so no Parquet
  // file is shorter. It also keeps the subtraction below from wrapping.
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 4), "PAR1");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
}

// A workspace path near the system's limit: the status names the file but
// must be cut to its buffer; the written path is left empty rather than cut.
TEST(StoreCall, LongWorkspacePathsGiveCutButTerminatedTexts) {
  QV_SKIP_ON_WINDOWS("paths beyond 260 characters need the system's long-path support");
  ScratchDir dir;
  std::string ws = dir.path().string();
  while (ws.size() < 1500) ws += "/" + std::string(200, 'd');
  // A step of the loop adds 201 characters, so the path ends up between 1500 and 1700 long: too
  // much for the status buffer, yet within what the system accepts. No single name is longer than
  // 200.
  StoreCall ok = call_store({ws, "line-1"}, R"({"a": 1})");
  ASSERT_EQ(ok.rc, 1) << ok.error;
  EXPECT_TRUE(ok.texts_terminated);
  EXPECT_EQ(ok.written_path, "");
  // 1023 characters and the terminating zero make 1024 bytes, and the last three characters are
  // the dots that mark the cut.
  EXPECT_EQ(ok.status.size(), 1023u);
  EXPECT_EQ(ok.status.rfind("wrote 1 row to '" + ws.substr(0, 100), 0), 0u);
  EXPECT_EQ(ok.status.substr(1020), "...");
  // The texts were cut, but the write itself was complete.
  EXPECT_EQ(files_under(dir.path()).size(), 1u);

  // Past the system's path limit the write fails; the error quotes the path.
  std::string too_long = dir.path().string();
  while (too_long.size() < 5000) too_long += "/" + std::string(250, 'e');
  // The names are 250 long, below the usual limit of 255 for one name, so it is the length of the
  // whole path that makes this fail.
  StoreCall failed = call_store({too_long, "line-1"}, R"({"a": 1})");
  EXPECT_EQ(failed.rc, 0);
  EXPECT_TRUE(failed.texts_terminated);
  EXPECT_EQ(failed.error.size(), 1023u);
  EXPECT_EQ(failed.error.rfind("cannot create directory '" + dir.path().string(), 0), 0u)
      << failed.error;
  EXPECT_EQ(failed.error.substr(1020), "...");
  // The one file is still that of the first call.
  EXPECT_EQ(files_under(dir.path()).size(), 1u);
}

TEST(StoreCall, UnwritableWorkspaceNamesPathAndReason) {
  ScratchDir dir;
  // A plain file in the place of the root stops directory creation for any user, whereas missing
  // permissions would not stop root.
  write_file(dir.path() / "plain-file", "not a directory");
  StoreCall call = call_store({dir.file("plain-file"), "line-1"}, R"({"a": 1})");
  EXPECT_EQ(call.rc, 0);
#if defined(_WIN32)
  // The reason is the system's own text, worded differently by each version.
  const std::string prefix = "cannot create directory '" + dir.file("plain-file") + "': ";
  EXPECT_TRUE(call.error.starts_with(prefix) && call.error.size() > prefix.size()) << call.error;
#else
  EXPECT_EQ(call.error,
            "cannot create directory '" + dir.file("plain-file") + "': Not a directory");
#endif
}

}  // namespace
}  // namespace qv::test
