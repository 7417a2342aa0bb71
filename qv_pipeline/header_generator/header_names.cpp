#include "header_generator/header_names.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "document/json_ld.h"

namespace qv::siggen {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || is_ascii_upper(c) || (c >= 'a' && c <= 'z');
}

// Byte-wise on purpose: each byte of a multi-byte character becomes one '_',
// and no locale decides what a letter is.
std::string sanitise(std::string_view text, std::string_view digit_prefix) {
  std::string name;
  if (!text.empty() && is_ascii_digit(text.front())) name = digit_prefix;
  for (char c : text) name += is_ascii_alnum(c) ? c : '_';
  return name;
}

std::string_view after_last_of(std::string_view text, std::string_view separators) {
  std::size_t at = text.find_last_of(separators);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// Keywords of C++23 and its alternative tokens, the identifiers with a
// special meaning right after "struct" (final) or at the start of a line
// (import, module, export), and GNU's typeof, which plugin projects built
// with extensions on treat as a keyword.
constexpr std::string_view kKeywords[] = {
    "alignas",
    "alignof",
    "and",
    "and_eq",
    "asm",
    "auto",
    "bitand",
    "bitor",
    "bool",
    "break",
    "case",
    "catch",
    "char",
    "char8_t",
    "char16_t",
    "char32_t",
    "class",
    "compl",
    "concept",
    "const",
    "consteval",
    "constexpr",
    "constinit",
    "const_cast",
    "continue",
    "co_await",
    "co_return",
    "co_yield",
    "decltype",
    "default",
    "delete",
    "do",
    "double",
    "dynamic_cast",
    "else",
    "enum",
    "explicit",
    "export",
    "extern",
    "false",
    "final",
    "float",
    "for",
    "friend",
    "goto",
    "if",
    "import",
    "inline",
    "int",
    "long",
    "module",
    "mutable",
    "namespace",
    "new",
    "noexcept",
    "not",
    "not_eq",
    "nullptr",
    "operator",
    "or",
    "or_eq",
    "override",
    "private",
    "protected",
    "public",
    "register",
    "reinterpret_cast",
    "requires",
    "return",
    "short",
    "signed",
    "sizeof",
    "static",
    "static_assert",
    "static_cast",
    "struct",
    "switch",
    "template",
    "this",
    "thread_local",
    "throw",
    "true",
    "try",
    "typedef",
    "typeid",
    "typename",
    "typeof",
    "union",
    "unsigned",
    "using",
    "virtual",
    "void",
    "volatile",
    "wchar_t",
    "while",
    "xor",
    "xor_eq",
};

// Names the header itself uses in namespace qv_sig and its structs: a step
// struct named like one of its own members is ill-formed, and one named
// size_t or NULL breaks the declarations after it.
constexpr std::string_view kHeaderNames[] = {"kParamCount", "kInputCount", "kOutputCount", "size_t",
                                             "NULL"};

// Macros that GCC predefines in its default GNU modes (what CMake asks for
// unless told otherwise): "struct linux {" reads "struct 1 {".
constexpr std::string_view kPredefinedMacros[] = {"linux", "unix", "WIN32", "WIN64", "WINNT"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// Compilers and their system headers keep keywords and macros of their own at
// names that begin with '_' and a letter or another '_' (_Complex, __int128,
// MSVC's _inline and _int64, MinGW's _cdecl macro), so a step name there may
// compile with one of them and not with the next. '_' and a digit is nobody's.
// Member names always begin with their list prefix and never land there.
bool is_implementation_name(std::string_view name) {
  return name.size() >= 2 && name[0] == '_' && !is_ascii_digit(name[1]);
}

// The name the described rules give, kept where it is valid and the first of
// its text (in list order); every other position gets stem_of(described) if
// that is valid and free, else the stem with "_2", "_3", ... appended, the
// first such form that is. Kept names are settled before any is derived, so a
// derived name never takes one a later entry keeps.
template <typename IsValid, typename StemOf>
std::vector<std::string> settle_names(const std::vector<std::string>& described,
                                      std::unordered_set<std::string> taken, IsValid is_valid,
                                      StemOf stem_of) {
  std::vector<std::string> names(described.size());
  std::vector<bool> kept(described.size(), false);
  for (std::size_t i = 0; i < described.size(); ++i) {
    if (is_valid(described[i]) && taken.insert(described[i]).second) {
      names[i] = described[i];
      kept[i] = true;
    }
  }
  for (std::size_t i = 0; i < described.size(); ++i) {
    if (kept[i]) continue;
    std::string stem = stem_of(described[i]);
    std::string name = stem;
    for (std::size_t n = 2; !is_valid(name) || taken.contains(name); ++n) {
      name = stem + "_" + std::to_string(n);
    }
    taken.insert(name);
    names[i] = std::move(name);
  }
  return names;
}

std::vector<std::string> described_names(const std::vector<std::string>& bases) {
  UniqueNames names;
  std::vector<std::string> described;
  described.reserve(bases.size());
  for (const std::string& base : bases) described.push_back(names.claim(base));
  return described;
}

}  // namespace

std::string UniqueNames::claim(const std::string& base) {
  std::size_t seen = counts_[base]++;
  return seen == 0 ? base : base + "_" + std::to_string(seen);
}

std::string step_identifier_base(std::string_view iri) {
  return sanitise(document::local_name(iri), "Step_");
}

std::string key_identifier_base(std::string_view key) {
  std::string_view local = key.find_first_of("#/") != std::string_view::npos
                               ? document::local_name(key)
                               : after_last_of(key, ":");
  return sanitise(local, "Key_");
}

bool is_valid_step_identifier(std::string_view name) {
  return !name.empty() && !is_ascii_digit(name.front()) && !is_implementation_name(name) &&
         !is_one_of(name, kKeywords) && !is_one_of(name, kHeaderNames) &&
         !is_one_of(name, kPredefinedMacros);
}

// Step identifiers: the local name sanitised, "Step_" before a leading digit,
// and "_1", "_2", ... for the second, third step arriving at the same text.
// That name is kept wherever the header compiles with it, "__" inside it
// included. Where it would not (see is_valid_step_identifier) or where an
// earlier step already has it, the name is derived instead: leading '_'
// dropped; "Step" if nothing is left; "Step_" in front if it then begins with
// a digit or is a keyword, one of the header's names or a predefined macro;
// then "_2", "_3", ... until it is valid and unused. So "class" gives
// "Step_class", an IRI ending in "/" gives "Step", and a third "Scale_1" gives
// "Scale_1_2".
std::vector<std::string> step_identifiers(const std::vector<std::string>& sorted_iris) {
  std::vector<std::string> bases;
  bases.reserve(sorted_iris.size());
  for (const std::string& iri : sorted_iris) bases.push_back(step_identifier_base(iri));
  auto stem_of = [](const std::string& described) {
    std::string stem =
        described.substr(std::min(described.find_first_not_of('_'), described.size()));
    if (stem.empty()) return std::string("Step");
    bool needs_prefix = is_ascii_digit(stem.front()) || is_one_of(stem, kKeywords) ||
                        is_one_of(stem, kHeaderNames) || is_one_of(stem, kPredefinedMacros);
    return needs_prefix ? "Step_" + stem : stem;
  };
  return settle_names(described_names(bases), {}, is_valid_step_identifier, stem_of);
}

// Key identifiers: the member name (prefix + identifier) the plain rules give
// is kept, "P_", "P__1" and "P___" included, unless it repeats one given
// earlier in its list (keys "a", "a", "a_1") or equals the struct's own name,
// which a member may not have. Those get "_2", "_3", ... appended until the
// name is free and not the struct's.
std::vector<std::string> key_identifiers(const std::vector<std::string>& sorted_keys,
                                         std::string_view prefix, std::string_view struct_name) {
  std::vector<std::string> bases;
  bases.reserve(sorted_keys.size());
  for (const std::string& key : sorted_keys) bases.push_back(key_identifier_base(key));
  std::vector<std::string> members;
  members.reserve(bases.size());
  for (const std::string& described : described_names(bases)) {
    members.push_back(std::string(prefix) + described);
  }
  auto is_valid = [&](const std::string& member) { return member != struct_name; };
  auto stem_of = [](const std::string& member) { return member; };
  std::vector<std::string> identifiers;
  identifiers.reserve(members.size());
  for (std::string& member : settle_names(members, {}, is_valid, stem_of)) {
    identifiers.push_back(member.substr(prefix.size()));
  }
  return identifiers;
}

}  // namespace qv::siggen
