#pragma once

// qv_siggen: writes the signature header for the steps of step catalogs.

namespace qv::siggen {

// The whole program: returns the exit code (0 written, 1 catalog or output
// failure, 2 usage) after reporting any failure on standard error.
int run_siggen(int argc, const char* const* argv);

}  // namespace qv::siggen
