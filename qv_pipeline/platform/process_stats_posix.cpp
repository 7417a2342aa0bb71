#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/process_stats.h"

namespace qv::platform {
namespace {

// Boot time in seconds since the epoch, from /proc/stat's "btime" line.
double boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double seconds = -1;
      in >> seconds;
      return seconds;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// /proc/self/stat: the program name (field 2) is in parentheses and may hold
// spaces, so the fields are counted from the last ')'.
void read_stat_file(ProcessStats& stats) {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  double utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
  // Fields from 3 on: state is 3, utime 14, stime 15, starttime 22, vsize 23, rss 24.
  for (int number = 3; number <= 24 && fields >> field; ++number) {
    if (number == 14) utime = std::stod(field);
    if (number == 15) stime = std::stod(field);
    if (number == 22) start_ticks = std::stod(field);
    if (number == 23) vsize = std::stod(field);
    if (number == 24) rss_pages = std::stod(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return;
  stats.cpu_seconds = (utime + stime) / static_cast<double>(ticks);
  stats.virtual_bytes = vsize;
  stats.resident_bytes = rss_pages * static_cast<double>(page);
  const double boot = boot_time_seconds();
  if (boot >= 0) stats.start_time_seconds = boot + start_ticks / static_cast<double>(ticks);
}

void read_descriptors(ProcessStats& stats) {
  std::error_code error;
  double count = 0;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) ++count;
  // The listing's own descriptor is not the process's.
  if (!error) stats.open_descriptors = count > 0 ? count - 1 : 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    stats.max_descriptors = static_cast<double>(limit.rlim_cur);
}

}  // namespace

ProcessStats read_process_stats() {
  ProcessStats stats;
  try {
    read_stat_file(stats);
  } catch (const std::exception&) {  // a field that is not a number: left unknown
  }
  read_descriptors(stats);
  return stats;
}

}  // namespace qv::platform
