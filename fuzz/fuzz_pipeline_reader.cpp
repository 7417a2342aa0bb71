// The pipeline document reader on a file, with context files beside it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "document/pipeline_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = qv::fuzz::write_input("pipeline.jsonld", data, size);
  auto spec = qv::document::read_pipeline_document(path);
  if (!spec && spec.error().empty()) qv::fuzz::fail("a failure without a message");
  return 0;
}
