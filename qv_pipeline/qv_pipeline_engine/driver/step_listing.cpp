/*
 * Builds one line of text describing a planned step, growing it field by field with " | " between
 * the optional parts. Where the step comes from is decided by the plugin host's library path and
 * by comparing the step's IRI with two built-in ones; these checks are independent of the entry
 * points printed last.
 */
#include "driver/step_listing.h"

#include <cstdint>
#include <cstdio>

#include "document/control_bytes.h"
#include "document/vocabulary.h"

namespace qv::driver {
namespace {

using document::escape_control_bytes;

template <typename Fn>
const void* entry_address(Fn entry) {
  return reinterpret_cast<const void*>(entry);
}

}  // namespace

std::string format_address(const void* address) {
  // Sixteen digits and the terminating zero. The address 4096 comes out as 0000000000001000.
  char text[17];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

std::string step_listing_line(const plan::PlanNode& node, const plugins::PluginHost& host) {
  std::string line =
      "  - " + escape_control_bytes(node.id) + " :: " + escape_control_bytes(node.step_iri);
  std::string library = plugins::library_path_for(host, node.step_iri);
  // An empty path means the host has no library to name for this step, and the field is left out.
  if (!library.empty()) line += " | plugin=" + escape_control_bytes(library);
  if (node.step_iri == document::vocabulary_iri(document::kTessarySinkStepLocal))
    line += " | builtin=tessary_sink";
  else if (node.step_iri == document::vocabulary_iri(document::kOpcuaReaderStepLocal))
    line += " | builtin=opcua_reader";
  // A plugin's record only: the engine's own entries of a built-in step are
  // no plugin record, and the listing says so as it always has.
  if (node.vtable != nullptr && node.builtin_kind == plan::kPluginStep) {
    line += " | call=" + format_address(entry_address(node.vtable->call));
    line += " | validate=" + format_address(entry_address(node.vtable->validate));
    if (node.vtable->sig != nullptr) line += " | sig=" + escape_control_bytes(node.vtable->sig);
  } else {
    line += " | vtable=null";
  }
  return line;
}

}  // namespace qv::driver
