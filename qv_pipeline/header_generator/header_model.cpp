/*
 * Filters a step catalog by IRI prefix, sorts what remains and settles all names before the
 * records are filled. Names are worked out for whole lists at once, because a clash shows only
 * beside the other names. Steps, IRIs and identifiers share one index, so nothing may be reordered
 * after the sort.
 */
#include "header_generator/header_model.h"

#include <algorithm>

#include "catalog/step_signature.h"

namespace qv::siggen {

std::vector<StepEntry> collect_step_entries(const catalog::StepCatalog& catalog,
                                            std::string_view only_prefix) {
  // Pointers into the catalog spare copying descriptors; the catalog must stay unchanged until the
  // entries are built.
  std::vector<const catalog::StepDescriptor*> steps;
  for (const auto& [iri, descriptor] : catalog) {
    if (iri.starts_with(only_prefix)) steps.push_back(&descriptor);
  }
  // std::string compares as unsigned bytes, the order the header promises.
  std::ranges::sort(steps, {}, &catalog::StepDescriptor::iri);

  std::vector<std::string> iris;
  iris.reserve(steps.size());
  for (const catalog::StepDescriptor* step : steps) iris.push_back(step->iri);
  // Step names first: a key's member name must differ from its struct's.
  std::vector<std::string> identifiers = step_identifiers(iris);

  std::vector<StepEntry> entries;
  entries.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The hash and the key names below come from this one signature, so they describe the same key
    // lists.
    catalog::StepSignature signature = catalog::build_step_signature(*steps[i]);
    const std::string& name = identifiers[i];
    entries.push_back(StepEntry{
        .iri = steps[i]->iri,
        .sig_hash = catalog::signature_hash_hex(signature),
        .identifier = name,
        .parameter_names = key_identifiers(signature.parameters, "P_", name),
        .input_names = key_identifiers(signature.inputs, "I_", name),
        .output_names = key_identifiers(signature.outputs, "O_", name),
    });
  }
  return entries;
}

}  // namespace qv::siggen
