#include "child_environment.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace qv::opcua {
namespace {

constexpr std::array<std::string_view, 40> kKept = {
    // What any program may need to run.
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "TMP", "TEMP",
    "XDG_RUNTIME_DIR",
    // What Windows programs need: Node.js does not start without SystemRoot.
    "SYSTEMROOT", "WINDIR", "SYSTEMDRIVE", "COMSPEC", "PATHEXT", "USERPROFILE", "USERNAME",
    "USERDOMAIN", "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES",
    "COMPUTERNAME", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "OS",
    // This program's own settings; the password is not among them.
    "QV_OPCUA_NODE", "QV_OPCUA_OWNER_IDLE_SECONDS", "QV_OPCUA_SESSION_IDLE_SECONDS",
    "QV_OPCUA_MAX_SESSIONS", "QV_OPCUA_CONSUMER_IDLE_SECONDS", "QV_OPCUA_KEEPALIVE_SECONDS",
    // Sanitizer builds read their options from the environment.
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "LLVM_PROFILE_FILE"};

// Locale categories come as a family.
constexpr std::string_view kKeptPrefix = "LC_";

std::string folded(std::string_view text, bool ignore_case) {
  std::string result(text);
  if (ignore_case) {
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return result;
}

bool kept(std::string_view name, bool ignore_case) {
  // The list is in capitals; without case folding a name must match exactly.
  std::string key = folded(name, ignore_case);
  if (key.starts_with(kKeptPrefix)) return true;
  return std::find(kKept.begin(), kKept.end(), key) != kKept.end();
}

}  // namespace

os::Environment child_environment(const os::Environment& from, bool ignore_case) {
  os::Environment result;
  for (const auto& entry : from) {
    if (kept(entry.first, ignore_case)) result.push_back(entry);
  }
  return result;
}

}  // namespace qv::opcua
