/*
 * Checks how a parameter or port node is given its datatype and storage kind, from a legacy type
 * member, a value contract, or both. The fixture builds a small registry, a set of prefixes and an
 * index of contract nodes, and hands them to the resolver as one scope. Table cases go through
 * decide, which runs the whole decision; a few tests call resolve_value_contract or
 * check_vector_contract directly to look at a single stage. Errors are compared as full text, and
 * some nodes are wrong in two ways to fix which stage reports first.
 */
#include "catalog/value_contract.h"

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.h"
#include "document/vocabulary.h"

namespace qv::catalog {
namespace {

using document::Json;

// Stays above the tables below: objects at namespace scope in one file are initialised in the
// order of their definition, and kContractCases builds strings from this one.
const std::string kXsd = "http://www.w3.org/2001/XMLSchema#";

// xsd:double and xsd:long with a second alias each; "num" has different
// canonical IRIs for ports and parameters; "portonly" cannot type a parameter.
const char* const kRegistry = R"({"datatypes":[
  {"id":"double","storage_kind":"QV_STORAGE_F64",
   "port":{"canonical_iri":"http://www.w3.org/2001/XMLSchema#double",
           "aliases":["http://www.w3.org/2001/XMLSchema#double","urn:alias:double"]},
   "parameter":{"canonical_iri":"http://www.w3.org/2001/XMLSchema#double",
                "aliases":["http://www.w3.org/2001/XMLSchema#double","urn:alias:double"]},
   "compatible_output_to_input_ids":[]},
  {"id":"long","storage_kind":"QV_STORAGE_I64",
   "port":{"canonical_iri":"http://www.w3.org/2001/XMLSchema#long","aliases":["http://www.w3.org/2001/XMLSchema#long"]},
   "parameter":{"canonical_iri":"http://www.w3.org/2001/XMLSchema#long","aliases":["http://www.w3.org/2001/XMLSchema#long"]},
   "compatible_output_to_input_ids":[]},
  {"id":"num","storage_kind":"QV_STORAGE_STRING",
   "port":{"canonical_iri":"urn:num:port","aliases":["urn:num"]},
   "parameter":{"canonical_iri":"urn:num:param","aliases":["urn:num"]},
   "compatible_output_to_input_ids":[]},
  {"id":"portonly","storage_kind":"QV_STORAGE_JSON",
   "port":{"canonical_iri":"urn:portonly","aliases":["urn:portonly"]},
   "compatible_output_to_input_ids":[]},
  {"id":"nameless","storage_kind":"QV_STORAGE_F64",
   "port":{"canonical_iri":"","aliases":["urn:nameless"]},
   "compatible_output_to_input_ids":[]}
]})";

// Contract nodes that the cases reference by "@id".
const char* const kGraph = R"([
  {"@id":"qv:c-double","qv:elementType":"xsd:double"},
  {"@id":"qv:c-long","qv:elementType":{"@id":"xsd:long"}},
  {"@id":"qv:c-num","qv:elementType":"urn:num"},
  {"@id":"qv:c-portonly","qv:elementType":"urn:portonly"},
  {"@id":"qv:c-unknown","qv:elementType":"xsd:nothing"},
  {"@id":"qv:c-untyped","@type":"qv:ValueContract"},
  {"@id":"qv:c-vector","qv:shapeKind":"qv:shape_vector","qv:elementType":"xsd:double"},
  {"@id":"qv:c-vector-alias","qv:shapeKind":{"@id":"qv:shape_vector"},"qv:elementType":"urn:alias:double"},
  {"@id":"qv:c-vector-full","qv:shapeKind":"https://w3id.org/qv/qv#shape_vector","qv:elementType":"xsd:double"},
  {"@id":"qv:c-vector-long","qv:shapeKind":"qv:shape_vector","qv:elementType":"xsd:long"},
  {"@id":"qv:c-vector-untyped","qv:shapeKind":"qv:shape_vector"},
  {"@id":"qv:c-vector-nameless","qv:shapeKind":"qv:shape_vector","qv:elementType":"urn:nameless"},
  {"@id":"qv:c-other-shape","qv:shapeKind":"other:shape_vector","qv:elementType":"xsd:long"},
  {"@id":"qv:c-scalar","qv:shapeKind":"qv:shape_scalar","qv:elementType":"xsd:long"}
])";

class ValueContracts : public ::testing::Test {
 protected:
  // The index points into graph, so graph must not change once this has run. graph is already
  // built here because members are initialised before the constructor body. Each node in kGraph
  // needs a string "@id", since operator[] on a const object does not handle a missing key.
  ValueContracts() {
    for (const Json& node : graph) nodes.emplace(node["@id"].get<std::string>(), &node);
  }

