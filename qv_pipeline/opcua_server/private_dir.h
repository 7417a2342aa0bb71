#pragma once

// The private directory that holds the owner's socket, lock, log and client keys.
// Only its user may enter it, so the socket is closed to everybody else.

#include <expected>
#include <optional>
#include <string>

#include "platform/os.h"

namespace qv::opcua {

// $XDG_RUNTIME_DIR/qv-opcua when that is set, else <tmp>/qv-opcua-<uid> with
// <tmp> from $TMPDIR or /tmp.
std::string choose_private_dir(const std::optional<std::string>& runtime_dir,
                               const std::optional<std::string>& temp_dir, unsigned uid);

// Refuses anything but a real directory of this user that nobody else may use.
std::expected<void, std::string> check_private_dir(const std::string& path,
                                                   const os::PathInfo& info, unsigned uid);

// Chooses, creates when missing, and checks the directory of this process's user.
std::expected<std::string, std::string> prepare_private_dir();

std::string socket_path(const std::string& dir);
std::string lock_path(const std::string& dir);
std::string log_path(const std::string& dir);

}  // namespace qv::opcua
