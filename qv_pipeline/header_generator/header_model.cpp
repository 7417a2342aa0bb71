#include "header_generator/header_model.h"

#include <algorithm>

#include "catalog/step_signature.h"
#include "document/json_ld.h"

namespace qv::siggen {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Byte-wise on purpose: each byte of a multi-byte character becomes one '_',
// and no locale decides what a letter is.
std::string sanitise(std::string_view text, std::string_view digit_prefix) {
  std::string name;
  if (!text.empty() && is_ascii_digit(text.front())) name = digit_prefix;
  for (char c : text) name += is_ascii_alnum(c) ? c : '_';
  return name;
}

std::string_view after_last_of(std::string_view text, std::string_view separators) {
  std::size_t at = text.find_last_of(separators);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

}  // namespace

std::string UniqueNames::claim(const std::string& base) {
  std::size_t seen = counts_[base]++;
  return seen == 0 ? base : base + "_" + std::to_string(seen);
}

std::string step_identifier_base(std::string_view iri) {
  return sanitise(document::local_name(iri), "Step_");
}

std::string key_identifier_base(std::string_view key) {
  std::string_view local = key.find_first_of("#/") != std::string_view::npos
                               ? document::local_name(key)
                               : after_last_of(key, ":");
  return sanitise(local, "Key_");
}

std::vector<std::string> key_identifiers(const std::vector<std::string>& sorted_keys) {
  UniqueNames names;
  std::vector<std::string> identifiers;
  identifiers.reserve(sorted_keys.size());
  for (const std::string& key : sorted_keys) {
    identifiers.push_back(names.claim(key_identifier_base(key)));
  }
  return identifiers;
}

std::vector<StepEntry> collect_step_entries(const catalog::StepCatalog& catalog,
                                            std::string_view only_prefix) {
  std::vector<const catalog::StepDescriptor*> steps;
  for (const auto& [iri, descriptor] : catalog) {
    if (iri.starts_with(only_prefix)) steps.push_back(&descriptor);
  }
  // std::string compares as unsigned bytes, the order the header promises.
  std::ranges::sort(steps, {}, &catalog::StepDescriptor::iri);

  UniqueNames step_names;
  std::vector<StepEntry> entries;
  entries.reserve(steps.size());
  for (const catalog::StepDescriptor* step : steps) {
    catalog::StepSignature signature = catalog::build_step_signature(*step);
    entries.push_back(StepEntry{
        .iri = step->iri,
        .sig_hash = catalog::signature_hash_hex(signature),
        .identifier = step_names.claim(step_identifier_base(step->iri)),
        .parameter_names = key_identifiers(signature.parameters),
        .input_names = key_identifiers(signature.inputs),
        .output_names = key_identifiers(signature.outputs),
    });
  }
  return entries;
}

}  // namespace qv::siggen
