// A write that fails at any file operation leaves nothing behind, says what
// failed and where, and does not stop the next write. A merge that fails or
// dies at any step leaves a state the next call finishes, with every
// successful call's rows exactly once.

#include "platform/file_faults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.h"
#include "tessary_native/compaction.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/store_run.h"
#include "tessary_native/tessary_support.h"

namespace qv::test {
namespace {

using tessary::FaultPlan;
using tessary::FileOperation;

constexpr const char* kData = R"({"temp": 21.5, "state": "on"})";

// The call that completes the partition's first tier and merges it.
constexpr long long kMergingCall = tessary::kFanIn - 1;

struct OperationCase {
  FileOperation operation;
  const char* name;
  const char* message_start;  // the error text begins so
};

const OperationCase kOperations[] = {
    {FileOperation::kMakeDirectory, "mkdir", "cannot create directory '"},
    {FileOperation::kCreateFile, "create", "cannot create file '"},
    {FileOperation::kWrite, "write", "cannot write to '"},
    {FileOperation::kSyncFile, "fsync", "cannot flush to disk '"},
    {FileOperation::kCloseFile, "close", "cannot close '"},
    {FileOperation::kRename, "rename", "cannot rename '"},
    {FileOperation::kSyncDirectory, "fsync directory", "cannot flush to disk the directory '"},
};

// The static library's copy of the call: the one the fault plan reaches.
StoreCall write_directly(const std::string& workspace) {
  TessaryWriteRequest request{workspace.c_str(), "line-1", nullptr, 20, 0};
  TessaryWriteResult result;
  std::memset(&result, 0, sizeof result);
  return read_result(tessary::write_measurements_run(&request, kData, &result), result);
}

struct FaultPlanReset {
  ~FaultPlanReset() { tessary::set_fault_plan(std::nullopt); }
};

TEST(FaultInjection, EveryFailingOperationLeavesNothingAndTheNextWriteWorks) {
  FaultPlanReset reset;
  ScratchDir counting;
  tessary::set_fault_plan(std::nullopt);
  ASSERT_EQ(write_directly(counting.file("a/b/ws")).rc, 1);
  // Counted once: the calls below restart the counts.
  std::map<FileOperation, int> counts;
  for (const OperationCase& op : kOperations) {
    counts[op.operation] = tessary::file_operation_count(op.operation);
  }

  const std::string reason = std::system_category().message(EIO);
  int points = 0;
  for (const OperationCase& op : kOperations) {
    const int calls = counts[op.operation];
    EXPECT_GE(calls, 1) << op.name << " was never called";
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(op.name) + " call " + std::to_string(nth));
      ++points;
      ScratchDir dir;
      const std::string ws = dir.file("a/b/ws");
      tessary::set_fault_plan(FaultPlan{op.operation, nth, EIO});
      StoreCall failed = write_directly(ws);
      EXPECT_EQ(failed.rc, 0);
      EXPECT_EQ(failed.error.rfind(op.message_start + dir.path().string(), 0), 0u) << failed.error;
      EXPECT_EQ(failed.error.substr(failed.error.size() - reason.size() - 2), ": " + reason)
          << failed.error;
      EXPECT_TRUE(files_under(dir.path()).empty())
          << "left behind: " << files_under(dir.path()).front();

      tessary::set_fault_plan(std::nullopt);
      StoreCall next = write_directly(ws);
      EXPECT_EQ(next.rc, 1) << next.error;
      EXPECT_EQ(files_under(dir.path()), std::vector<std::filesystem::path>{next.written_path});
    }
  }
  // mkdir and a flush of its parent for a, b, ws, line-1 and date=..., then
  // one each of the rest.
  EXPECT_EQ(points, 5 + 5 + 6);
}

TEST(FaultInjection, TheErrorNamesTheFileAndTheSystemReason) {
  FaultPlanReset reset;
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  ASSERT_EQ(write_directly(ws).rc, 1);  // the directories exist from here on

  tessary::set_fault_plan(FaultPlan{FileOperation::kWrite, 1, ENOSPC});
  StoreCall failed = write_directly(ws);
  ASSERT_EQ(failed.rc, 0);
  // Compared with the platform's separators: the store joins with them.
  const std::string directory = native_separators(ws + "/line-1/date=");
  EXPECT_EQ(failed.error.rfind("cannot write to '" + directory, 0), 0u) << failed.error;
  EXPECT_NE(failed.error.find(native_separators("/.part-")), std::string::npos) << failed.error;
  EXPECT_NE(failed.error.find(".parquet.tmp': " + std::system_category().message(ENOSPC)),
            std::string::npos)
      << failed.error;
  EXPECT_EQ(files_under(dir.path()).size(), 1u);

  tessary::set_fault_plan(FaultPlan{FileOperation::kRename, 1, EACCES});
  failed = write_directly(ws);
  ASSERT_EQ(failed.rc, 0);
  EXPECT_NE(failed.error.find(".parquet.tmp' to '" + directory), std::string::npos) << failed.error;
  EXPECT_EQ(files_under(dir.path()).size(), 1u);
}

