#pragma once

// Writing one part file so that a crash leaves the whole file or none: the
// bytes go to a hidden temporary name, reach the disk, and only then take the
// final name, after which the directory entry is flushed too.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qv::tessary {

// Writes the bytes as <directory>/part-<time>-<sequence>.parquet, creating the
// directory and its parents, and returns the file's path. On failure nothing
// is left: no temporary file and no file under a final name. A name another
// writer took meanwhile (another process counts sequences alike) is no
// failure: the next free one is used, for the temporary and the final name.
// Any thread.
[[nodiscard]] std::expected<std::string, std::string> write_part_file(
    const std::string& directory, std::int64_t micros, std::span<const std::uint8_t> bytes);

}  // namespace qv::tessary
