// Speed of the tessary store: encoding a measurement table as Parquet (in
// memory), and whole calls that also parse the JSON and write, flush and
// rename the file.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tessary_native/measurement_rows.h"
#include "tessary_native/parquet_file.h"
#include "tessary_native/store_run.h"

namespace {

// What the OPC UA reader prints for `count` read values.
std::string read_values_json(int count) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (int i = 0; i < count; ++i) {
    data["ns=2;s=Line1.Sensor" + std::to_string(i)] = {
        {"value", 20.0 + i * 0.25},
        {"dataType", "Double"},
        {"sourceTimestamp", "2026-12-15T10:00:00.000Z"},
        {"serverTimestamp", "2026-12-15T10:00:00.010Z"},
        {"statusCode", i % 50 == 0 ? "UncertainLastUsableValue" : "Good"}};
  }
  return data.dump();
}

void BM_EncodeParquet(benchmark::State& state) {
  qv::tessary::MeasurementTable table;
  table.run_time = 1797328800000000;
  table.pipeline_id = "line-1";
  table.pipeline_label = "Line One";
  table.rows = *qv::tessary::measurement_rows(read_values_json(int(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = qv::tessary::encode_measurement_file(table, 20);
    bytes = file->size();
    benchmark::DoNotOptimize(file);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["file_bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeParquet)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// One sink call as the engine makes it: parse, encode, write, fsync, rename,
// fsync the directory. Dominated by the two flushes on most disks.
void BM_WriteCall(benchmark::State& state) {
  const auto workspace = std::filesystem::temp_directory_path() / "qv_tessary_write_bench";
  std::filesystem::remove_all(workspace);
  const std::string root = workspace.string();
  const std::string data = read_values_json(int(state.range(0)));
  TessaryWriteRequest request{root.c_str(), "line-1", "Line One", 20, 0};
  TessaryWriteResult result;
  for (auto _ : state) {
    if (!qv::tessary::write_measurements_run(&request, data.c_str(), &result)) {
      state.SkipWithError(result.error);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(workspace);
}
BENCHMARK(BM_WriteCall)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
