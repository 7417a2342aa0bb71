/*
 * Passes the arguments after the program name and the standard streams to run_tool and returns its
 * code; a leading --version is answered right here.
 */
#include <iostream>
#include <string>
#include <vector>

#include "project_version.h"
#include "tessary_tool/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--version") {
    std::cout << "qv-tessary " << qv::kProjectVersion << '\n';
    return 0;
  }
  qv::tessary_tool::ToolStreams streams{std::cout, std::cerr, std::cin};
  const int code = qv::tessary_tool::run_tool(args, streams);
  std::cout.flush();
  return code;
}
