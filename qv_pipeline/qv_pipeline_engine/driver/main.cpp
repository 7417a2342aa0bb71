/*
 * Hands run_engine and the arguments to the platform's program runner.
 */
#include "driver/engine_run.h"
#include "platform/program_entry.h"

int main(int argc, char** argv) {
  return qv::platform::run_program("qv_pipeline_v2", qv::driver::run_engine, argc, argv);
}
