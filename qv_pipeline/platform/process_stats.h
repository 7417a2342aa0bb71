#pragma once

// The figures a process reports about itself to a monitoring system: CPU
// time, memory, descriptors and start time. Each is negative when this
// platform cannot tell it.

namespace qv::platform {

struct ProcessStats {
  double cpu_seconds = -1;         // user and system time of every thread
  double resident_bytes = -1;      // memory in RAM now
  double virtual_bytes = -1;       // address space reserved (Windows: committed)
  double open_descriptors = -1;    // open files and sockets (Windows: handles)
  double max_descriptors = -1;     // the limit on them; none on Windows
  double start_time_seconds = -1;  // since the Unix epoch
};

// Reads the calling process's figures now. Any thread.
[[nodiscard]] ProcessStats read_process_stats();

}  // namespace qv::platform
