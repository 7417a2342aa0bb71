/*
 * Picks the directory for the owner's files, creates it and then verifies what is really on disk
 * before handing out its path. The choice and the check depend only on their arguments, while
 * prepare_private_dir gathers the environment, the user id and the file information and feeds them
 * in. Failures travel up as text, so a path comes back only after creation, lookup and check have
 * all succeeded.
 */
#include "private_dir.h"

#include <cstdio>

namespace qv::opcua {

std::string choose_private_dir(const std::optional<std::string>& runtime_dir,
                               const std::optional<std::string>& temp_dir, unsigned uid) {
  // An empty variable counts as unset, or the result would be "/qv-opcua" at the file system root.
  // Only the fallback below puts the user id in the name: uid 1000 gives "/tmp/qv-opcua-1000".
  if (runtime_dir && !runtime_dir->empty()) return *runtime_dir + "/qv-opcua";
  std::string base = temp_dir && !temp_dir->empty() ? *temp_dir : "/tmp";
  return base + "/qv-opcua-" + std::to_string(uid);
}

std::expected<void, std::string> check_private_dir(const std::string& path,
                                                   const os::PathInfo& info, unsigned uid) {
  const std::string refused = "refusing private directory '" + path + "': ";
  if (!info.exists) return std::unexpected(refused + "it does not exist");
  // A symbolic link could lead another user's socket in.
  if (info.is_symlink) return std::unexpected(refused + "it is a symbolic link");
  if (!info.is_directory) return std::unexpected(refused + "it is not a directory");
  if (info.uid != uid) {
    return std::unexpected(refused + "it belongs to user id " + std::to_string(info.uid) +
                           ", not " + std::to_string(uid));
  }
  // Masks the group and other bits: 0750 & 077 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if ((info.mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%04o", info.mode);
    return std::unexpected(refused + "its mode " + mode + " lets other users in (needs 0700)");
  }
  return {};
}

std::expected<std::string, std::string> prepare_private_dir() {
  unsigned uid = os::current_uid();
  std::optional<std::string> runtime_dir = os::get_env("XDG_RUNTIME_DIR");
#if defined(_WIN32)
  // Windows has no /tmp: the user's local application data lies in the user's
  // own profile, which others may not enter.
  if (!runtime_dir || runtime_dir->empty()) runtime_dir = os::get_env("LOCALAPPDATA");
  std::string dir = choose_private_dir(runtime_dir, os::get_env("TEMP"), uid);
#else
  std::string dir = choose_private_dir(runtime_dir, os::get_env("TMPDIR"), uid);
#endif
  if (auto made = os::make_private_directory(dir); !made) return std::unexpected(made.error());
  // Looked up after the creation step, because the directory may have been there before with
  // another owner or mode.
  auto info = os::path_info(dir);
  if (!info) return std::unexpected(info.error());
  if (auto checked = check_private_dir(dir, *info, uid); !checked) {
    return std::unexpected(checked.error());
  }
  return dir;
}

std::string socket_path(const std::string& dir) { return dir + "/owner.sock"; }
std::string lock_path(const std::string& dir) { return dir + "/owner.lock"; }
std::string log_path(const std::string& dir) { return dir + "/owner.log"; }

}  // namespace qv::opcua
