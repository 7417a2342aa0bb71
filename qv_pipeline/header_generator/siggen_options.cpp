/*
 * Reads the arguments in one pass, in which an option that takes a value also consumes the
 * argument after it, and then requires at least one catalog and an output path.
 */
#include "header_generator/siggen_options.h"

namespace qv::siggen {

std::expected<SiggenOptions, std::string> parse_siggen_options(
    const std::vector<std::string>& args) {
  SiggenOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return std::unexpected(std::string(kUsageText));
    bool takes_value = arg == "--steps" || arg == "--out" || arg == "--only";
    // A value-taking option given last has nothing to take and is dropped, like
    // any unknown argument.
    if (!takes_value || i + 1 == args.size()) continue;
    // Taken whatever it looks like: "--steps --help" names a catalog "--help". A repeated --steps
    // adds a path, a repeated --out or --only replaces the earlier one.
    const std::string& value = args[++i];
    if (arg == "--steps") {
      options.catalog_paths.push_back(value);
    } else if (arg == "--out") {
      options.output_path = value;
    } else {
      options.only_prefix = value;
    }
  }
  if (options.catalog_paths.empty() || options.output_path.empty()) {
    return std::unexpected(std::string(kUsageText));
  }
  return options;
}

}  // namespace qv::siggen