  // The node is kept in the fixture and not in a local, so an inline contract inside it stays
  // alive after the call. The next call overwrites it, which ends the use of pointers taken from
  // the old one.
  std::expected<ResolvedDatatype, std::string> decide(const std::string& node_json, ContractUse use,
                                                      std::string_view key = "k") {
    node = Json::parse(node_json);
    return resolve_datatype(node, scope, ContractSubject{"urn:step", "urn:p", key, use});
  }

  TypeRegistry registry = test::registry_from_text(kRegistry);
  Json graph = Json::parse(kGraph);
  // A name is expanded only if its prefix is listed here: xsd:long becomes the full XMLSchema IRI,
  // while urn:num and nothing:x stay as written.
  document::PrefixMap prefixes{
      {"qv", std::string(document::kVocabularyNamespace)}, {"xsd", kXsd}, {"other", "urn:other#"}};
  NodeIndex nodes;
  // scope is set up while nodes is still empty, and the constructor body fills nodes afterwards.
  // References resolve only as long as scope refers to this index and does not hold a copy.
  CatalogScope scope{prefixes, nodes, registry};
  Json node;
};

constexpr ContractUse kParameter = ContractUse::kParameter;
constexpr ContractUse kInput = ContractUse::kInputPort;
constexpr ContractUse kOutput = ContractUse::kOutputPort;

// datatype and kind are compared only when the case succeeds; in failing cases they are just ""
// and kNone.
struct ContractCase {
  const char* name;
  ContractUse use;
  const char* node;  // the parameter or port node
  std::string datatype;
  StorageKind kind;
  std::string message;  // non-empty: the expected failure
};

// Begins with the closing quote of the name put in front of it, so 'qv:c-double plus this reads
// 'qv:c-double' on step 'urn:step' parameter 'urn:p'.
const std::string kOnParameter = "' on step 'urn:step' parameter 'urn:p'";
const std::string kOnPort = "' on step 'urn:step' port 'urn:p'";
const std::string kVectorOnPort =
    "Unsupported vector valueContract on step 'urn:step' port 'urn:p': ";

