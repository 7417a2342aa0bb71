#pragma once

// Total readers for the optional members of catalog nodes: what they cannot
// read gives the empty or unset result. The one exception is an "@id" that is
// not a string, which the catalog format forbids outright; there the JSON
// library's type_error is raised and the catalog reader reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/json_ld.h"

namespace qv::catalog {

// The "@id" of every array element that is an object with an "@id" member, or
// the "@id" of a single such object; empty otherwise. Throws the JSON
// library's type_error for a non-string "@id".
[[nodiscard]] std::vector<std::string> read_reference_list(const document::Json& value);

// A JSON integer, bare or as "@value", cut to 32 bits without a range check.
[[nodiscard]] std::optional<std::int32_t> read_optional_int(const document::Json& value);

// A JSON boolean, bare or as "@value".
[[nodiscard]] std::optional<bool> read_optional_bool(const document::Json& value);

// A JSON number, or a string read by parse_number_prefix, bare or as "@value".
[[nodiscard]] std::optional<double> read_optional_double(const document::Json& value);

// The number at the start of the text as strtod reads it, but always with "."
// as the decimal point: leading white space, a sign, decimal or 0x hexadecimal
// digits, inf, infinity and nan; the rest of the text is ignored. Nothing when
// no number starts the text or it is out of range.
[[nodiscard]] std::optional<double> parse_number_prefix(std::string_view text);

// A string, or a string "@value", or an array of those (other elements skipped).
[[nodiscard]] std::vector<std::string> read_text_list(const document::Json& value);

// Whether an "@type" value names the type: a string, or an array with at least
// one string, whose expansion equals the expansion of type_text.
[[nodiscard]] bool has_type(const document::PrefixMap& prefixes, const document::Json& type_value,
                            std::string_view type_text);

}  // namespace qv::catalog
