#pragma once

// Reading JSON-LD documents as plain JSON: members are found by their literal
// compact keys; the "@context" only expands compact IRIs that occur as values.

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document/json_text.h"

namespace qv::document {

// Prefix -> namespace, looked up by exact text.
using PrefixMap = std::unordered_map<std::string, std::string>;

// Which message texts context loading uses for its files.
enum class ContextMessages {
  kPipeline,  // "Failed to open context file: ", "Failed to parse context file: "
  kCatalog,   // "Failed to open RDF document: ", "Failed to parse RDF document: "
};

// Directory part of a document path (before the last '/' or '\'); empty when
// there is none.
[[nodiscard]] std::string parent_directory(std::string_view path);

// base + "/" + path, unless the base is empty or the path starts with one of
// the exempt prefixes.
[[nodiscard]] std::string join_document_path(std::string_view base, std::string_view path,
                                             std::initializer_list<std::string_view> exempt);

// Loads a catalog document or a catalog's context file.
[[nodiscard]] std::expected<Json, std::string> load_json_document(const std::string& path);

// Builds the prefix map of an "@context" value. On failure `message` is set
// and the map holds what was built so far; callers test the message. A context
// file that includes itself, or more than 64 context files in all, is a failure.
[[nodiscard]] PrefixMap load_context(const Json& context, const std::string& base_directory,
                                     ContextMessages kind, std::string& message);

[[nodiscard]] std::string expand_iri(const PrefixMap& prefixes, std::string_view text);

// The part after the last '#' or '/'; the whole text when it has neither.
[[nodiscard]] std::string_view local_name(std::string_view text);

// A string's text, or the string "@id" of an object; empty otherwise.
[[nodiscard]] std::string read_iri(const Json& value);

// JSON text of a value: the carried text of an "rdf:JSON" literal, otherwise
// the compact serialisation. Fails only where serialisation fails.
[[nodiscard]] std::expected<std::string, std::string> read_literal_text(const Json& value);

// An array's elements, an object as a list of one, otherwise empty.
[[nodiscard]] std::vector<Json> as_list(const Json& value);

// The same list without copying: it points into the value, which must outlive it.
[[nodiscard]] std::span<const Json> list_view(const Json& value);

// True when the value is an object with that member; never fails.
[[nodiscard]] bool has_member(const Json& value, std::string_view key);

// The member's value, or null when the value is not an object or lacks it.
[[nodiscard]] const Json* find_member(const Json& value, std::string_view key);

}  // namespace qv::document
