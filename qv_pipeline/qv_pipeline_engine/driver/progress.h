#pragma once

#include <iostream>
#include <string_view>

namespace qv::driver {

// "[OK] <title>[ - <detail>]" on standard output, only with "--debug". A
// detail that echoes a value carries it escaped (document/control_bytes.h).
inline void report_progress(bool debug, std::string_view title, std::string_view detail = {}) {
  if (!debug) return;
  std::cout << "[OK] " << title;
  if (!detail.empty()) std::cout << " - " << detail;
  std::cout << '\n';
}

}  // namespace qv::driver
