#pragma once

// Why the system refuses a file, asked after a stream could not open, read
// or create it: the streams keep no reason, and the one the run's messages
// leave out is wanted when debugging. file_refusal_posix.cpp and
// file_refusal_win32.cpp hold the two sides. Any thread.

#include <string>

namespace qv::system {

// The system's text for why the file cannot be opened and read now (no such
// file, permission denied, is a directory); empty when it can.
[[nodiscard]] std::string read_refusal(const std::string& path);

// The system's text for why the file cannot be opened for writing or, where
// it does not exist, created now (its directory missing or not writable);
// empty when nothing refuses. Nothing is created.
[[nodiscard]] std::string write_refusal(const std::string& path);

}  // namespace qv::system
