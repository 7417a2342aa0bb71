// The store's Parquet reader: a file of any bytes opens, reads and verifies
// with a message or succeeds, and what it reads agrees with its footer.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tessary_native/parquet_reader.h"
#include "tessary_tool/file_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = qv::fuzz::write_input("input.parquet", data, size);
  auto source = qv::tessary::open_parquet(path);
  if (!source) return 0;
  std::uint64_t rows = 0;
  bool whole = true;
  for (std::size_t g = 0; g < source->footer.row_groups.size(); ++g) {
    auto block = qv::tessary::read_row_group(*source, g);
    if (!block) {
      whole = false;
      break;
    }
    if (qv::tessary::row_count(*block) !=
        static_cast<std::size_t>(source->footer.row_groups[g].num_rows)) {
      qv::fuzz::fail("a row group read back with another number of rows");
    }
    rows += qv::tessary::row_count(*block);
  }
  if (whole && rows != static_cast<std::uint64_t>(source->footer.num_rows)) {
    qv::fuzz::fail("the rows read differ from the footer's count");
  }
  qv::tessary::close_parquet(*source);
  (void)qv::tessary_tool::verify_file(path);
  return 0;
}
