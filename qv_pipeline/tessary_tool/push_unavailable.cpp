// qv-tessary push where the build has no libcurl (the Windows build: no
// libcurl is packaged for MinGW): every other command works as usual.

#include <ostream>

#include "tessary_tool/tool.h"

namespace qv::tessary_tool {

int run_push(const ToolOptions&, ToolStreams& streams) {
  streams.err << "qv-tessary push: not available in this build of qv-tessary (it was built "
                 "without libcurl, as the Windows build is); push from a Linux machine\n";
  return kExitFailed;
}

}  // namespace qv::tessary_tool
