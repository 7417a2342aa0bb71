/*
 * Turns an "@context" value into a prefix map and reads ids, literals and members from JSON
 * values. Loading a context is a recursion between one function for a context level and one for a
 * context file, which share a walk state holding the base directory, the message and the limits.
 * The finished map is then passed to the IRI expansion. The readers at the end rest on one member
 * lookup that accepts any kind of value, so they need no type checks of their own.
 */
#include "document/json_ld.h"

#include <algorithm>

#include "document/control_bytes.h"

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

// Inline definitions replace earlier ones with the same prefix.
void add_object_entries(const Json& object, PrefixMap& prefixes) {
  // A value that is not a string is passed over, so an earlier definition of that prefix stays in
  // force.
  for (const auto& [prefix, value] : object.items())
    if (value.is_string()) prefixes.insert_or_assign(prefix, value.get<std::string>());
}

// Context files may name further context files. A file that names itself,
// directly or through others, would recurse forever, and files that each name
// the next several times multiply the work; both end in a message instead.
constexpr std::size_t kMaxContextFiles = 64;

// Shared by the whole recursion. It refers to the caller's base directory and message, so it must
// not outlive the load_context call.
struct ContextWalk {
  const std::string& base;
  ContextTexts texts;
  std::string& message;
  std::vector<std::string> open_files;  // the files being loaded, outermost first
  std::size_t files_loaded = 0;
};

void load_context_level(const Json& context, ContextWalk& walk, PrefixMap& prefixes);

// Adds the prefixes of one context file; false when the file failed.
bool load_context_file(const std::string& path, ContextWalk& walk, PrefixMap& prefixes) {
  // Only the chain of files now being loaded is searched, so two neighbours may name the same
  // file; it is then loaded, and counted, twice.
  if (std::find(walk.open_files.begin(), walk.open_files.end(), path) != walk.open_files.end()) {
    walk.message =
        walk.texts.parse + ("context file includes itself: " + escape_control_bytes(path));
    return false;
  }
  if (walk.files_loaded == kMaxContextFiles) {
    walk.message = walk.texts.parse + ("more than " + std::to_string(kMaxContextFiles) +
                                       " context files to load at " + escape_control_bytes(path));
    return false;
  }
  // Counted before the read and never lowered, so a file that fails to load counts too. The 64th
  // file is still read and the 65th is refused.
  ++walk.files_loaded;
  auto document = read_json_file(path);
  if (!document) {
    walk.message = document.error().opened
                       ? walk.texts.parse + escape_control_bytes(document.error().description)
                       : walk.texts.open + escape_control_bytes(path);
    return false;
  }
  const Json* nested = find_member(*document, "@context");
  // A file without a context is a success that adds nothing.
  if (nested == nullptr) return true;
  // Entries of a context file only fill prefixes not defined yet. A failure
  // further down leaves its message but does not stop this level.
  PrefixMap from_file;
  walk.open_files.push_back(path);
  load_context_level(*nested, walk, from_file);
  walk.open_files.pop_back();
  // Inline entries win over files on either side of them: they overwrite what a file gave before,
  // and a later file cannot replace them. Between two files in one array, the first to define a
  // prefix wins.
  for (auto& [prefix, ns] : from_file) prefixes.try_emplace(prefix, std::move(ns));
  return true;
}

// One level of an "@context" value; a failure stops this level's array walk.
void load_context_level(const Json& context, ContextWalk& walk, PrefixMap& prefixes) {
  if (context.is_object()) {
    add_object_entries(context, prefixes);
    return;
  }
  // A string names a file only as an array element; a bare string, like a number or null, adds no
  // prefixes.
  if (!context.is_array()) return;
  for (const Json& element : context) {
    if (element.is_object()) {
      add_object_entries(element, prefixes);
    } else if (element.is_string()) {
      // Nested files are also resolved against the walk's base, not against the directory of the
      // file that names them.
      std::string path = join_document_path(walk.base, element.get<std::string>(), {"http"});
      // The elements after a failed file are left out, inline ones included, while the prefixes
      // gathered so far stay in the map.
      if (!load_context_file(path, walk, prefixes)) return;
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
  // With an empty base the path is returned unchanged, without a leading '/'. Otherwise an
  // absolute path is joined like a relative one unless the caller exempts its prefix.
  if (base.empty()) return std::string(path);
  for (std::string_view prefix : exempt)
    if (path.starts_with(prefix)) return std::string(path);
  std::string joined(base);
  joined += '/';
  joined += path;
  return joined;
}

std::expected<Json, std::string> load_json_document(const std::string& path) {
  auto document = read_json_file(path);
  if (document) return std::move(*document);
  if (!document.error().opened)
    return std::unexpected("Failed to open RDF document: " + escape_control_bytes(path));
  return std::unexpected("Failed to parse RDF document: " +
                         escape_control_bytes(document.error().description));
}

PrefixMap load_context(const Json& context, const std::string& base_directory, ContextMessages kind,
                       std::string& message) {
  PrefixMap prefixes;
  // Callers take a non-empty message as failure, so text from an earlier call must not remain.
  message.clear();
  ContextWalk walk{base_directory, texts_for(kind), message, {}, 0};
  load_context_level(context, walk, prefixes);
  return prefixes;
}

std::string expand_iri(const PrefixMap& prefixes, std::string_view text) {
  // Full web addresses are returned before the lookup, so a prefix called "http" cannot rewrite
  // them.
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  auto found = prefixes.find(std::string(text.substr(0, colon)));
  if (found == prefixes.end()) return std::string(text);
  return found->second + std::string(text.substr(colon + 1));
}

std::string_view local_name(std::string_view text) {
  const std::size_t separator = text.find_last_of("#/");
  if (separator == std::string_view::npos) return text;
  // Text that ends in a separator gives an empty view. The view points into the caller's text.
  return text.substr(separator + 1);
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
  // The type is compared as written, without prefix expansion, and must be a single string; an
  // array of types falls through to the serialisation.
  if (type != nullptr && literal != nullptr && type->is_string() && *type == "rdf:JSON" &&
      literal->is_string())
    return literal->get<std::string>();
  return compact_json(value);
}

std::vector<Json> as_list(const Json& value) {
  const std::span<const Json> list = list_view(value);
  return std::vector<Json>(list.begin(), list.end());
}

std::span<const Json> list_view(const Json& value) {
  if (value.is_array()) return value.get_ref<const Json::array_t&>();
  // The object itself serves as a list of one, so nothing is copied.
  if (value.is_object()) return std::span<const Json>(&value, 1);
  return {};
}

bool has_member(const Json& value, std::string_view key) {
  return find_member(value, key) != nullptr;
}

const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  // The pointer refers into the value and is good only while that member exists.
  return found == value.end() ? nullptr : &*found;
}

}  // namespace qv::document
