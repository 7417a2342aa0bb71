/* A C program calling the store as another product would: built by the test
 * with the system's C compiler against the public header and the shared library.
 * Usage: c_caller WORKSPACE PIPELINE_ID DATA */
#include <stdio.h>
#include <string.h>

#include "qv/tessary_native.h"

int main(int argc, char** argv) {
  TessaryWriteRequest request;
  TessaryWriteResult result;
  if (argc != 4) {
    fprintf(stderr, "usage: c_caller WORKSPACE PIPELINE_ID DATA\n");
    return 2;
  }
  request.workspace_root = argv[1];
  request.pipeline_id = argv[2];
  request.pipeline_label = NULL;
  request.layout_version = TESSARY_LAYOUT_VERSION;
  request.flags = 0;
  memset(&result, 0, sizeof result);
  if (!qv_tessary_write_demo_measurements_run(&request, argv[3], &result)) {
    fprintf(stderr, "%s\n", result.error);
    return 1;
  }
  printf("%llu %s\n", (unsigned long long)result.rows_written, result.status);
  return 0;
}
