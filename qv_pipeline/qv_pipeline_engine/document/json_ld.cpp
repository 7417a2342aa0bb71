#include "document/json_ld.h"

namespace qv::document {
namespace {

struct ContextTexts {
  const char* open;
  const char* parse;
};

ContextTexts texts_for(ContextMessages kind) {
  if (kind == ContextMessages::kPipeline)
    return {"Failed to open context file: ", "Failed to parse context file: "};
  return {"Failed to open RDF document: ", "Failed to parse RDF document: "};
}

void add_object_entries(const Json& object, PrefixMap& prefixes, bool replace) {
  for (const auto& [prefix, value] : object.items()) {
    if (!value.is_string()) continue;
    if (replace || !prefixes.contains(prefix)) prefixes[prefix] = value.get<std::string>();
  }
}

// One level of an "@context" value; a failure stops this level's array walk.
void load_context_level(const Json& context, const std::string& base, ContextMessages kind,
                        PrefixMap& prefixes, std::string& message) {
  if (context.is_object()) {
    add_object_entries(context, prefixes, true);
    return;
  }
  if (!context.is_array()) return;
  const ContextTexts texts = texts_for(kind);
  for (const Json& element : context) {
    if (element.is_object()) {
      add_object_entries(element, prefixes, true);
    } else if (element.is_string()) {
      std::string path = join_document_path(base, element.get<std::string>(), {"http"});
      auto text = read_file_text(path);
      if (!text) {
        message = texts.open + path;
        return;
      }
      auto document = parse_json_prefix(*text);
      if (!document) {
        message = texts.parse + document.error();
        return;
      }
      const Json* nested = find_member(*document, "@context");
      if (nested == nullptr) continue;
      // Entries of a context file only fill prefixes not defined yet.
      PrefixMap from_file;
      load_context_level(*nested, base, kind, from_file, message);
      for (auto& [prefix, ns] : from_file) prefixes.try_emplace(prefix, std::move(ns));
    }
  }
}

}  // namespace

std::string parent_directory(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return {};
  return std::string(path.substr(0, cut));
}

std::string join_document_path(std::string_view base, std::string_view path,
                               std::initializer_list<std::string_view> exempt) {
  if (base.empty()) return std::string(path);
  for (std::string_view prefix : exempt)
    if (path.starts_with(prefix)) return std::string(path);
  std::string joined(base);
  joined += '/';
  joined += path;
  return joined;
}

std::expected<Json, std::string> load_json_document(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return std::unexpected("Failed to open RDF document: " + path);
  auto document = parse_json_prefix(*text);
  if (!document) return std::unexpected("Failed to parse RDF document: " + document.error());
  return document;
}

PrefixMap load_context(const Json& context, const std::string& base_directory, ContextMessages kind,
                       std::string& message) {
  PrefixMap prefixes;
  message.clear();
  load_context_level(context, base_directory, kind, prefixes, message);
  return prefixes;
}

std::string expand_iri(const PrefixMap& prefixes, std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  auto found = prefixes.find(std::string(text.substr(0, colon)));
  if (found == prefixes.end()) return std::string(text);
  return found->second + std::string(text.substr(colon + 1));
}

std::string read_iri(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  const Json* id = find_member(value, "@id");
  if (id != nullptr && id->is_string()) return id->get<std::string>();
  return {};
}

std::expected<std::string, std::string> read_literal_text(const Json& value) {
  const Json* type = find_member(value, "@type");
  const Json* literal = find_member(value, "@value");
  if (type != nullptr && literal != nullptr && type->is_string() && *type == "rdf:JSON" &&
      literal->is_string())
    return literal->get<std::string>();
  return compact_json(value);
}

std::vector<Json> as_list(const Json& value) {
  if (value.is_array()) return std::vector<Json>(value.begin(), value.end());
  if (value.is_object()) return {value};
  return {};
}

bool has_member(const Json& value, std::string_view key) { return find_member(value, key) != nullptr; }

const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace qv::document
