#pragma once

// Writing the generated header to disk.

#include <expected>
#include <string>
#include <string_view>

namespace qv::siggen {

// Replaces the file at `path` with `text` in text mode, through a temporary
// file beside it and a rename, so a failure leaves any existing file as it
// was and readers never see half a header. Devices and pipes are written in
// place. The message names the path: "Failed to open output: " + path, or
// "Failed to write output: " + path when writing or replacing failed later.
[[nodiscard]] std::expected<void, std::string> write_header_file(const std::string& path,
                                                                 std::string_view text);

}  // namespace qv::siggen