TEST(FaultInjection, AWriteThatMakesNoProgressIsAnError) {
  FaultPlanReset reset;
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  tessary::set_fault_plan(
      FaultPlan{FileOperation::kWrite, 1, 0, tessary::FaultEffect::kWriteNothing});
  StoreCall failed = write_directly(ws);
  ASSERT_EQ(failed.rc, 0);
  EXPECT_TRUE(failed.error.starts_with("cannot write to '")) << failed.error;
  EXPECT_TRUE(
      failed.error.ends_with(".parquet.tmp': the system accepted no bytes (disk full or "
                             "quota reached?)"))
      << failed.error;
  EXPECT_TRUE(files_under(dir.path()).empty());
}

// The operations of the call that merges.
std::map<FileOperation, int> operations_of_the_merging_call(const std::string& ws) {
  for (long long call = 0; call < kMergingCall; ++call) EXPECT_EQ(write_call(ws, call).rc, 1);
  tessary::set_fault_plan(std::nullopt);
  StoreCall merging = write_call(ws, kMergingCall);
  EXPECT_NE(merging.status.find("; merged " + std::to_string(tessary::kFanIn) + " files into"),
            std::string::npos)
      << merging.status;
  std::map<FileOperation, int> counts;
  for (int op = 0; op < tessary::kFileOperationCount; ++op) {
    const auto operation = static_cast<FileOperation>(op);
    if (const int count = tessary::file_operation_count(operation)) counts[operation] = count;
  }
  return counts;
}

// Every successful call's rows exactly once, nothing of a failed one, and
// no temporary file or marker left once the next call has run.
void expect_each_successful_call_once(const std::string& ws,
                                      const std::map<long long, bool>& succeeded) {
  const auto partition = day_partition(ws);
  EXPECT_TRUE(leftovers(partition).empty()) << leftovers(partition).front();
  CallCensus census = call_census(partition);
  std::size_t stored = 0;
  for (const auto& [call, ok] : succeeded) {
    const int count = census.calls.contains(call) ? census.calls.at(call) : 0;
    EXPECT_EQ(count, ok ? 1 : 0) << "call " << call;
    stored += ok ? 1 : 0;
  }
  EXPECT_EQ(census.rows, 6 * stored);
  EXPECT_LE(parquet_files_under(partition).size(), 3u);
}

TEST(FaultInjection, EveryFailingStepOfAMergeLeavesEachCallOnce) {
  FaultPlanReset reset;
  std::map<FileOperation, int> counts;
  {
    ScratchDir counting;
    counts = operations_of_the_merging_call(counting.file("ws"));
  }
  for (FileOperation op :
       {FileOperation::kLockFile, FileOperation::kListDirectory, FileOperation::kOpenFile,
        FileOperation::kReadFile, FileOperation::kCreateFile, FileOperation::kWrite,
        FileOperation::kSyncFile, FileOperation::kCloseFile, FileOperation::kSyncDirectory,
        FileOperation::kRename, FileOperation::kRemoveFile}) {
    EXPECT_TRUE(counts.contains(op)) << static_cast<int>(op) << " is no step of a merge";
  }
  int points = 0;
  for (const auto& [op, calls] : counts) {
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE("operation " + std::to_string(static_cast<int>(op)) + " call " +
                   std::to_string(nth));
      ++points;
      ScratchDir dir;
      const std::string ws = dir.file("ws");
      std::map<long long, bool> succeeded;
      for (long long call = 0; call < kMergingCall; ++call) {
        succeeded[call] = write_call(ws, call).rc == 1;
      }
      tessary::set_fault_plan(FaultPlan{op, nth, EIO});
      StoreCall faulty = write_call(ws, kMergingCall);
      succeeded[kMergingCall] = faulty.rc == 1;
      if (faulty.rc == 1 && faulty.status.find("; merged ") == std::string::npos) {
        EXPECT_NE(faulty.status.find("; merging deferred: "), std::string::npos) << faulty.status;
      }
      tessary::set_fault_plan(std::nullopt);
      StoreCall next = write_call(ws, kMergingCall + 1);
      EXPECT_EQ(next.rc, 1) << next.error;
      succeeded[kMergingCall + 1] = next.rc == 1;
      expect_each_successful_call_once(ws, succeeded);
    }
  }
  EXPECT_GT(points, 40);
}

