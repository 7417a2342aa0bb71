#include "tessary_native/tessary_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/platform.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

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
  call.written_path = buffer_text(result.written_path, sizeof result.written_path, ok);
  call.reserved_text = buffer_text(result.reserved_text, sizeof result.reserved_text, ok);
  call.status = buffer_text(result.status, sizeof result.status, ok);
  call.error = buffer_text(result.error, sizeof result.error, ok);
  return call;
}

StoreCall call_store(const StoreRequest& request, const std::string& data) {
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
    result.ok = true;
  } catch (const nlohmann::json::exception& e) {
    result.error = std::string("query.mjs printed no JSON: ") + e.what() + "\n" + run->out;
  }
  return result;
}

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
  if (!std::filesystem::exists(directory, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qv::test
