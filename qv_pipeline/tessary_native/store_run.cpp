#include "tessary_native/store_run.h"

#include <cstdio>
#include <cstring>
#include <expected>
#include <new>
#include <string>

#include "tessary_native/compaction.h"
#include "tessary_native/parquet_file.h"
#include "tessary_native/part_file_write.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/result_text.h"
#include "tessary_native/store_paths.h"
#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

struct Written {
  std::uint64_t rows = 0;
  std::string path;       // empty when no file was written
  std::string directory;  // the partition written to
};

std::expected<void, std::string> check_request(const TessaryWriteRequest& request) {
  if (request.layout_version != TESSARY_LAYOUT_VERSION) {
    return std::unexpected("unsupported layout version " + std::to_string(request.layout_version) +
                           " (this library writes layout " +
                           std::to_string(TESSARY_LAYOUT_VERSION) + ")");
  }
  if (request.flags != 0) {
    return std::unexpected("unsupported flags " + std::to_string(request.flags) +
                           " (no flags are defined; pass 0)");
  }
  if (request.workspace_root == nullptr || request.workspace_root[0] == '\0') {
    return std::unexpected(std::string("workspace root is missing"));
  }
  if (request.pipeline_id == nullptr) return std::unexpected(std::string("pipeline id is missing"));
  if (auto id = check_pipeline_id(request.pipeline_id); !id) return id;
  if (request.pipeline_label != nullptr && !is_valid_utf8(request.pipeline_label)) {
    return std::unexpected(std::string("pipeline label is not valid UTF-8"));
  }
  return {};
}

std::string merge_status(const std::string& directory, const CompactionReport& report) {
  std::string status;
  if (!report.outputs.empty()) {
    const std::string last = join_path(directory, report.outputs.back());
    status = "; merged " + std::to_string(report.files_merged) + " files into ";
    if (report.outputs.size() == 1)
      status += "'" + last + "'";
    else
      status += std::to_string(report.outputs.size()) + " (the last '" + last + "')";
  }
  // Left in place and out of the merge; verify names them too.
  if (!report.left_out.empty()) status += "; left out " + report.left_out.front();
  return status;
}

// Merging after a write is housekeeping: the call's rows are already stored
// and durable, so a problem here is reported in the status, not as failure.
std::string merge_after_write(const std::string& directory, std::int64_t now) {
  auto files = list_partition(directory);
  if (!files) return "; merging deferred: " + files.error();
  if (!needs_maintenance(*files, MergeMode::kTiered, now)) return std::string();
  auto report = compact_partition(directory, CompactionOptions{});
  if (!report) return "; merging deferred: " + report.error();
  return merge_status(directory, *report);
}

std::expected<Written, std::string> write_request(const TessaryWriteRequest& request,
                                                  const char* data, std::int64_t run_time) {
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
  auto rows = measurement_rows(data);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An empty batch is not an error, but an empty file would only be noise
  // for every reader of the store.
  if (rows->empty()) return Written{};

  MeasurementTable table;
  table.run_time = run_time;
  table.pipeline_id = request.pipeline_id;
  if (request.pipeline_label != nullptr) table.pipeline_label = request.pipeline_label;
  table.rows = std::move(*rows);
  auto bytes = encode_measurement_file(table, request.layout_version);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string directory =
      partition_directory(request.workspace_root, request.pipeline_id, table.run_time);
  auto path = write_part_file(directory, table.run_time, *bytes);
  if (!path) return std::unexpected(std::move(path.error()));
  return Written{table.rows.size(), std::move(*path), directory};
}

std::string status_of(const Written& written, const std::string& merge_status) {
  if (written.path.empty()) return "wrote 0 rows: the data has no members, no file written";
  const char* noun = written.rows == 1 ? " row" : " rows";
  return "wrote " + std::to_string(written.rows) + noun + " to '" + written.path + "'" +
         merge_status;
}

// Once the call's file is named and flushed its rows are stored: whatever
// merging or the status text then throws is told in the status, never as a
// failure, or a caller that retries would store the rows twice.
void report_stored(TessaryWriteResult* result, const Written& written,
                   const WriteOptions& options) noexcept {
  result->rows_written = written.rows;
  copy_whole_text(result->written_path, sizeof result->written_path, written.path);
  const char* problem = nullptr;
  char reason[256] = "";
  try {
    std::string merged;
    if (options.merge && !written.path.empty()) {
      merged = merge_after_write(written.directory, now_micros());
    }
    copy_text(result->status, sizeof result->status, status_of(written, merged));
    return;
  } catch (const std::bad_alloc&) {
    problem = "out of memory";
  } catch (const std::exception& e) {
    std::snprintf(reason, sizeof reason, "internal error: %s", e.what());
    problem = reason;
  } catch (...) {
    problem = "internal error of unknown kind";
  }
  // Formatted without allocating: memory may be what ran out.
  char text[TESSARY_TEXT_CAPACITY];
  std::snprintf(text, sizeof text, "wrote %llu %s to '%s'; merging deferred: %s",
                static_cast<unsigned long long>(written.rows), written.rows == 1 ? "row" : "rows",
                written.path.c_str(), problem);
  copy_text(result->status, sizeof result->status, text);
}

// Records the failure and returns the C interface's failure value.
std::int32_t fail(TessaryWriteResult* result, std::string_view message) noexcept {
  copy_text(result->error, sizeof result->error, message);
  return 0;
}

}  // namespace

std::int32_t write_measurements_run(const TessaryWriteRequest* request, const char* data,
                                    TessaryWriteResult* result) noexcept {
  return write_measurements_at(request, data, result, now_micros(), WriteOptions{});
}

std::int32_t write_measurements_at(const TessaryWriteRequest* request, const char* data,
                                   TessaryWriteResult* result, std::int64_t run_time_micros,
                                   const WriteOptions& options) noexcept {
  // Without a result neither success nor the reason of a failure can be told,
  // so nothing is written.
  if (result == nullptr) return 0;
  std::memset(result, 0, sizeof *result);
  if (request == nullptr) return fail(result, "request is null");
  if (data == nullptr) return fail(result, "data is null");
  // Nothing may cross the C boundary as an exception.
  try {
    auto written = write_request(*request, data, run_time_micros);
    if (!written) return fail(result, written.error());
    report_stored(result, *written, options);
    return 1;
  } catch (const std::bad_alloc&) {
    return fail(result, "out of memory");
  } catch (const std::exception& e) {
    // Formatted without allocating: the handler must not throw in turn.
    char text[TESSARY_TEXT_CAPACITY];
    std::snprintf(text, sizeof text, "internal error: %s", e.what());
    return fail(result, text);
  } catch (...) {
    return fail(result, "internal error of unknown kind");
  }
}

}  // namespace qv::tessary
