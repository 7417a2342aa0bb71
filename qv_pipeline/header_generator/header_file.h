#pragma once

// Writing the generated header to disk.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::siggen {

// Replaces the file at `path` with `text` in text mode, through a temporary
// file beside it and a rename, so a failure leaves any existing file as it
// was and readers never see half a header. Devices and pipes are written in
// place. The message names the path: "Failed to open output: " + path, or
// "Failed to write output: " + path when writing or replacing failed later.
[[nodiscard]] std::expected<void, std::string> write_header_file(const std::string& path,
                                                                 std::string_view text);

// Refuses an output path that names one of the catalogs (after following
// links, or through another hard link) with "Output would overwrite step
// catalog: " + path: writing the header there would destroy its source.
[[nodiscard]] std::expected<void, std::string> check_output_is_no_catalog(
    const std::string& path, const std::vector<std::string>& catalog_paths);

}  // namespace qv::siggen