// A name found taken when a file is created (another writer's, by a fluke of
// the same random number) is no failure: the writer takes another name. The
// merging call creates its own temporary file first, then the merge's.
TEST(FaultInjection, ATakenTemporaryNameIsRetriedUnderAnother) {
  FaultPlanReset reset;
  for (const int nth : {1, 2}) {
    SCOPED_TRACE("create " + std::to_string(nth));
    ScratchDir dir;
    const std::string ws = dir.file("ws");
    std::map<long long, bool> succeeded;
    for (long long call = 0; call < kMergingCall; ++call) {
      succeeded[call] = write_call(ws, call).rc == 1;
    }
    tessary::set_fault_plan(FaultPlan{FileOperation::kCreateFile, nth, EEXIST});
    StoreCall merging = write_call(ws, kMergingCall);
    tessary::set_fault_plan(std::nullopt);
    ASSERT_EQ(merging.rc, 1) << merging.error;
    EXPECT_NE(merging.status.find("; merged 10 files into "), std::string::npos) << merging.status;
    succeeded[kMergingCall] = true;
    expect_each_successful_call_once(ws, succeeded);
    EXPECT_EQ(parquet_files_under(day_partition(ws)).size(), 1u);
  }
}

// The steps that change the partition, each at every occurrence; the
// reading steps (open, read, list, lock) at their first, where a crash
// leaves what the partition held before.
std::vector<std::pair<FileOperation, int>> crash_points(
    const std::map<FileOperation, int>& counts) {
  std::vector<std::pair<FileOperation, int>> points;
  for (const auto& [op, calls] : counts) {
    const bool reading = op == FileOperation::kOpenFile || op == FileOperation::kReadFile ||
                         op == FileOperation::kListDirectory || op == FileOperation::kLockFile;
    for (int nth = 1; nth <= (reading ? 1 : calls); ++nth) points.emplace_back(op, nth);
  }
  return points;
}

const char* operation_name(FileOperation op) {
  switch (op) {
    case FileOperation::kMakeDirectory:
      return "mkdir";
    case FileOperation::kCreateFile:
      return "create";
    case FileOperation::kWrite:
      return "write";
    case FileOperation::kSyncFile:
      return "fsync";
    case FileOperation::kCloseFile:
      return "close";
    case FileOperation::kRename:
      return "rename";
    case FileOperation::kSyncDirectory:
      return "fsync-dir";
    case FileOperation::kRemoveFile:
      return "remove";
    case FileOperation::kRemoveDirectory:
      return "rmdir";
    case FileOperation::kListDirectory:
      return "list";
    case FileOperation::kOpenFile:
      return "open";
    case FileOperation::kReadFile:
      return "read";
    case FileOperation::kLockFile:
      return "lock";
  }
  return "";
}

// A writing process that dies at a step of the merge (no clean-up, no
// destructor runs) leaves a state the next call finishes.
TEST(FaultInjection, DyingAtEveryStepOfAMergeLeavesEachCallOnce) {
  FaultPlanReset reset;
  std::map<FileOperation, int> counts;
  {
    ScratchDir counting;
    counts = operations_of_the_merging_call(counting.file("ws"));
  }
  for (const auto& [op, nth] : crash_points(counts)) {
    const std::string point = std::string(operation_name(op)) + ":" + std::to_string(nth);
    SCOPED_TRACE(point);
    ScratchDir dir;
    const std::string ws = dir.file("ws");
    ProgramRun crashed = run_writer({ws, "line-1", "--calls", std::to_string(kMergingCall + 1),
                                     "--start", std::to_string(kDayStart), "--crash", point,
                                     "--crash-call", std::to_string(kMergingCall)});
    EXPECT_EQ(crashed.exit_code, tessary::kSimulatedCrashExitCode) << crashed.err;
    StoreCall next = write_call(ws, kMergingCall + 1);
    ASSERT_EQ(next.rc, 1) << next.error;
    // The calls before the merging one returned; that one died after its own
    // file was whole and named or before, so it may be there once or not at
    // all; the next returned.
    CallCensus census = call_census(day_partition(ws));
    for (long long call = 0; call <= kMergingCall + 1; ++call) {
      const int count = census.calls.contains(call) ? census.calls.at(call) : 0;
      if (call == kMergingCall)
        EXPECT_LE(count, 1);
      else
        EXPECT_EQ(count, 1) << "call " << call;
    }
    EXPECT_EQ(census.rows, 6 * census.calls.size());
    for (const std::string& name : leftovers(day_partition(ws))) {
      // Only a call's own temporary file, young, may wait for a later merge.
      EXPECT_TRUE(name.starts_with(".part-")) << name;
    }
  }
}

