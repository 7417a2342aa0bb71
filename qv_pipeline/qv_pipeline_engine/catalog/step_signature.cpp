#include "catalog/step_signature.h"

#include <algorithm>

#include "catalog/sha256.h"

namespace qv::catalog {
namespace {

// std::char_traits<char> compares as unsigned char, so the default string order
// is the unsigned byte order the engine and plugins agree on.
template <typename Entry>
std::vector<std::string> sorted_keys(const std::vector<Entry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const Entry& entry : entries) keys.push_back(entry.key);
  std::ranges::sort(keys);
  return keys;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  out += escape_signature_text(text);
  out += '"';
}

void append_list(std::string& out, std::string_view name, const std::vector<std::string>& keys) {
  append_quoted(out, name);
  out += ":[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    append_quoted(out, keys[i]);
  }
  out += ']';
}

}  // namespace

StepSignature build_step_signature(const StepDescriptor& descriptor) {
  return StepSignature{descriptor.iri, sorted_keys(descriptor.parameters),
                       sorted_keys(descriptor.inputs), sorted_keys(descriptor.outputs)};
}

std::string canonical_signature_text(const StepSignature& signature) {
  std::string text = "{";
  append_quoted(text, "step");
  text += ':';
  append_quoted(text, signature.step);
  text += ',';
  append_list(text, "parameters", signature.parameters);
  text += ',';
  append_list(text, "inputs", signature.inputs);
  text += ',';
  append_list(text, "outputs", signature.outputs);
  text += '}';
  return text;
}

// Written by hand rather than by the JSON library: the library spells \u escapes
// in lower case, and every producer of the hash must agree byte for byte.
std::string escape_signature_text(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x22:
        out += "\\\"";
        break;
      case 0x5C:
        out += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string signature_hash_hex(const StepSignature& signature) {
  return sha256_hex(canonical_signature_text(signature));
}

}  // namespace qv::catalog
