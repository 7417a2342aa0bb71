/*
 * Asks the system for the process's times, memory and handle count in three independent queries;
 * one that fails leaves its figures at -1.
 */
#include "platform/windows.h"

#include <psapi.h>

#include "platform/process_stats.h"

namespace qv::platform {
namespace {

// FILETIME counts 100 ns steps; as a point in time, since 1601-01-01.
double filetime_seconds(const FILETIME& time) {
  // Widened before the shift, since a 32-bit DWORD cannot be shifted by 32; high 1 and low 0 give
  // 4294967296 ticks, about 429.5 s.
  const unsigned long long ticks =
      (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;
}

constexpr double kEpochOffsetSeconds = 11644473600.0;  // 1601-01-01 to 1970-01-01

}  // namespace

ProcessStats read_process_stats() {
  ProcessStats stats;
  // A pseudo handle, which needs no CloseHandle.
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    // Kernel and user times are durations, so they take no epoch offset.
    stats.cpu_seconds = filetime_seconds(kernel) + filetime_seconds(user);
    stats.start_time_seconds = filetime_seconds(created) - kEpochOffsetSeconds;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (K32GetProcessMemoryInfo(self, &memory, sizeof memory)) {
    stats.resident_bytes = static_cast<double>(memory.WorkingSetSize);
    stats.virtual_bytes = static_cast<double>(memory.PagefileUsage);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) stats.open_descriptors = handles;
  return stats;
}

}  // namespace qv::platform
