/*
 * Carries the store tests from a call to its checked result. A write goes through either the
 * exported function or the internal one that takes a fixed time, and both outcomes pass through
 * read_result, which copies the texts out of the fixed buffers. Reading back has two independent
 * paths, the store's own reader and DuckDB run in a Node.js process, and both end in the same
 * census so that tests can compare them. The file listing helpers feed the store's reader and the
 * search for leftovers.
 */
#include "tessary_native/tessary_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_support.h"
#include "tessary_native/parquet_reader.h"
#include "tessary_native/store_run.h"

namespace qv::test {
namespace {

// Never reads past `capacity`. It only ever clears `terminated`, so several calls can share one
// flag and a single unterminated buffer stays visible. "abc" and a zero byte in a buffer of 8
// gives "abc" and leaves the flag alone.
std::string buffer_text(const char* buffer, std::size_t capacity, bool& terminated) {
  const void* zero = std::memchr(buffer, '\0', capacity);
  if (zero == nullptr) {
    terminated = false;
    return std::string(buffer, capacity);
  }
  return std::string(buffer, static_cast<const char*>(zero));
}

}  // namespace

StoreCall read_result(int rc, const TessaryWriteResult& result) {
  StoreCall call;
  call.rc = rc;
  call.rows = result.rows_written;
  bool& ok = call.texts_terminated;
  // sizeof gives the full capacity because these members are arrays inside the struct; with
  // pointers it would not.
  call.written_path = buffer_text(result.written_path, sizeof result.written_path, ok);
  call.reserved_text = buffer_text(result.reserved_text, sizeof result.reserved_text, ok);
  call.status = buffer_text(result.status, sizeof result.status, ok);
  call.error = buffer_text(result.error, sizeof result.error, ok);
  return call;
}

StoreCall call_store(const StoreRequest& request, const std::string& data) {
  // Only borrows the strings' characters, so `request` and `data` must outlive the call. An unset
  // label is passed as null, which differs from an empty one.
  TessaryWriteRequest raw{request.workspace.c_str(), request.pipeline_id.c_str(),
                          request.label ? request.label->c_str() : nullptr, request.layout_version,
                          request.flags};
  TessaryWriteResult result;
  std::memset(&result, 0, sizeof result);
  const int rc = qv_tessary_write_demo_measurements_run(&raw, data.c_str(), &result);
  return read_result(rc, result);
}

std::string duckdb_unavailable_reason() {
  return node_unavailable_reason("DuckDB cannot read the store back");
}

// Every failure comes back in `error` with `ok` still false: the process did not run, it exited
// with another code than 0, or its output was no JSON. The process gets 60 seconds.
QueryResult duckdb_query(const std::string& sql) {
  const std::string script = std::string(QV_TEST_SOURCE_DIR) + "/duckdb/query.mjs";
  auto run = platform::run_process({"node", script, sql}, {}, std::chrono::seconds(60));
  QueryResult result;
  if (!run) {
    result.error = "cannot run node (needed to read the store back): " + run.error();
    return result;
  }
  if (run->exit_code != 0) {
    result.error = "DuckDB query failed (exit " + std::to_string(run->exit_code) +
                   "): " + run->err + "\nquery: " + sql;
    return result;
  }
  try {
    result.rows = nlohmann::json::parse(run->out);
    // Set after parsing, so an exception leaves it false.
    result.ok = true;
  } catch (const nlohmann::json::exception& e) {
    result.error = std::string("query.mjs printed no JSON: ") + e.what() + "\n" + run->out;
  }
  return result;
}

// Doubles each single quote, as SQL asks: it's becomes 'it''s'.
std::string sql_text(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

std::vector<std::filesystem::path> files_under(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // The iterator below throws on a missing directory, so that case returns an empty list first.
  if (!std::filesystem::exists(directory, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes results repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::filesystem::path> parquet_files_under(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& file : files_under(directory)) {
    const std::string name = file.filename().string();
    // The extension is only the last part, so "x.parquet.tmp" is out by its ".tmp", and a dot name
    // is out even when it ends in ".parquet".
    if (file.extension() == ".parquet" && !name.starts_with(".")) files.push_back(file);
  }
  return files;
}

// Uses EXPECT and continue because ASSERT cannot return from a function with a result. An
// unreadable file fails the test, and the other files are still read.
std::vector<StoredRow> read_store(const std::filesystem::path& directory) {
  std::vector<StoredRow> rows;
  for (const auto& path : parquet_files_under(directory)) {
    auto source = tessary::open_parquet(path.string());
    EXPECT_TRUE(source.has_value()) << source.error();
    if (!source) continue;
    auto block = tessary::read_whole_file(*source);
    // Closed before the block is checked, so a failed read does not leave the file open.
    tessary::close_parquet(*source);
    EXPECT_TRUE(block.has_value()) << block.error();
    if (!block) continue;
    for (std::size_t i = 0; i < tessary::row_count(*block); ++i) {
      StoredRow row;
      row.name = std::string(tessary::text_at(block->name, i));
      // `values` is indexed by row whether or not a value is present, so `present` has to be asked
      // first; an absent value stays unset.
      if (block->value.present[i]) row.value = block->value.values[i];
      if (block->value_text.present[i])
        row.value_text = std::string(tessary::text_at(block->value_text, i));
      row.run_time = block->run_time.values[i];
      row.file = path.filename().string();
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

CallCensus call_census(const std::filesystem::path& directory) {
  CallCensus census;
  for (const StoredRow& row : read_store(directory)) {
    ++census.rows;
    // Every row counts towards the total, but only a numeric "call" row identifies a call. A call
    // stored twice shows up as a count of 2.
    if (row.name == "call" && row.value) ++census.calls[static_cast<long long>(*row.value)];
  }
  return census;
}

CallCensus duckdb_call_census(const std::filesystem::path& directory) {
  CallCensus census;
  const std::string glob = sql_text((directory / "**" / "*.parquet").string());
  // The call number is made an integer and then text, which the loop below turns back with stoll.
  // The count is cast to INTEGER so that it arrives as a JSON number.
  QueryResult calls = duckdb_query(
      "SELECT value::BIGINT::VARCHAR AS call, count(*)::INTEGER AS n FROM read_parquet(" + glob +
      ") WHERE name = 'call' GROUP BY ALL");
  EXPECT_TRUE(calls.ok) << calls.error;
  QueryResult total = duckdb_query("SELECT count(*)::VARCHAR AS n FROM read_parquet(" + glob + ")");
  EXPECT_TRUE(total.ok) << total.error;
  // An empty census after a failed query cannot pass for a full store, and the failure is already
  // recorded.
  if (!calls.ok || !total.ok) return census;
  for (const auto& row : calls.rows) {
    census.calls[std::stoll(row["call"].get<std::string>())] = row["n"].get<int>();
  }
  census.rows = std::stoull(total.rows[0]["n"].get<std::string>());
  return census;
}

std::string call_data(long long call) {
  // Call 7 gives mean 21.57, min 21.07 and max 22.07. The values repeat every 100 calls, so only
  // "call" tells calls apart.
  const double mean = 21.5 + static_cast<double>(call % 100) / 100.0;
  return "{\"call\": " + std::to_string(call) +
         ", \"nan_count\": 0, \"mean\": " + std::to_string(mean) +
         ", \"min\": " + std::to_string(mean - 0.5) + ", \"max\": " + std::to_string(mean + 0.5) +
         ", \"stddev\": 0.25}";
}

// Goes round the exported function so that the time can be chosen and merging switched off.
StoreCall write_call(const std::string& workspace, long long call, bool merge,
                     const std::string& pipeline_id) {
  TessaryWriteRequest request{workspace.c_str(), pipeline_id.c_str(), "Writer", 20, 0};
  TessaryWriteResult result;
  std::memset(&result, 0, sizeof result);
  const std::string data = call_data(call);
  const int rc = tessary::write_measurements_at(&request, data.c_str(), &result,
                                                kDayStart + call * 1000000, {merge});
  return read_result(rc, result);
}

std::filesystem::path day_partition(const std::string& workspace, const std::string& pipeline_id) {
  return std::filesystem::path(workspace) / pipeline_id / "date=2026-12-15";
}

ProgramRun run_writer(const std::vector<std::string>& args) {
  return run_program(QV_TESSARY_WRITER_EXE, args);
}

// Reports dot files and anything without the ".parquet" extension. The lock file is exempt, since
// it may stay. The search is recursive, and a missing partition gives an empty list.
std::vector<std::string> leftovers(const std::filesystem::path& partition) {
  std::vector<std::string> names;
  for (const auto& file : files_under(partition)) {
    const std::string name = file.filename().string();
    if (name == ".tessary.lock") continue;
    if (name.starts_with(".") || file.extension() != ".parquet") names.push_back(name);
  }
  return names;
}

}  // namespace qv::test
