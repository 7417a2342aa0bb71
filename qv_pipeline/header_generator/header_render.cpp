/*
 * Builds the whole header in memory as one string, each helper appending to it, so call order is
 * output order. Only string values are escaped. Identifiers are inserted as they stand and must
 * already be valid and free of clashes.
 */
#include "header_generator/header_render.h"

namespace qv::siggen {
namespace {

void append_string_constant(std::string& out, const std::string& name, std::string_view value) {
  out += "inline constexpr const char* " + name + " = \"" + escape_cpp_string(value) + "\";\n";
}

// Names a and b under "I_" give kInputCount = 2, I_a = 0 and I_b = 1; an empty list gives just the
// count, 0.
void append_index_constants(std::string& out, std::string_view count_name, std::string_view prefix,
                            const std::vector<std::string>& names) {
  out += "  static constexpr size_t ";
  out += count_name;
  out += " = " + std::to_string(names.size()) + ";\n";
  for (std::size_t index = 0; index < names.size(); ++index) {
    out += "  static constexpr size_t ";
    out += prefix;
    out += names[index] + " = " + std::to_string(index) + ";\n";
  }
}

void append_step_struct(std::string& out, const StepEntry& entry) {
  out += "struct " + entry.identifier + " {\n";
  append_index_constants(out, "kParamCount", "P_", entry.parameter_names);
  append_index_constants(out, "kInputCount", "I_", entry.input_names);
  append_index_constants(out, "kOutputCount", "O_", entry.output_names);
  out += "};\n";
}

}  // namespace

std::string escape_cpp_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char previous = '\0';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes below;
    // as unsigned they are copied unchanged.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      // An octal escape ends after three digits, so a digit following it stays text: 0x1F and then
      // '7' gives \0377.
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else if (c == '?' && previous == '?') {
      out += "\\?";
    } else {
      out += c;
    }
    previous = c;
  }
  return out;
}

std::string render_header(const std::vector<StepEntry>& entries) {
  std::string out = "#pragma once\n#include <cstddef>\nnamespace qv_generated {\n";
  for (const StepEntry& entry : entries) {
    append_string_constant(out, "k" + entry.identifier + "Iri", entry.iri);
    append_string_constant(out, "k" + entry.identifier + "SigHash", entry.sig_hash);
  }
  out += "}  // namespace qv_generated\nnamespace qv_sig {\n";
  for (const StepEntry& entry : entries) append_step_struct(out, entry);
  out += "}  // namespace qv_sig\n";
  return out;
}

}  // namespace qv::siggen
