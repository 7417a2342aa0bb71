// A write that fails at any file operation leaves nothing behind, says what
// failed and where, and does not stop the next write.

#include "tessary_native/fault_injection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "support/test_support.h"
#include "tessary_native/store_run.h"
#include "tessary_native/tessary_support.h"

namespace qv::test {
namespace {

using tessary::FaultPlan;
using tessary::FileOperation;

constexpr const char* kData = R"({"temp": 21.5, "state": "on"})";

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

  const std::string reason = std::system_category().message(EIO);
  int points = 0;
  for (const OperationCase& op : kOperations) {
    const int calls = tessary::file_operation_count(op.operation);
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
  // mkdir for a, b, ws, line-1 and date=..., then one each of the rest.
  EXPECT_EQ(points, 5 + 6);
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

}  // namespace
}  // namespace qv::test
