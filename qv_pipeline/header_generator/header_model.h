#pragma once

// What the signature header says about each step: plain records collected from
// a step catalog, sorted and named, ready to render.

#include <string>
#include <string_view>
#include <vector>

#include "catalog/step_catalog.h"
#include "header_generator/header_names.h"

namespace qv::siggen {

struct StepEntry {
  std::string iri;
  std::string sig_hash;                      // 64 lower-case hexadecimal digits
  std::string identifier;                    // unique across the header
  std::vector<std::string> parameter_names;  // key identifiers in sorted key order:
  std::vector<std::string> input_names;      // a name's position is its index constant
  std::vector<std::string> output_names;
};

// The catalog's steps whose IRI starts with the prefix, sorted by IRI in byte
// order, with their signature hashes and identifiers.
[[nodiscard]] std::vector<StepEntry> collect_step_entries(const catalog::StepCatalog& catalog,
                                                          std::string_view only_prefix);

}  // namespace qv::siggen