// The member count helps decide how a contract object is read. {"@id":"qv:nowhere"} alone is a
// reference and fails because the index lacks it, but with a second member it is an inline
// contract. An id found in the index wins either way, so qv:c-long with an inner xsd:double still
// gives xsd:long. Ids are looked up as written, while types are expanded first. Legacy type and
// contract agree when they lead to the same datatype, as urn:alias:double and xsd:double do.
const ContractCase kContractCases[] = {
    // No datatype at all is no error.
    {"nothing", kParameter, "{}", "", StorageKind::kNone, ""},
    {"legacy of no usable form", kInput, R"({"qv:portType":5})", "", StorageKind::kNone, ""},
    {"legacy empty text", kParameter, R"({"qv:parameterType":""})", "", StorageKind::kNone, ""},
    {"legacy only", kParameter, R"({"qv:parameterType":"xsd:long"})", kXsd + "long",
     StorageKind::kI64, ""},
    {"legacy as reference", kOutput, R"({"qv:portType":{"@id":"xsd:long"}})", kXsd + "long",
     StorageKind::kI64, ""},
    {"legacy takes the canonical IRI of the use", kParameter, R"({"qv:parameterType":"urn:num"})",
     "urn:num:param", StorageKind::kString, ""},
    {"same alias on a port", kInput, R"({"qv:portType":"urn:num"})", "urn:num:port",
     StorageKind::kString, ""},
    {"contract only", kParameter, R"({"qv:valueContract":{"@id":"qv:c-num"}})", "urn:num:param",
     StorageKind::kString, ""},
    {"contract without element type", kInput, R"({"qv:valueContract":{"@id":"qv:c-untyped"}})", "",
     StorageKind::kNone, ""},
    {"contract without element type keeps legacy", kInput,
     R"({"qv:portType":"xsd:long","qv:valueContract":{"@id":"qv:c-untyped"}})", kXsd + "long",
     StorageKind::kI64, ""},
    {"two aliases of one datatype agree", kParameter,
     R"({"qv:parameterType":"urn:alias:double","qv:valueContract":{"@id":"qv:c-double"}})",
     kXsd + "double", StorageKind::kF64, ""},
    {"port only element on a port", kOutput, R"({"qv:valueContract":{"@id":"qv:c-portonly"}})",
     "urn:portonly", StorageKind::kJson, ""},

    // Where the contract is found.
    {"contract as plain string", kParameter, R"({"qv:valueContract":"qv:c-double"})", "",
     StorageKind::kNone, "Could not resolve qv:valueContract 'qv:c-double" + kOnParameter},
    {"reference to nothing", kInput, R"({"qv:valueContract":{"@id":"qv:nowhere"}})", "",
     StorageKind::kNone, "Could not resolve qv:valueContract 'qv:nowhere" + kOnPort},
    {"reference is not expanded before lookup", kInput,
     R"({"qv:valueContract":{"@id":"https://w3id.org/qv/qv#c-double"}})", "", StorageKind::kNone,
     "Could not resolve qv:valueContract 'https://w3id.org/qv/qv#c-double" + kOnPort},
    {"inline with one member", kParameter,
     R"({"qv:valueContract":{"qv:elementType":"xsd:double"}})", "", StorageKind::kNone,
     "Could not resolve qv:valueContract '<inline>" + kOnParameter},
    {"number", kOutput, R"({"qv:valueContract":5})", "", StorageKind::kNone,
     "Could not resolve qv:valueContract '<inline>" + kOnPort},
    {"array", kOutput, R"({"qv:valueContract":[{"@id":"qv:c-double"}]})", "", StorageKind::kNone,
     "Could not resolve qv:valueContract '<inline>" + kOnPort},
    {"lone non-string id", kOutput, R"({"qv:valueContract":{"@id":5}})", "", StorageKind::kNone,
     "Could not resolve qv:valueContract '<inline>" + kOnPort},
    {"inline with type", kParameter,
     R"({"qv:valueContract":{"@type":"qv:ValueContract","qv:elementType":"xsd:double"}})",
     kXsd + "double", StorageKind::kF64, ""},
    {"inline with two members", kParameter,
     R"({"qv:valueContract":{"qv:shapeKind":"qv:shape_scalar","qv:elementType":"xsd:double"}})",
     kXsd + "double", StorageKind::kF64, ""},
    {"unknown reference with a second member is inline", kInput,
     R"({"qv:valueContract":{"@id":"qv:nowhere","qv:shapeKind":"qv:shape_vector"}})", "",
     StorageKind::kNone,
     kVectorOnPort + "qv:valueContract/qv:elementType is required for contract 'qv:nowhere'"},
    {"known reference wins over its own members", kParameter,
     R"({"qv:valueContract":{"@id":"qv:c-long","qv:elementType":"xsd:double"}})", kXsd + "long",
     StorageKind::kI64, ""},

    // Element and legacy types.
    {"unknown element type", kParameter, R"({"qv:valueContract":{"@id":"qv:c-unknown"}})", "",
     StorageKind::kNone,
     "Unsupported qv:valueContract/qv:elementType '" + kXsd + "nothing" + kOnParameter},
    {"port only element on a parameter", kParameter,
     R"({"qv:valueContract":{"@id":"qv:c-portonly"}})", "", StorageKind::kNone,
     "Unsupported qv:valueContract/qv:elementType 'urn:portonly" + kOnParameter},
    {"unknown parameter type names the key", kParameter, R"({"qv:parameterType":"xsd:nothing"})",
     "", StorageKind::kNone,
     "Unsupported parameter datatype '" + kXsd + "nothing' on step 'urn:step' parameter 'k'"},
    {"port only type on a parameter", kParameter, R"({"qv:parameterType":"urn:portonly"})", "",
     StorageKind::kNone,
     "Unsupported parameter datatype 'urn:portonly' on step 'urn:step' parameter 'k'"},
    {"unknown input type", kInput, R"({"qv:portType":"nothing:x"})", "", StorageKind::kNone,
     "Unsupported input port datatype 'nothing:x" + kOnPort},
    {"unknown output type", kOutput, R"({"qv:portType":"xsd:nothing"})", "", StorageKind::kNone,
     "Unsupported output port datatype '" + kXsd + "nothing" + kOnPort},
    {"parameter mismatch", kParameter,
     R"({"qv:parameterType":"xsd:long","qv:valueContract":{"@id":"qv:c-double"}})", "",
     StorageKind::kNone,
     "Contract mismatch on step 'urn:step' parameter 'urn:p': legacy qv:parameterType '" + kXsd +
         "long' does not match qv:valueContract/qv:elementType '" + kXsd +
         "double' in contract 'qv:c-double'"},
    {"port mismatch with inline contract", kOutput,
     R"({"qv:portType":"xsd:double","qv:valueContract":{"@type":"x","qv:elementType":"xsd:long"}})",
     "", StorageKind::kNone,
     "Contract mismatch on step 'urn:step' port 'urn:p': legacy qv:portType '" + kXsd +
         "double' does not match qv:valueContract/qv:elementType '" + kXsd +
         "long' in contract '<inline>'"},

    // The vector shape.
    {"vector of double", kOutput, R"({"qv:valueContract":{"@id":"qv:c-vector"}})", kXsd + "double",
     StorageKind::kVectorF64, ""},
    {"vector through an alias and a shape reference", kInput,
     R"({"qv:valueContract":{"@id":"qv:c-vector-alias"}})", kXsd + "double",
     StorageKind::kVectorF64, ""},
    {"vector shape as full IRI", kInput, R"({"qv:valueContract":{"@id":"qv:c-vector-full"}})",
     kXsd + "double", StorageKind::kVectorF64, ""},
    {"vector with agreeing legacy type", kInput,
     R"({"qv:portType":"xsd:double","qv:valueContract":{"@id":"qv:c-vector"}})", kXsd + "double",
     StorageKind::kVectorF64, ""},
    {"vector of long", kOutput, R"({"qv:valueContract":{"@id":"qv:c-vector-long"}})", "",
     StorageKind::kNone,
     kVectorOnPort + "qv:valueContract/qv:elementType '" + kXsd +
         "long' must be xsd:double for qv:shape_vector"},
    {"vector with legacy type but no element", kInput,
     R"({"qv:portType":"xsd:double","qv:valueContract":{"@id":"qv:c-vector-untyped"}})", "",
     StorageKind::kNone,
     kVectorOnPort +
         "qv:valueContract/qv:elementType is required for contract 'qv:c-vector-untyped'"},
    {"vector without any type", kOutput, R"({"qv:valueContract":{"@id":"qv:c-vector-untyped"}})",
     "", StorageKind::kNone,
     kVectorOnPort +
         "qv:valueContract/qv:elementType is required for contract 'qv:c-vector-untyped'"},
    {"vector element with empty canonical IRI", kOutput,
     R"({"qv:valueContract":{"@id":"qv:c-vector-nameless"}})", "", StorageKind::kNone,
     kVectorOnPort +
         "qv:valueContract/qv:elementType is required for contract 'qv:c-vector-nameless'"},
    {"shape under another namespace", kOutput, R"({"qv:valueContract":{"@id":"qv:c-other-shape"}})",
     kXsd + "long", StorageKind::kI64, ""},
    {"scalar shape", kOutput, R"({"qv:valueContract":{"@id":"qv:c-scalar"}})", kXsd + "long",
     StorageKind::kI64, ""},
    {"parameters have no vector rule", kParameter,
     R"({"qv:valueContract":{"@id":"qv:c-vector-long"}})", kXsd + "long", StorageKind::kI64, ""},

    // Order within one node: contract, then legacy type, then vector rule.
    {"unresolved contract before unknown legacy", kInput,
     R"({"qv:portType":"xsd:nothing","qv:valueContract":"qv:c-double"})", "", StorageKind::kNone,
     "Could not resolve qv:valueContract 'qv:c-double" + kOnPort},
    {"unknown element before unknown legacy", kParameter,
     R"({"qv:parameterType":"xsd:nothing","qv:valueContract":{"@id":"qv:c-unknown"}})", "",
     StorageKind::kNone,
     "Unsupported qv:valueContract/qv:elementType '" + kXsd + "nothing" + kOnParameter},
    {"unknown legacy before vector rule", kOutput,
     R"({"qv:portType":"xsd:nothing","qv:valueContract":{"@id":"qv:c-vector-untyped"}})", "",
     StorageKind::kNone, "Unsupported output port datatype '" + kXsd + "nothing" + kOnPort},
    {"mismatch before vector rule", kInput,
     R"({"qv:portType":"xsd:double","qv:valueContract":{"@id":"qv:c-vector-long"}})", "",
     StorageKind::kNone,
     "Contract mismatch on step 'urn:step' port 'urn:p': legacy qv:portType '" + kXsd +
         "double' does not match qv:valueContract/qv:elementType '" + kXsd +
         "long' in contract 'qv:c-vector-long'"},
};

