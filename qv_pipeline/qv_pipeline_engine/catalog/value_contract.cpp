/*
 * Works out the datatype and storage kind of one parameter or port. resolve_value_contract locates
 * the contract node and looks up its element type; decide_datatype then combines that with the
 * legacy type member, and for ports check_vector_contract has the last word. The use in
 * ContractSubject selects the registry section, the canonical IRI and the message wording, so the
 * same subject must be passed through all steps. Failures come back as message texts, and a
 * subject with neither kind of type yields an empty datatype with kNone.
 */
#include "catalog/value_contract.h"

#include "document/control_bytes.h"
#include "document/vocabulary.h"

namespace qv::catalog {
namespace {

using document::escape_control_bytes;
using document::find_member;
using document::Json;

bool is_port(ContractUse use) { return use != ContractUse::kParameter; }

// "' on step 'STEP' WORD 'ENTITY'", the tail that most messages share.
std::string on_subject(const ContractSubject& subject) {
  // Starts with the quote that closes the value the caller has just written, so the caller's text
  // must end inside an open quote.
  std::string text = "' on step '";
  text += escape_control_bytes(subject.step_iri);
  text += is_port(subject.use) ? "' port '" : "' parameter '";
  text += escape_control_bytes(subject.iri);
  text += "'";
  return text;
}

// An IRI listed only among the parameter aliases is not found for a port, and the other way round.
std::optional<DatatypeInfo> find_for_use(const TypeRegistry& registry, ContractUse use,
                                         std::string_view iri) {
  return is_port(use) ? find_port_datatype(registry, iri) : find_parameter_datatype(registry, iri);
}

// Use the same use as for the lookup: an entry found as a port may have an empty parameter IRI.
const std::string& canonical_for_use(const DatatypeInfo& info, ContractUse use) {
  return is_port(use) ? info.port_canonical_iri : info.parameter_canonical_iri;
}

// node points into the parsed document and is null when no contract was found. is_inline marks
// that node is the member's value itself, not a node found through the index.
struct ContractObject {
  const Json* node = nullptr;
  bool is_inline = false;
};

// A reference to an indexed node wins; otherwise an object with "@type" or at
// least two members is taken as the contract itself. A lone {"@id": ...} that
// names nothing is neither.
ContractObject find_contract_object(const Json& value, const NodeIndex& nodes) {
  // A plain string is not followed as a reference, even if its text is the "@id" of a node.
  if (!value.is_object()) return {};
  const Json* id = find_member(value, "@id");
  if (id != nullptr && id->is_string()) {
    // The "@id" is compared as written, without prefix expansion, so a reference must spell it
    // exactly as the node does.
    auto found = nodes.find(id->get_ref<const std::string&>());
    if (found != nodes.end()) return {found->second, false};
  }
  // {"@id": "ex:c", "qv:elementType": "xsd:double"} with an unindexed id has two members and so
  // counts as inline.
  if (value.contains("@type") || value.size() >= 2) return {&value, true};
  return {};
}

// A parameter is named by its key here, with the expanded IRI as fallback; ports go through
// on_subject, which shows the IRI.
std::string unsupported_legacy_type(const std::string& expanded, const ContractSubject& subject) {
  std::string text;
  switch (subject.use) {
    case ContractUse::kParameter: {
      std::string_view name = subject.key.empty() ? subject.iri : subject.key;
      text = "Unsupported parameter datatype '" + escape_control_bytes(expanded) + "' on step '" +
             escape_control_bytes(subject.step_iri) + "' parameter '" + escape_control_bytes(name) +
             "'";
      return text;
    }
    case ContractUse::kInputPort:
      text = "Unsupported input port datatype '";
      break;
    case ContractUse::kOutputPort:
      text = "Unsupported output port datatype '";
      break;
  }
  return text + escape_control_bytes(expanded) + on_subject(subject);
}

// Both types are shown in canonical form, so the message may not repeat the spelling used in the
// document.
std::string contract_mismatch(const std::string& legacy, const ValueContract& contract,
                              const ContractSubject& subject) {
  const bool port = is_port(subject.use);
  return "Contract mismatch on step '" + escape_control_bytes(subject.step_iri) +
         (port ? "' port '" : "' parameter '") + escape_control_bytes(subject.iri) +
         (port ? "': legacy qv:portType '" : "': legacy qv:parameterType '") +
         escape_control_bytes(legacy) + "' does not match qv:valueContract/qv:elementType '" +
         escape_control_bytes(canonical_for_use(contract.element, subject.use)) +
         "' in contract '" + escape_control_bytes(contract.contract_id) + "'";
}

std::string vector_contract_prefix(const ContractSubject& subject) {
  return "Unsupported vector valueContract on step '" + escape_control_bytes(subject.step_iri) +
         "' port '" + escape_control_bytes(subject.iri) + "': qv:valueContract/qv:elementType ";
}

}  // namespace

std::expected<ValueContract, std::string> resolve_value_contract(const Json& node,
                                                                 const CatalogScope& scope,
                                                                 const ContractSubject& subject) {
  ValueContract contract;
  const Json* value = find_member(node, "qv:valueContract");
  // Having no contract is a success: node stays null, and decide_datatype relies on the legacy
  // type alone.
  if (value == nullptr) return contract;
  std::string reference = document::read_iri(*value);
  ContractObject object = find_contract_object(*value, scope.nodes);
  if (object.node == nullptr)
    return std::unexpected("Could not resolve qv:valueContract '" +
                           (reference.empty() ? "<inline>" : escape_control_bytes(reference)) +
                           on_subject(subject));
  // An inline contract's "@id", when it has one, must be a string; get() raises
  // the library's type_error otherwise.
  if (const Json* id = find_member(*value, "@id"); object.is_inline && id != nullptr)
    reference = id->get<std::string>();
  // Not a copy: the contract is usable only while the parsed document lives.
  contract.node = object.node;
  contract.contract_id = reference.empty() ? "<inline>" : reference;

  // Expanded so that check_vector_contract can compare it with a full vocabulary IRI. A shape
  // other than the vector shape is stored and raises no error.
  if (const Json* shape = find_member(*object.node, "qv:shapeKind"))
    contract.shape_kind = document::expand_iri(scope.prefixes, document::read_iri(*shape));

  const Json* element_type = find_member(*object.node, "qv:elementType");
  std::string element_text =
      element_type != nullptr ? document::read_iri(*element_type) : std::string();
  // A contract may give a shape alone. has_element_type then stays false, which is refused later
  // only for a port with the vector shape.
  if (element_text.empty()) return contract;
  std::string expanded = document::expand_iri(scope.prefixes, element_text);
  auto element = find_for_use(scope.registry, subject.use, expanded);
  if (!element)
    return std::unexpected("Unsupported qv:valueContract/qv:elementType '" +
                           escape_control_bytes(expanded) + on_subject(subject));
  contract.element = std::move(*element);
  contract.has_element_type = true;
  return contract;
}

std::expected<ResolvedDatatype, std::string> decide_datatype(const Json& node,
                                                             const ValueContract& contract,
                                                             const CatalogScope& scope,
                                                             const ContractSubject& subject) {
  ResolvedDatatype decided;
  // The member read depends on the use, so a "qv:portType" on a parameter is ignored. An
  // unsupported legacy type is an error even when the contract's element type is supported.
  const Json* legacy = find_member(node, is_port(subject.use) ? "qv:portType" : "qv:parameterType");
  std::string legacy_text = legacy != nullptr ? document::read_iri(*legacy) : std::string();
  if (!legacy_text.empty()) {
    std::string expanded = document::expand_iri(scope.prefixes, legacy_text);
    auto found = find_for_use(scope.registry, subject.use, expanded);
    if (!found) return std::unexpected(unsupported_legacy_type(expanded, subject));
    decided.datatype = canonical_for_use(*found, subject.use);
    decided.storage_kind = found->storage_kind;
    // Canonical IRIs on both sides: two aliases of one datatype agree.
    if (contract.has_element_type &&
        canonical_for_use(contract.element, subject.use) != decided.datatype)
      return std::unexpected(contract_mismatch(decided.datatype, contract, subject));
  }
  // Supplies the result when there is no legacy type. When both are given the canonical IRIs
  // already agree, and the storage kind comes from the contract's entry.
  if (contract.has_element_type) {
    decided.datatype = canonical_for_use(contract.element, subject.use);
    decided.storage_kind = contract.element.storage_kind;
  }
  // Parameters read a shape kind but have no shape rule.
  if (!is_port(subject.use)) return decided;
  return check_vector_contract(contract, std::move(decided), subject);
}

// Passes the decision through unchanged unless the contract has the vector shape. With that shape,
// a legacy xsd:double and no "qv:elementType" still fails.
std::expected<ResolvedDatatype, std::string> check_vector_contract(const ValueContract& contract,
                                                                   ResolvedDatatype decided,
                                                                   const ContractSubject& subject) {
  if (contract.node == nullptr ||
      contract.shape_kind != document::vocabulary_iri(document::kVectorShapeLocal))
    return decided;
  // A legacy port type does not stand in for the element type.
  if (decided.datatype.empty() || !contract.has_element_type)
    return std::unexpected(vector_contract_prefix(subject) + "is required for contract '" +
                           escape_control_bytes(contract.contract_id) + "'");
  if (contract.element.port_canonical_iri != document::kXsdDoubleIri)
    return std::unexpected(vector_contract_prefix(subject) + "'" +
                           escape_control_bytes(contract.element.port_canonical_iri) +
                           "' must be xsd:double for qv:shape_vector");
  // Only the storage changes: the datatype remains the xsd:double IRI, so the storage kind alone
  // tells a vector port from a scalar one.
  decided.storage_kind = StorageKind::kVectorF64;
  return decided;
}

// A contract that cannot be resolved ends the work here, so its error is reported ahead of one in
// the legacy type.
std::expected<ResolvedDatatype, std::string> resolve_datatype(const Json& node,
                                                              const CatalogScope& scope,
                                                              const ContractSubject& subject) {
  auto contract = resolve_value_contract(node, scope, subject);
  if (!contract) return std::unexpected(std::move(contract.error()));
  return decide_datatype(node, *contract, scope, subject);
}

}  // namespace qv::catalog
