// The lenient reader of flat string objects (the OPC UA reader's node list).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "builtins/flat_string_object.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t bytes = 0;
  for (const auto& [name, value] : qv::builtins::parse_flat_string_object(text)) {
    if (name.empty() || value.empty()) qv::fuzz::fail("an empty name or value was kept");
    bytes += name.size() + value.size();
  }
  if (bytes > size) qv::fuzz::fail("more text out than in");
  return 0;
}