// Trace of a vector case on an output port: the contract qv:c-vector names qv:shape_vector and
// xsd:double, the element resolves to kF64, and the vector rule turns that into kVectorF64 while
// the datatype stays xsd:double. With xsd:long the rule fails; on a parameter it is not applied,
// so the same contract gives kI64. An element whose canonical IRI is empty is treated like a
// missing one.
TEST_F(ValueContracts, DecidesDatatypeAndStorageKind) {
  for (const ContractCase& c : kContractCases) {
    SCOPED_TRACE(c.name);
    auto decided = decide(c.node, c.use);
    // Prints the datatype or the error, whichever the result holds, since reading the other one is
    // not allowed. A wrong outcome ends the test, so the accesses below are valid.
    ASSERT_EQ(decided.has_value(), c.message.empty())
        << (decided ? decided->datatype : decided.error());
    if (decided) {
      EXPECT_EQ(decided->datatype, c.datatype);
      EXPECT_EQ(decided->storage_kind, c.kind);
    } else {
      EXPECT_EQ(decided.error(), c.message);
    }
  }
}

TEST_F(ValueContracts, UnknownParameterTypeNamesTheIriWhenTheKeyIsEmpty) {
  // The table runs with key "k" and expects 'k' in this message. With an empty key the parameter's
  // IRI, urn:p, takes its place, so the error still names something. Contract errors on parameters
  // name the IRI even when there is a key.
  auto decided = decide(R"({"qv:parameterType":"xsd:nothing"})", kParameter, "");
  ASSERT_FALSE(decided.has_value());
  EXPECT_EQ(decided.error(), "Unsupported parameter datatype '" + kXsd +
                                 "nothing' on step 'urn:step' parameter 'urn:p'");
}

