// The step catalog reader with the shipped type registry, then the signature
// of every step it read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/step_catalog.h"
#include "catalog/step_signature.h"
#include "catalog/type_registry.h"
#include "fuzz_support.h"

namespace {

// Built once and shared by every input, so only the catalog varies between runs; a load failure
// aborts instead of letting each catalog be read without datatypes.
const qv::catalog::TypeRegistry& shipped_registry() {
  static const qv::catalog::TypeRegistry registry = [] {
    auto loaded = qv::catalog::load_type_registry_from({QV_REGISTRY_SOURCE});
    if (!loaded) qv::fuzz::fail("the shipped registry does not load");
    return std::move(*loaded);
  }();
  return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = qv::fuzz::write_input("steps.jsonld", data, size);
  auto catalog = qv::catalog::read_step_catalogs({path}, shipped_registry());
  if (!catalog) {
    // Rejecting the catalog is a normal result, but it must come with an explanation.
    if (catalog.error().empty()) qv::fuzz::fail("a failure without a message");
    return 0;
  }
  for (const auto& [iri, step] : *catalog) {
    // The map key and the step's own IRI must agree, or a lookup by IRI would return a different
    // step. The signature is then built and hashed for every entry, with the text discarded.
    if (iri != step.iri) qv::fuzz::fail("a step stored under another IRI");
    (void)qv::catalog::signature_hash_hex(qv::catalog::build_step_signature(step));
  }
  return 0;
}
