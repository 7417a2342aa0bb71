// The pipeline document reader on a file, with context files beside it, and
// the --dry-run lint on the same file against the shipped catalog: the lint
// reads what the reader refuses, so it meets the worst of the inputs.

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/step_catalog.h"
#include "catalog/type_registry.h"
#include "document/pipeline_reader.h"
#include "fuzz_support.h"
#include "lint/pipeline_lint.h"

namespace {

struct Shipped {
  qv::catalog::TypeRegistry registry;
  qv::catalog::StepCatalog catalog;
};

const Shipped& shipped() {
  static const Shipped loaded = [] {
    auto registry = qv::catalog::load_type_registry_from({QV_REGISTRY_SOURCE});
    if (!registry) qv::fuzz::fail("the shipped registry does not load");
    auto catalog = qv::catalog::read_step_catalogs({QV_STANDARD_CATALOG_SOURCE}, *registry);
    if (!catalog) qv::fuzz::fail("the shipped catalog does not load");
    return Shipped{std::move(*registry), std::move(*catalog)};
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = qv::fuzz::write_input("pipeline.jsonld", data, size);
  auto spec = qv::document::read_pipeline_document(path);
  if (!spec && spec.error().empty()) qv::fuzz::fail("a failure without a message");
  const qv::lint::Findings findings =
      qv::lint::lint_pipeline({path, &shipped().registry, &shipped().catalog});
  for (const qv::lint::Finding& finding : findings) {
    if (finding.text.empty()) qv::fuzz::fail("a finding without a text");
  }
  return 0;
}
