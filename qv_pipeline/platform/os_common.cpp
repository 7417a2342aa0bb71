// The parts of the front end's OS layer that are the same on both sides.

#include <fstream>
#include <sstream>

#include "platform/os.h"

namespace qv::opcua::os {

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qv::opcua::os
