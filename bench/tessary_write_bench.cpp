// The tessary store over a day of running: 86,400 calls of the demo
// pipeline's six window statistics into one partition, run times one second
// apart, once as the library writes now (merging as it goes) and once as
// one file per call, as it wrote before. Prints the files left, bytes per row
// beside DuckDB's own writer on the same rows, the time per call of both
// ways, and a DuckDB aggregate over both results.
//
//   tessary_write_bench [--calls N] [--keep]        the day (N calls, default 86400)
//   tessary_write_bench --benchmark_filter=.        the encoder and call microbenchmarks
//
// DuckDB runs through Node.js (tests/duckdb, after npm ci there). Timings on
// a shared machine move with its load: compare the ratios, taken in one run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tessary_native/compaction.h"
#include "tessary_native/measurement_rows.h"
#include "tessary_native/parquet_file.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/store_run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDayStart = 1797292800000000;  // 2026-12-15T00:00:00Z

// What the demo pipeline hands the sink each second: the statistics of the
// last three readings of the demo server's temperature, 21.5 + sin(t / 10).
class DemoStatistics {
 public:
  std::string next(long long second) {
    window_.push_back(21.5 + std::sin(static_cast<double>(second) / 10.0));
    if (window_.size() > 3) window_.pop_front();
    double sum = 0, min = window_.front(), max = window_.front();
    for (double v : window_) {
      sum += v;
      min = std::min(min, v);
      max = std::max(max, v);
    }
    const double mean = sum / static_cast<double>(window_.size());
    double squares = 0;
    for (double v : window_) squares += (v - mean) * (v - mean);
    nlohmann::ordered_json stats;
    stats["count"] = window_.size();
    stats["nan_count"] = 0;
    stats["mean"] = mean;
    stats["min"] = min;
    stats["max"] = max;
    stats["stddev"] = std::sqrt(squares / static_cast<double>(window_.size()));
    return stats.dump();
  }

 private:
  std::deque<double> window_;
};

struct DayRun {
  double seconds = 0;
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  std::uint64_t rows = 0;
};

std::vector<fs::path> parquet_files(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && entry.path().extension() == ".parquet" && name[0] != '.') {
      files.push_back(entry.path());
    }
  }
  return files;
}

std::uintmax_t bytes_of(const std::vector<fs::path>& files) {
  std::uintmax_t bytes = 0;
  for (const auto& file : files) bytes += fs::file_size(file);
  return bytes;
}

// One of the two ways of writing the day, with its time so far.
struct DayWriter {
  DayWriter(fs::path where, bool merging)
      : workspace(std::move(where)), root(workspace.string()), merge(merging) {}

  fs::path workspace;
  std::string root;
  bool merge;
  DemoStatistics demo;
  DayRun run;

  bool write(long long first, long long count) {
    TessaryWriteRequest request{root.c_str(), "opcua-demo",
                                "Demo server temperature, 3-sample window", TESSARY_LAYOUT_VERSION,
                                0};
    TessaryWriteResult result;
    const auto start = Clock::now();
    for (long long i = first; i < first + count; ++i) {
      const std::string data = demo.next(i);
      if (!qv::tessary::write_measurements_at(&request, data.c_str(), &result,
                                              kDayStart + i * 1000000, {merge})) {
        std::fprintf(stderr, "call %lld failed: %s\n", i, result.error);
        return false;
      }
      if (std::strstr(result.status, "deferred") != nullptr) {
        std::fprintf(stderr, "call %lld: %s\n", i, result.status);
      }
    }
    run.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    run.rows += static_cast<std::uint64_t>(count) * 6;
    return true;
  }

  void count_files() {
    const auto files = parquet_files(workspace);
    run.files = files.size();
    run.bytes = bytes_of(files);
  }
};

// Both ways take turns in slices of the day, so that the load of a shared
// machine falls on both alike.
bool run_day(DayWriter& merging, DayWriter& single, long long calls) {
  constexpr long long kSlice = 864;
  for (long long first = 0; first < calls; first += kSlice) {
    const long long count = std::min(kSlice, calls - first);
    if (!merging.write(first, count) || !single.write(first, count)) return false;
    if ((first / kSlice) % 10 == 9) std::fprintf(stderr, "  %lld calls\n", first + count);
  }
  merging.count_files();
  single.count_files();
  return true;
}

std::string script(const char* name) {
  return std::string(QV_SOURCE_DIR) + "/tests/duckdb/" + name;
}

std::string glob_of(const fs::path& directory) { return (directory / "**" / "*.parquet").string(); }

