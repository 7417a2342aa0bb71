#pragma once

// Helpers of the store tests: calling the library as the engine does, and
// reading what it wrote back with DuckDB (tests/duckdb/query.mjs), a reader
// that shares no code with the writer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/tessary_native.h"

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

}  // namespace qv::test
