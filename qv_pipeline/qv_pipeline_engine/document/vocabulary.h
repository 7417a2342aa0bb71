#pragma once

// The system's vocabulary namespace and the full IRIs the engine compares
// with. Every document the system reads maps the prefix qv to this namespace.

#include <string>
#include <string_view>

namespace qv::document {

inline constexpr std::string_view kVocabularyNamespace = "https://w3id.org/qv/qv#";

// kVocabularyNamespace followed by the local part.
[[nodiscard]] inline std::string vocabulary_iri(std::string_view local) {
  std::string iri(kVocabularyNamespace);
  iri += local;
  return iri;
}

inline constexpr std::string_view kPipelineTypeLocal = "ProcessingPipeline";
inline constexpr std::string_view kStepTypeLocal = "ProcessingStep";
inline constexpr std::string_view kVectorShapeLocal = "shape_vector";
inline constexpr std::string_view kOpcuaReaderStepLocal = "basic-io/OpcuaReaderStep";
inline constexpr std::string_view kTessarySinkStepLocal = "basic-sinks/TessaryParquetSinkStep";
inline constexpr std::string_view kWindowBufferStepLocal = "basic-signal/FifoWindowBufferStep";
inline constexpr std::string_view kJsonScalarToDoubleStepLocal = "basic-io/JsonScalarToDoubleStep";
inline constexpr std::string_view kNumberToRowStepLocal = "basic-io/NumberToRowStep";

inline constexpr std::string_view kXsdDoubleIri = "http://www.w3.org/2001/XMLSchema#double";
inline constexpr std::string_view kRdfJsonIri = "http://www.w3.org/1999/02/22-rdf-syntax-ns#JSON";

}  // namespace qv::document
