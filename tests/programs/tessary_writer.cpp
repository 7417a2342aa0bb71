// A writing process for the store's crash tests: makes calls as the engine's
// sink does, numbering them in a "call" member, and appends each call's
// number to a log once the call has returned success, so that a test that
// kills it knows which calls succeeded. With --crash, the store's file seam
// ends the process at the given file operation of one call, as a power cut
// or kill at that very step would.
//
// qv_tessary_writer WORKSPACE ID [--calls N (0: until killed)] [--first-call K]
//     [--start MICROS (generated run times, one second apart; default: now)]
//     [--log FILE] [--crash OPERATION:NTH --crash-call K] [--no-merge]
//     [--same-time (every call at the --start time, so writers started
//     together race for the very same names)]
//     [--compact (then compacts the partition as qv-tessary compact does;
//     --crash-call FIRST+CALLS ends the process in that compaction)]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file_faults.h"
#include "tessary_native/compaction.h"
#include "tessary_native/store_paths.h"
#include "tessary_native/store_run.h"
#include "tessary_native/time_text.h"

namespace {

using qv::tessary::FileOperation;

struct Options {
  std::string workspace, id, log;
  long long calls = 1, first_call = 0, crash_call = -1;
  std::optional<long long> start;
  std::optional<qv::tessary::FaultPlan> crash;
  bool merge = true;
  bool same_time = false;
  bool compact = false;
};

std::optional<FileOperation> operation_named(const std::string& name) {
  const std::pair<const char*, FileOperation> names[] = {
      {"mkdir", FileOperation::kMakeDirectory},
      {"create", FileOperation::kCreateFile},
      {"write", FileOperation::kWrite},
      {"fsync", FileOperation::kSyncFile},
      {"close", FileOperation::kCloseFile},
      {"rename", FileOperation::kRename},
      {"fsync-dir", FileOperation::kSyncDirectory},
      {"remove", FileOperation::kRemoveFile},
      {"rmdir", FileOperation::kRemoveDirectory},
      {"list", FileOperation::kListDirectory},
      {"open", FileOperation::kOpenFile},
      {"read", FileOperation::kReadFile},
      {"lock", FileOperation::kLockFile}};
  for (const auto& [text, operation] : names) {
    if (name == text) return operation;
  }
  return std::nullopt;
}

bool parse(int argc, char** argv, Options& options) {
  if (argc < 3) return false;
  options.workspace = argv[1];
  options.id = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--no-merge") {
      options.merge = false;
    } else if (arg == "--same-time") {
      options.same_time = true;
    } else if (arg == "--compact") {
      options.compact = true;
    } else if (!has_value) {
      return false;
    } else if (arg == "--calls") {
      options.calls = std::atoll(argv[++i]);
    } else if (arg == "--first-call") {
      options.first_call = std::atoll(argv[++i]);
    } else if (arg == "--start") {
      options.start = std::atoll(argv[++i]);
    } else if (arg == "--log") {
      options.log = argv[++i];
    } else if (arg == "--crash-call") {
      options.crash_call = std::atoll(argv[++i]);
    } else if (arg == "--crash") {
      const std::string value = argv[++i];
      const std::size_t colon = value.find(':');
      auto operation = operation_named(value.substr(0, colon));
      if (colon == std::string::npos || !operation) return false;
      options.crash = qv::tessary::FaultPlan{*operation, std::atoi(value.c_str() + colon + 1), 5,
                                             qv::tessary::FaultEffect::kExitProcess};
    } else {
      return false;
    }
  }
  return true;
}

// Six members, as the demo pipeline's window statistics: the call's number
// takes the place of "count".
std::string data_of(long long call) {
  const double mean = 21.5 + static_cast<double>(call % 100) / 100.0;
  return "{\"call\": " + std::to_string(call) +
         ", \"nan_count\": 0, \"mean\": " + std::to_string(mean) +
         ", \"min\": " + std::to_string(mean - 0.5) + ", \"max\": " + std::to_string(mean + 0.5) +
         ", \"stddev\": 0.25}";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: qv_tessary_writer WORKSPACE ID [--calls N] [--first-call K] "
                 "[--start MICROS] [--log FILE] [--crash OP:NTH --crash-call K] "
                 "[--no-merge] [--same-time] [--compact]\n");
    return 2;
  }
  std::ofstream log;
  if (!options.log.empty()) log.open(options.log, std::ios::app);
  TessaryWriteRequest request{options.workspace.c_str(), options.id.c_str(), "Writer", 20, 0};
  TessaryWriteResult result;
  for (long long i = 0; options.calls == 0 || i < options.calls; ++i) {
    const long long call = options.first_call + i;
    if (options.crash && call == options.crash_call) qv::tessary::set_fault_plan(options.crash);
    const std::int64_t time = !options.start      ? qv::tessary::now_micros()
                              : options.same_time ? *options.start
                                                  : *options.start + call * 1000000;
    const std::string data = data_of(call);
    if (!qv::tessary::write_measurements_at(&request, data.c_str(), &result, time,
                                            {options.merge})) {
      std::fprintf(stderr, "call %lld failed: %s\n", call, result.error);
      return 1;
    }
    qv::tessary::set_fault_plan(std::nullopt);
    // The line reaches the system at once, so a kill right after keeps it.
    if (log.is_open()) log << call << '\n' << std::flush;
  }
  if (!options.compact) return 0;
  const long long after = options.first_call + options.calls;
  const std::int64_t time = options.start ? *options.start : qv::tessary::now_micros();
  const std::string partition =
      qv::tessary::partition_directory(options.workspace, options.id, time);
  if (options.crash && after == options.crash_call) qv::tessary::set_fault_plan(options.crash);
  auto report = qv::tessary::compact_partition(
      partition, {qv::tessary::MergeMode::kEverything, std::chrono::seconds(10)});
  qv::tessary::set_fault_plan(std::nullopt);
  if (!report || report->lock_busy) {
    std::fprintf(stderr, "compaction failed: %s\n", report ? "lock busy" : report.error().c_str());
    return 1;
  }
  return 0;
}
