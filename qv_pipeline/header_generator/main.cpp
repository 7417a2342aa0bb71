/*
 * Hands the command line to run_siggen through the platform's program wrapper.
 */
#include "header_generator/siggen.h"
#include "platform/program_entry.h"

int main(int argc, char** argv) {
  return qv::platform::run_program("qv_siggen", qv::siggen::run_siggen, argc, argv);
}