TEST_F(ValueContracts, ResolvedContractRecordsItsParts) {
  node = Json::parse(R"({"qv:valueContract":{"@id":"qv:c-vector-alias"}})");
  auto contract = resolve_value_contract(node, scope, {"urn:step", "urn:p", "k", kInput});
  ASSERT_TRUE(contract.has_value()) << contract.error();
  // Compares addresses: the contract refers to the node in the index and is no copy, so graph has
  // to outlive it.
  EXPECT_EQ(contract->node, nodes.at("qv:c-vector-alias"));
  EXPECT_EQ(contract->contract_id, "qv:c-vector-alias");
  // The shape was given as {"@id":"qv:shape_vector"}; it is unwrapped and expanded to the full
  // IRI, so that prefixed, wrapped and full spellings compare equal.
  EXPECT_EQ(contract->shape_kind, document::vocabulary_iri("shape_vector"));
  ASSERT_TRUE(contract->has_element_type);
  // urn:alias:double leads to the entry's id and not to the alias.
  EXPECT_EQ(contract->element.id, "double");

  // An empty "@id" gives no reference, and the other members make this an inline contract, named
  // <inline> in messages. A shape kind that is neither text nor a reference is taken as empty and
  // is no error.
  node = Json::parse(R"({"qv:valueContract":{"@id":"","@type":"x","qv:shapeKind":5}})");
  contract = resolve_value_contract(node, scope, {"urn:step", "urn:p", "k", kInput});
  ASSERT_TRUE(contract.has_value()) << contract.error();
  // An inline contract points into the node passed in, so its pointer ends with the next
  // assignment to node; contract is assigned anew before it is read again.
  EXPECT_EQ(contract->node, &node["qv:valueContract"]);
  EXPECT_EQ(contract->contract_id, "<inline>");
  EXPECT_EQ(contract->shape_kind, "");
  EXPECT_FALSE(contract->has_element_type);

  node = Json::object();
  // A node without a contract member gives a success with a null node, so callers must test node
  // before using it and cannot expect an error for absence.
  contract = resolve_value_contract(node, scope, {"urn:step", "urn:p", "k", kInput});
  ASSERT_TRUE(contract.has_value());
  EXPECT_EQ(contract->node, nullptr);
}

TEST_F(ValueContracts, InlineContractWithNonStringIdIsATypeError) {
  node = Json::parse(R"({"qv:valueContract":{"@id":5,"@type":"qv:ValueContract"}})");
  // With a second member the object is read as inline, and its id is then taken as a string, which
  // throws for the number 5. A lone {"@id":5} in the table returns an error instead, so callers of
  // this function can see both. The void cast marks the result as unused.
  EXPECT_THROW((void)resolve_value_contract(node, scope, {"urn:step", "urn:p", "k", kInput}),
               Json::type_error);
}

TEST_F(ValueContracts, VectorRuleLeavesOtherContractsAlone) {
  // A ValueContract built by default stands for a node without a contract.
  ValueContract none;
  // kI64 on an output port would be refused under a vector shape, so getting it back unchanged
  // shows that the rule did not apply.
  auto unchanged = check_vector_contract(none, {"urn:x", StorageKind::kI64},
                                         {"urn:step", "urn:p", "k", kOutput});
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->datatype, "urn:x");
  EXPECT_EQ(unchanged->storage_kind, StorageKind::kI64);
}

}  // namespace
}  // namespace qv::catalog
