#include "driver/engine_run.h"

int main(int argc, char** argv) { return qv::driver::run_engine(argc, argv); }
