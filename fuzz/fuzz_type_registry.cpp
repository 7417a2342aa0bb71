// The type registry loader, then the lookups over what it loaded.

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/type_registry.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = qv::fuzz::write_input("type_registry.v0.json", data, size);
  auto registry = qv::catalog::load_type_registry_from({path});
  if (!registry) {
    if (registry.error().empty()) qv::fuzz::fail("a failure without a message");
    return 0;
  }
  // Pairs are bounded so that a registry of many aliases stays quick.
  std::size_t pairs = 0;
  for (const auto& [alias, id] : registry->port_aliases) {
    (void)qv::catalog::find_port_datatype(*registry, alias);
    for (const auto& [other, other_id] : registry->port_aliases) {
      if (++pairs > 4096) break;
      (void)qv::catalog::is_compatible_output_to_input(*registry, alias, other);
      (void)other_id;
    }
    (void)id;
  }
  for (const auto& [alias, id] : registry->parameter_aliases) {
    (void)qv::catalog::find_parameter_datatype(*registry, alias);
    (void)id;
  }
  return 0;
}
