#pragma once

// Step signatures: the step IRI and its sorted keys, hashed so that a plugin
// and the engine can tell whether they were built from the same description.

#include <string>
#include <string_view>
#include <vector>

#include "catalog/step_catalog.h"

namespace qv::catalog {

struct StepSignature {
  std::string step;
  std::vector<std::string> parameters;  // sorted by unsigned bytes, duplicates kept
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

[[nodiscard]] StepSignature build_step_signature(const StepDescriptor& descriptor);

// {"step":"...","parameters":[...],"inputs":[...],"outputs":[...]} with no white space.
[[nodiscard]] std::string canonical_signature_text(const StepSignature& signature);

// JSON string escaping with upper-case \u00XX for other control bytes.
[[nodiscard]] std::string escape_signature_text(std::string_view text);

// SHA-256 of the canonical text as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string signature_hash_hex(const StepSignature& signature);

}  // namespace qv::catalog
