#pragma once

// The local record of what push has put in a bucket and checked there: one
// small JSON file per pushed file, under <pipeline>/.pushed/<partition>/,
// written like the store's own files (a temporary name, flushed, then renamed
// and the directory flushed), so a crash leaves either the whole record or
// none. No record means "not known to be pushed": the next push asks the
// bucket again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/files.h"

namespace qv::tessary_tool {

struct PushRecord {
  std::string url;  // "s3://BUCKET/KEY"
  std::string endpoint;
  std::uint64_t bytes = 0;
  std::string etag;  // as the bucket gave it, checked against the local file
};

inline constexpr std::string_view kPushRecordDirectory = ".pushed";

// Nothing when there is no record or it cannot be read.
[[nodiscard]] std::optional<PushRecord> read_push_record(const std::string& pipeline_path,
                                                         const std::string& partition,
                                                         const std::string& file_name);

[[nodiscard]] std::expected<void, std::string> write_push_record(const std::string& pipeline_path,
                                                                 const std::string& partition,
                                                                 const std::string& file_name,
                                                                 const PushRecord& record);

// Removes a partition's records, once the partition itself is gone.
[[nodiscard]] std::expected<void, std::string> remove_push_records(const std::string& pipeline_path,
                                                                   const std::string& partition);

// The lock that keeps two pushes of one pipeline apart: nothing when another
// push holds it.
[[nodiscard]] std::expected<std::optional<tessary::FileLock>, std::string> lock_pushes(
    const std::string& pipeline_path);

}  // namespace qv::tessary_tool