// DuckDB through Node.js; the result line, or nothing with the reason printed.
std::optional<nlohmann::json> duckdb(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"node"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = qv::platform::run_process(argv, {}, std::chrono::minutes(30));
  if (!run || run->exit_code != 0) {
    std::fprintf(stderr, "DuckDB failed: %s\n", run ? run->err.c_str() : run.error().c_str());
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(run->out);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Bytes of DuckDB's own file of the same rows, sorted as ours.
std::optional<std::uintmax_t> duckdb_file_bytes(const fs::path& source, const fs::path& target,
                                                const char* codec) {
  const std::string sql = "COPY (SELECT * FROM read_parquet('" + glob_of(source) +
                          "', hive_partitioning = false) ORDER BY name, run_time) TO '" +
                          target.string() + "' (FORMAT parquet, COMPRESSION " + codec + ")";
  if (!duckdb({script("query.mjs"), sql})) return std::nullopt;
  return fs::file_size(target);
}

std::optional<double> aggregate_ms(const fs::path& directory) {
  const std::string sql =
      "SELECT name, count(*), avg(value), min(value), max(value) FROM read_parquet('" +
      glob_of(directory) + "') GROUP BY name";
  auto timed = duckdb({script("time_query.mjs"), "5", sql});
  if (!timed) return std::nullopt;
  return (*timed)["median_ms"].get<double>();
}

double per_row(std::uintmax_t bytes, std::uint64_t rows) {
  return static_cast<double>(bytes) / static_cast<double>(rows);
}

int run_day_benchmark(long long calls, bool keep) {
  const fs::path base = fs::temp_directory_path() /
                        ("qv_tessary_day_bench_" + std::to_string(qv::tessary::unique_number()));
  const fs::path merging = base / "merging", single = base / "one_file_per_call";
  std::printf("tessary store, %lld calls of the demo's 6 rows into one partition:\n", calls);
  DayWriter merging_writer(merging, true);
  DayWriter single_writer(single, false);
  if (!run_day(merging_writer, single_writer, calls)) return 1;
  const DayRun& merged = merging_writer.run;
  const DayRun& plain = single_writer.run;

  std::printf("  files left:                 %zu (one file per call: %zu)\n", merged.files,
              plain.files);
  std::printf("  bytes per row:              %.2f (one file per call: %.1f)\n",
              per_row(merged.bytes, merged.rows), per_row(plain.bytes, plain.rows));
  const double call_us = merged.seconds * 1e6 / static_cast<double>(calls);
  const double plain_us = plain.seconds * 1e6 / static_cast<double>(calls);
  std::printf("  time per call:              %.0f us (one file per call: %.0f us; %.2fx)\n",
              call_us, plain_us, call_us / plain_us);

  // The day merged as far as it goes, as qv-tessary compact leaves it.
  const fs::path compacted = base / "compacted";
  fs::copy(merging, compacted, fs::copy_options::recursive);
  const std::string partition = (compacted / "opcua-demo" / "date=2026-12-15").string();
  if (auto report = qv::tessary::compact_partition(
          partition, {qv::tessary::MergeMode::kEverything, std::chrono::seconds(60)});
      !report) {
    std::fprintf(stderr, "compact failed: %s\n", report.error().c_str());
    return 1;
  }
  const std::uintmax_t compacted_bytes = bytes_of(parquet_files(compacted));
  std::printf("  compacted to one file:      %.2f bytes per row\n",
              per_row(compacted_bytes, merged.rows));
  for (const char* codec : {"zstd", "snappy"}) {
    auto duck =
        duckdb_file_bytes(merging, base / (std::string("duckdb_") + codec + ".parquet"), codec);
    if (!duck) continue;
    std::printf("  DuckDB COPY (%s):%s %.2f bytes per row; ours %.2fx (compacted %.2fx)\n", codec,
                std::strlen(codec) == 4 ? "         " : "       ", per_row(*duck, merged.rows),
                static_cast<double>(merged.bytes) / static_cast<double>(*duck),
                static_cast<double>(compacted_bytes) / static_cast<double>(*duck));
  }
  auto ours = aggregate_ms(merging);
  auto theirs = aggregate_ms(single);
  if (ours && theirs) {
    std::printf(
        "  DuckDB GROUP BY name:       %.1f ms (one file per call: %.1f ms; %.1fx faster)\n", *ours,
        *theirs, *theirs / *ours);
  }
  if (keep) {
    std::printf("  kept in %s\n", base.string().c_str());
  } else {
    fs::remove_all(base);
  }
  return 0;
}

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
// fsync the directory, merge when due. Dominated by the flushes on most disks.
void BM_WriteCall(benchmark::State& state) {
  const auto workspace = fs::temp_directory_path() / "qv_tessary_write_bench";
  fs::remove_all(workspace);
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
  fs::remove_all(workspace);
}
BENCHMARK(BM_WriteCall)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  long long calls = 86400;
  bool keep = false;
  bool micro = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--calls" && i + 1 < argc)
      calls = std::atoll(argv[++i]);
    else if (arg == "--keep")
      keep = true;
    else if (arg.starts_with("--benchmark_"))
      micro = true;
    else {
      std::fprintf(stderr, "usage: tessary_write_bench [--calls N] [--keep] | --benchmark_...\n");
      return 2;
    }
  }
  if (micro) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  if (calls < 1) return 2;
  return run_day_benchmark(calls, keep);
}
