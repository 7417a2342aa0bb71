#pragma once

// The identifiers of the signature header: struct and constant names for
// steps, index constant names for keys. The names the plain rules give are
// kept wherever the header compiles with them; only names it would not compile
// with are replaced, so a generated header always compiles.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::siggen {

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

// True when `name` may name a step's struct in namespace qv_sig and, with "k"
// before and "Iri"/"SigHash" after, its constants: not empty, no leading
// digit, no leading '_' with a letter or '_' after it (where compilers keep
// their own keywords and macros), not a C++ keyword or
// alternative token, not one of the header's own names (kParamCount,
// kInputCount, kOutputCount, size_t, NULL) and not a macro GCC predefines in
// its GNU modes (linux, unix, WIN32, WIN64, WINNT).
[[nodiscard]] bool is_valid_step_identifier(std::string_view name);

// Identifiers for the steps of one header, given their IRIs in sorted order.
[[nodiscard]] std::vector<std::string> step_identifiers(
    const std::vector<std::string>& sorted_iris);

// Identifiers for one sorted key list of the step whose struct is
// `struct_name`; `prefix` ("P_", "I_" or "O_") goes before each to form the
// member name, and the identifiers are returned without it.
[[nodiscard]] std::vector<std::string> key_identifiers(const std::vector<std::string>& sorted_keys,
                                                       std::string_view prefix,
                                                       std::string_view struct_name);

}  // namespace qv::siggen
