#pragma once

// Where a write goes: <workspace>/<pipeline id>/date=YYYY-MM-DD/part-....parquet

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::tessary {

// Whether the text is well-formed UTF-8 (no overlong forms or surrogates).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The text with control bytes written as "\xHH", so a name or message
// printed or echoed cannot forge lines; everything else stays byte for byte.
[[nodiscard]] std::string shown_text(std::string_view text);

// The pipeline id becomes one directory name, so it must not climb out of the
// workspace or name something else: empty, ".", "..", separators, control
// bytes and invalid UTF-8 are refused. The message says why, quoting the id.
[[nodiscard]] std::expected<void, std::string> check_pipeline_id(std::string_view id);

// "<workspace>/<id>/date=YYYY-MM-DD", one separator between the parts.
// Separator of the paths the store builds and reports: the platform's own, so
// Windows users see one kind throughout.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

[[nodiscard]] std::string partition_directory(std::string_view workspace_root,
                                              std::string_view pipeline_id, std::int64_t micros);

// "part-20261215T102233.123456Z-000001.parquet"
[[nodiscard]] std::string part_file_name(std::int64_t micros, std::uint64_t sequence);

// The hidden name a part is written under before it is complete.
[[nodiscard]] std::string temporary_file_name(std::string_view final_name);

}  // namespace qv::tessary