// An exception anywhere in the call (memory running out, say) fails it only
// while its own file is not yet named and flushed; from then on the call
// succeeds and the merge's trouble is in its status. Close and remove are
// left out: they also run in destructors, where a throw would end the test.
TEST(FaultInjection, AThrowAfterTheCallsFileIsNamedLeavesTheCallSuccessful) {
  FaultPlanReset reset;
  std::map<FileOperation, int> counts;
  {
    ScratchDir counting;
    counts = operations_of_the_merging_call(counting.file("ws"));
  }
  int deferred = 0;
  for (const auto& [op, calls] : counts) {
    if (op == FileOperation::kCloseFile || op == FileOperation::kRemoveFile) continue;
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(operation_name(op)) + " call " + std::to_string(nth));
      ScratchDir dir;
      const std::string ws = dir.file("ws");
      std::map<long long, bool> succeeded;
      for (long long call = 0; call < kMergingCall; ++call) {
        succeeded[call] = write_call(ws, call).rc == 1;
      }
      tessary::set_fault_plan(FaultPlan{op, nth, 0, tessary::FaultEffect::kThrow});
      StoreCall faulty = write_call(ws, kMergingCall);
      tessary::set_fault_plan(std::nullopt);
      succeeded[kMergingCall] = faulty.rc == 1;
      if (faulty.rc == 1) {
        if (faulty.status.find("; merging deferred: out of memory") != std::string::npos)
          ++deferred;
        else
          EXPECT_NE(faulty.status.find("; merged "), std::string::npos) << faulty.status;
      } else {
        EXPECT_EQ(faulty.error, "out of memory");
      }
      StoreCall next = write_call(ws, kMergingCall + 1);
      EXPECT_EQ(next.rc, 1) << next.error;
      succeeded[kMergingCall + 1] = next.rc == 1;
      expect_each_successful_call_once(ws, succeeded);
    }
  }
  // Most points lie in the merge, after the call's file was named.
  EXPECT_GT(deferred, 20);
}

// qv-tessary compact merges without the partition's lock, under a claim and
// with its temporary file held open: killed at any step, it leaves what the
// next merge or compaction finishes or removes, and every call's rows once.
TEST(FaultInjection, ACompactionDyingAtEveryStepLeavesEachCallOnce) {
  FaultPlanReset reset;
  constexpr long long kCalls = 25;
  std::map<FileOperation, int> counts;
  {
    ScratchDir counting;
    const std::string ws = counting.file("ws");
    for (long long call = 0; call < kCalls; ++call) ASSERT_EQ(write_call(ws, call, false).rc, 1);
    tessary::set_fault_plan(std::nullopt);
    auto report = tessary::compact_partition(day_partition(ws).string(),
                                             {tessary::MergeMode::kEverything, {}});
    ASSERT_TRUE(report.has_value()) << report.error();
    ASSERT_EQ(report->files_merged, std::size_t(kCalls));
    for (int op = 0; op < tessary::kFileOperationCount; ++op) {
      const auto operation = static_cast<FileOperation>(op);
      if (const int count = tessary::file_operation_count(operation)) counts[operation] = count;
    }
  }
  for (const auto& [op, nth] : crash_points(counts)) {
    const std::string point = std::string(operation_name(op)) + ":" + std::to_string(nth);
    SCOPED_TRACE(point);
    ScratchDir dir;
    const std::string ws = dir.file("ws");
    ProgramRun crashed = run_writer({ws, "line-1", "--calls", std::to_string(kCalls), "--start",
                                     std::to_string(kDayStart), "--no-merge", "--compact",
                                     "--crash", point, "--crash-call", std::to_string(kCalls)});
    EXPECT_EQ(crashed.exit_code, tessary::kSimulatedCrashExitCode) << crashed.err;
    auto report = tessary::compact_partition(day_partition(ws).string(),
                                             {tessary::MergeMode::kEverything, {}});
    ASSERT_TRUE(report.has_value()) << report.error();
    const CallCensus census = call_census(day_partition(ws));
    EXPECT_EQ(census.calls.size(), std::size_t(kCalls));
    for (const auto& [call, count] : census.calls) EXPECT_EQ(count, 1) << "call " << call;
    EXPECT_EQ(census.rows, 6 * census.calls.size());
    EXPECT_EQ(parquet_files_under(day_partition(ws)).size(), 1u);
    EXPECT_TRUE(leftovers(day_partition(ws)).empty()) << leftovers(day_partition(ws)).front();
  }
}

}  // namespace
}  // namespace qv::test
