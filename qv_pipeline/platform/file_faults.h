#pragma once

// Test hook of the file seam: makes the Nth call of one file operation fail
// with a given system error code, as if the OS had refused it, or end the
// process there, as a crash or a kill would. For tests only: nothing in the
// library sets a plan, and the public header does not expose it.

#include <optional>

namespace qv::tessary {

enum class FileOperation {
  kMakeDirectory,
  kCreateFile,
  kWrite,
  kSyncFile,
  kCloseFile,
  kRename,
  kSyncDirectory,
  kRemoveFile,
  kRemoveDirectory,
  kListDirectory,
  kOpenFile,  // for reading
  kReadFile,
  kLockFile,
};

inline constexpr int kFileOperationCount = 13;

enum class FaultEffect {
  kFail,          // the call reports error_code
  kWriteNothing,  // a write reports success having written no byte
  kExitProcess,   // the process ends at once with kSimulatedCrashExitCode
  kThrow,         // the call throws std::bad_alloc, as memory running out there would
};

// Exit code of a process ended by FaultEffect::kExitProcess.
inline constexpr int kSimulatedCrashExitCode = 86;

struct FaultPlan {
  FileOperation operation = FileOperation::kWrite;
  int nth = 1;         // 1 = the first call after the plan was set
  int error_code = 5;  // errno-style code the failing call reports (EIO)
  FaultEffect effect = FaultEffect::kFail;
};

// Sets or clears the plan and restarts the call counts. Any thread.
void set_fault_plan(std::optional<FaultPlan> plan);

// Calls of the operation since the plan was last set. Any thread.
[[nodiscard]] int file_operation_count(FileOperation operation);

// What injected_fault returns for FaultEffect::kWriteNothing.
inline constexpr int kInjectedWriteNothing = -1;

// For the file seam: counts the call and returns the error code to fail it
// with, kInjectedWriteNothing, or 0 to go ahead. Ends the process for
// FaultEffect::kExitProcess, throws for FaultEffect::kThrow. Any thread.
[[nodiscard]] int injected_fault(FileOperation operation);

}  // namespace qv::tessary
