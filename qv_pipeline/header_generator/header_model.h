#pragma once

// What the signature header says about each step: plain records collected from
// a step catalog, sorted and named, ready to render.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/step_catalog.h"

namespace qv::siggen {

struct StepEntry {
  std::string iri;
  std::string sig_hash;                      // 64 lower-case hexadecimal digits
  std::string identifier;                    // unique across the header
  std::vector<std::string> parameter_names;  // key identifiers in sorted key order:
  std::vector<std::string> input_names;      // a name's position is its index constant
  std::vector<std::string> output_names;
};

// Hands out identifiers: the first request for a text gets it unchanged, later
// ones get "_1", "_2", ... appended (the suffixed forms are not checked again).
class UniqueNames {
 public:
  std::string claim(const std::string& base);

 private:
  std::unordered_map<std::string, std::size_t> counts_;
};

// The part after the last '#' or '/', sanitised, with "Step_" before a leading digit.
[[nodiscard]] std::string step_identifier_base(std::string_view iri);

// The part after the last '#' or '/' (else after the last ':'), sanitised, with
// "Key_" before a leading digit.
[[nodiscard]] std::string key_identifier_base(std::string_view key);

// Identifiers for one sorted key list, unique within that list.
[[nodiscard]] std::vector<std::string> key_identifiers(const std::vector<std::string>& sorted_keys);

// The catalog's steps whose IRI starts with the prefix, sorted by IRI in byte
// order, with their signature hashes and identifiers.
[[nodiscard]] std::vector<StepEntry> collect_step_entries(const catalog::StepCatalog& catalog,
                                                          std::string_view only_prefix);

}  // namespace qv::siggen
