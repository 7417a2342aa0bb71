#pragma once

// The datatype of one parameter or port: from its legacy type member
// ("qv:parameterType", "qv:portType"), its value contract ("qv:valueContract"
// with "qv:elementType" and "qv:shapeKind"), or both when they agree.

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalog/storage_kind.h"
#include "catalog/type_registry.h"
#include "document/json_ld.h"

namespace qv::catalog {

// The nodes of one catalog document by their "@id" text as written; the
// pointers lead into the parsed document, which outlives the index.
using NodeIndex = std::unordered_map<std::string, const document::Json*>;

// What a contract is resolved against: one document and the registry.
struct CatalogScope {
  const document::PrefixMap& prefixes;
  const NodeIndex& nodes;
  const TypeRegistry& registry;
};

enum class ContractUse { kParameter, kInputPort, kOutputPort };

// The parameter or port being typed, as the messages name it.
struct ContractSubject {
  std::string_view step_iri;
  std::string_view iri;  // expanded
  std::string_view key;
  ContractUse use = ContractUse::kParameter;
};

struct ValueContract {
  const document::Json* node =
      nullptr;              // null without "qv:valueContract"; points into the document
  std::string contract_id;  // the reference text, or "<inline>"
  std::string shape_kind;   // expanded; empty when not given
  DatatypeInfo element;
  bool has_element_type = false;
};

struct ResolvedDatatype {
  std::string datatype;  // canonical IRI for the use at hand; empty when none
  StorageKind storage_kind = StorageKind::kNone;
};

// Finds the node's contract (a reference into the document or an inline
// object) and its element type in the registry section of the use. Throws the
// JSON library's type_error for an inline contract whose "@id" is no string.
[[nodiscard]] std::expected<ValueContract, std::string> resolve_value_contract(
    const document::Json& node, const CatalogScope& scope, const ContractSubject& subject);

// Looks up the legacy type, checks it against the contract's element type and,
// for ports, applies the vector rule.
[[nodiscard]] std::expected<ResolvedDatatype, std::string> decide_datatype(
    const document::Json& node, const ValueContract& contract, const CatalogScope& scope,
    const ContractSubject& subject);

// A port whose contract has the vector shape must have an xsd:double element
// type, and then holds a vector of doubles.
[[nodiscard]] std::expected<ResolvedDatatype, std::string> check_vector_contract(
    const ValueContract& contract, ResolvedDatatype decided, const ContractSubject& subject);

// resolve_value_contract, then decide_datatype.
[[nodiscard]] std::expected<ResolvedDatatype, std::string> resolve_datatype(
    const document::Json& node, const CatalogScope& scope, const ContractSubject& subject);

}  // namespace qv::catalog
