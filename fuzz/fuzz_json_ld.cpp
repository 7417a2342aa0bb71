// JSON-LD document access: the file reader, context loading with both message
// kinds, and the value readers over every value of the document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document/json_ld.h"
#include "document/json_text.h"
#include "fuzz_support.h"

namespace {

using qv::document::Json;

// Every value reader on one value; none may fail on any JSON type.
void read_value(const Json& value, const qv::document::PrefixMap& prefixes) {
  const std::string iri = qv::document::read_iri(value);
  (void)qv::document::expand_iri(prefixes, iri);
  (void)qv::document::local_name(iri);
  (void)qv::document::read_literal_text(value);
  (void)qv::document::as_list(value);
  (void)qv::document::has_member(value, "@id");
  (void)qv::document::find_member(value, "@value");
}

// Walks the document without recursion, visiting at most a bounded number of
// values so one input cannot take long.
void read_all(const Json& document, const qv::document::PrefixMap& prefixes) {
  std::vector<const Json*> pending{&document};
  for (std::size_t visited = 0; !pending.empty() && visited < 10000; ++visited) {
    const Json* value = pending.back();
    pending.pop_back();
    read_value(*value, prefixes);
    if (value->is_structured())
      for (const Json& child : *value) pending.push_back(&child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = qv::fuzz::write_input("input.jsonld", data, size);
  auto from_file = qv::document::read_json_file(path);
  // The streaming reader and the in-memory parser are one parser fed two ways.
  auto from_text =
      qv::document::parse_json_prefix(std::string_view(reinterpret_cast<const char*>(data), size));
  if (from_file.has_value() != from_text.has_value())
    qv::fuzz::fail("file and text parsing disagree on success");
  if (!from_file) {
    if (from_file.error().description != from_text.error())
      qv::fuzz::fail("file and text parsing disagree on the error");
    return 0;
  }
  if (*from_file != *from_text) qv::fuzz::fail("file and text parsing disagree on the value");

  (void)qv::document::load_json_document(path);
  const Json* context = qv::document::find_member(*from_file, "@context");
  const Json& context_value = context != nullptr ? *context : *from_file;
  const std::string base = qv::fuzz::scratch_directory().string();
  for (auto kind :
       {qv::document::ContextMessages::kPipeline, qv::document::ContextMessages::kCatalog}) {
    std::string message;
    auto prefixes = qv::document::load_context(context_value, base, kind, message);
    read_all(*from_file, prefixes);
  }
  (void)qv::document::parent_directory(path);
  (void)qv::document::join_document_path(base, path, {"http", "file:"});
  return 0;
}
