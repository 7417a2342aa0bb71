#pragma once

// Helpers of the store tests: calling the library as the engine does, and
// reading what it wrote back with DuckDB (tests/duckdb/query.mjs), a reader
// that shares no code with the writer.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/tessary_native.h"
#include "support/test_support.h"

namespace qv::test {

// The outcome of one call, with the result texts copied out.
struct StoreCall {
  int rc = 0;
  std::uint64_t rows = 0;
  std::string written_path;
  std::string reserved_text;
  std::string status;
  std::string error;
  bool texts_terminated = true;  // every result buffer held a zero byte
};

struct StoreRequest {
  std::string workspace;
  std::string pipeline_id = "line-1";
  std::optional<std::string> label = std::nullopt;
  std::int32_t layout_version = TESSARY_LAYOUT_VERSION;
  std::int32_t flags = 0;
};

// Calls the exported function of the shared library with a zero-filled result.
StoreCall call_store(const StoreRequest& request, const std::string& data);

// Copies the texts out of a result the library filled.
StoreCall read_result(int rc, const TessaryWriteResult& result);

// Runs SQL through DuckDB; the rows as a JSON array, or the reader's error
// when it failed (a test then fails with that text). Types DuckDB reports as
// BIGINT or TIMESTAMP come back as text: cast in SQL to compare them.
struct QueryResult {
  bool ok = false;
  nlohmann::json rows;
  std::string error;
};
QueryResult duckdb_query(const std::string& sql);

// Why the store cannot be read back here, or empty when it can: Windows builds
// tested under Wine have no Node.js for Windows to run DuckDB with.
std::string duckdb_unavailable_reason();

#define QV_SKIP_WITHOUT_DUCKDB()                                                 \
  do {                                                                           \
    if (std::string why = ::qv::test::duckdb_unavailable_reason(); !why.empty()) \
      GTEST_SKIP() << why;                                                       \
  } while (false)

// The path as a quoted SQL string literal.
std::string sql_text(const std::string& text);

// Regular files below the directory, sorted; empty when it does not exist.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& directory);

// The "*.parquet" files below the directory, as a reader's glob finds them.
std::vector<std::filesystem::path> parquet_files_under(const std::filesystem::path& directory);

// Every row of every "*.parquet" file below the directory, read with the
// store's own reader; a file it cannot read fails the calling test.
struct StoredRow {
  std::string name;
  std::optional<double> value;
  std::optional<std::string> value_text;
  std::int64_t run_time = 0;
  std::string file;
};
std::vector<StoredRow> read_store(const std::filesystem::path& directory);

// What the store holds of calls that number themselves in a "call" member
// (as qv_tessary_writer's do): how often each call's "call" row occurs, and
// all rows. Every call's rows exactly once means: each count is 1 and
// rows == 6 * calls.size().
struct CallCensus {
  std::map<long long, int> calls;
  std::size_t rows = 0;
};
CallCensus call_census(const std::filesystem::path& directory);

// The same, counted by DuckDB over "<directory>/**/*.parquet".
CallCensus duckdb_call_census(const std::filesystem::path& directory);

// A call's data as qv_tessary_writer makes it: six members, the first
// "call" holding the call's number.
std::string call_data(long long call);

// 2026-12-15T00:00:00Z: generated run times start here, one second per call.
inline constexpr std::int64_t kDayStart = 1797292800000000;

// One call through the static library (where fault plans reach), at the
// generated time of its number.
StoreCall write_call(const std::string& workspace, long long call, bool merge = true,
                     const std::string& pipeline_id = "line-1");

// The partition the generated calls go to.
std::filesystem::path day_partition(const std::string& workspace,
                                    const std::string& pipeline_id = "line-1");

// Runs qv_tessary_writer (tests/programs/tessary_writer.cpp) with the arguments.
ProgramRun run_writer(const std::vector<std::string>& args);

// Names in the directory that are not whole "*.parquet" files or the lock
// file: temporary files and markers a finished write or merge must not leave.
std::vector<std::string> leftovers(const std::filesystem::path& partition);

}  // namespace qv::test
