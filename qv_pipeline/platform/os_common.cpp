// The parts of the front end's OS layer that are the same on both sides.

#include <fstream>
#include <sstream>
#include <utility>

#include "platform/files.h"
#include "platform/os.h"

namespace qv::opcua::os {

std::expected<std::optional<std::string>, std::string> take_line(std::string& pending,
                                                                 std::size_t max_bytes) {
  if (auto end = pending.find('\n'); end != std::string::npos) {
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
  }
  if (pending.size() > max_bytes) return std::unexpected("reply is larger than allowed");
  return std::nullopt;
}

std::expected<std::optional<UniqueFd>, std::string> try_lock_file(const std::string& path) {
  auto lock = tessary::try_lock_file(path, tessary::LockFileAccess::kPrivate);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(UniqueFd((*lock)->handle.release()));
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qv::opcua::os
