#pragma once

// The command line of qv_siggen.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::siggen {

inline constexpr std::string_view kUsageText =
    "Usage: qv_siggen --steps <path> [--steps <path> ...] --out <path> [--only <iri_prefix>]\n";

struct SiggenOptions {
  std::vector<std::string> catalog_paths;  // command-line order
  std::string output_path;
  std::string only_prefix;  // empty: every step
};

// Reads the arguments after the program name. Fails with kUsageText when help
// was asked for or no catalog or no output path was given.
[[nodiscard]] std::expected<SiggenOptions, std::string> parse_siggen_options(
    const std::vector<std::string>& args);

}  // namespace qv::siggen
