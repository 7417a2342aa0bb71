#include "header_generator/siggen.h"

int main(int argc, char** argv) { return qv::siggen::run_siggen(argc, argv); }
