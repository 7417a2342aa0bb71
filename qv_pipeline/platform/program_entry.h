#pragma once

// The outermost frame of every program: nothing thrown ends a program with
// an abort.

namespace qv::platform {

// Runs the program's body and returns its exit code. Anything the body
// throws becomes one line on standard error, "<program>: " and what
// happened ("out of memory" for an allocation that failed), and exit code 1;
// the line is written without allocating. Main thread.
int run_program(const char* program, int (*body)(int, const char* const*), int argc,
                const char* const* argv) noexcept;

}  // namespace qv::platform
