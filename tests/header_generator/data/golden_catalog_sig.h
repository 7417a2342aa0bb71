/*
 * Holds compile-time constants for three steps: string constants with their IRIs and signature
 * hashes, and one struct per step with its counts and the index of each parameter, input and
 * output. The tests compare generated text with this file, so generator and file have to change
 * together.
 */
#pragma once
#include <cstddef>
namespace qv_generated {
inline constexpr const char* kOpcuaReaderStepIri = "https://w3id.org/qv/qv#basic-io/OpcuaReaderStep";
inline constexpr const char* kOpcuaReaderStepSigHash = "ac79341e9f832cbaf789c4961ca9e99f79ccd7a7ee2e26bdcea4366622577c01";
inline constexpr const char* kScaleIri = "https://w3id.org/qv/qv#basic-signal/Scale";
inline constexpr const char* kScaleSigHash = "04391341fc15ab9e6113afc40502b928ce95026960e957e03b37cb278d632617";
// A second IRI that shortens to Scale, so its constants and its struct take the suffix _1.
inline constexpr const char* kScale_1Iri = "urn:example:steps/Scale";
inline constexpr const char* kScale_1SigHash = "dbbe7ae59bba3f58f2f5dd0bb4cc01b45fe0be7ba4d599c2e674e09bf751b65f";
}  // namespace qv_generated
namespace qv_sig {
struct OpcuaReaderStep {
  static constexpr size_t kParamCount = 2;
  static constexpr size_t P_endpoint = 0;
  static constexpr size_t P_nodes = 1;
  static constexpr size_t kInputCount = 0;
  static constexpr size_t kOutputCount = 1;
  static constexpr size_t O_data = 0;
};
struct Scale {
  static constexpr size_t kParamCount = 4;
  static constexpr size_t P_factor = 0;
  // Indices follow the sorted full keys, not the shortened names, so threshold can stand before
  // offset.
  static constexpr size_t P_threshold = 1;
  static constexpr size_t P_offset = 2;
  static constexpr size_t P_threshold_1 = 3;
  static constexpr size_t kInputCount = 1;
  static constexpr size_t I_in = 0;
  static constexpr size_t kOutputCount = 2;
  static constexpr size_t O_Key_2nd = 0;
  static constexpr size_t O_out = 1;
};
struct Scale_1 {
  static constexpr size_t kParamCount = 0;
  static constexpr size_t kInputCount = 1;
  static constexpr size_t I_in = 0;
  static constexpr size_t kOutputCount = 0;
};
}  // namespace qv_sig
