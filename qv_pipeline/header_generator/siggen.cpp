#include "header_generator/siggen.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "catalog/step_catalog.h"
#include "header_generator/header_file.h"
#include "header_generator/header_model.h"
#include "header_generator/header_render.h"
#include "header_generator/siggen_options.h"

namespace qv::siggen {
namespace {

int generate(const SiggenOptions& options) {
  auto distinct = check_output_is_no_catalog(options.output_path, options.catalog_paths);
  if (!distinct) {
    std::cerr << distinct.error() << '\n';
    return 1;
  }
  // Catalogs first: a bad catalog must not touch an existing header.
  auto catalog = catalog::load_step_catalog(options.catalog_paths);
  if (!catalog) {
    std::cerr << catalog.error() << '\n';
    return 1;
  }
  std::string header = render_header(collect_step_entries(*catalog, options.only_prefix));
  auto written = write_header_file(options.output_path, header);
  if (!written) {
    std::cerr << written.error() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int run_siggen(int argc, const char* const* argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parse_siggen_options(args);
  if (!options) {
    std::cerr << options.error();
    return 2;
  }
  // Last line of defence: whatever a library throws ends the run with its
  // text, never with an abort.
  try {
    return generate(*options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}

}  // namespace qv::siggen
