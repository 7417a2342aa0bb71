#include "front_end.h"

#include <algorithm>
#include <thread>

#include "private_dir.h"
#include "protocol.h"

namespace qv::opcua {
namespace {

std::expected<void, std::string> start_owner(const std::string& dir) {
  auto exe = os::executable_path();
  if (!exe) return std::unexpected(exe.error());
  return os::spawn_detached({*exe, "owner", "--dir", dir}, log_path(dir));
}

std::expected<os::UniqueFd, ExchangeError> connect_or_start(const std::string& dir,
                                                            os::Clock::time_point deadline,
                                                            bool start) {
  const std::string path = socket_path(dir);
  auto connected = os::connect_local(path);
  if (connected) return std::move(*connected);
  if (!connected.error().refused)
    return std::unexpected(ExchangeError{false, false, connected.error().message});
  if (!start) return std::unexpected(ExchangeError{true, false, "no owner is running"});
  if (auto started = start_owner(dir); !started) {
    return std::unexpected(ExchangeError{false, false, started.error()});
  }
  auto give_up = std::min(deadline, os::Clock::now() + kOwnerStartLimit);
  while (os::Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    connected = os::connect_local(path);
    if (connected) return std::move(*connected);
    if (!connected.error().refused) {
      return std::unexpected(ExchangeError{false, false, connected.error().message});
    }
  }
  return std::unexpected(
      ExchangeError{false, false, "the session owner did not start; see " + log_path(dir)});
}

std::expected<std::string, ExchangeError> exchange_once(const std::string& dir,
                                                        const std::string& request,
                                                        os::Clock::time_point deadline,
                                                        bool start_owner) {
  auto connection = connect_or_start(dir, deadline, start_owner);
  if (!connection) return std::unexpected(connection.error());
  if (auto sent = os::write_all(connection->get(), request, deadline); !sent) {
    bool dropped = sent.error().find(os::kTimedOut) == std::string::npos;
    return std::unexpected(
        ExchangeError{false, dropped, "cannot talk to the session owner: " + sent.error()});
  }
  auto reply = os::read_line(connection->get(), kMaxReplyBytes, deadline);
  if (!reply) {
    bool dropped = reply.error().find(os::kTimedOut) == std::string::npos;
    return std::unexpected(
        ExchangeError{false, dropped, "no reply from the session owner: " + reply.error()});
  }
  return std::move(*reply);
}

}  // namespace

std::expected<std::string, ExchangeError> exchange_with_owner(const std::string& dir,
                                                              const std::string& request,
                                                              os::Clock::time_point deadline,
                                                              bool start_owner) {
  auto reply = exchange_once(dir, request, deadline, start_owner);
  // An owner that ended (idle or stopped) just as we connected drops the
  // connection unanswered; the next attempt starts a fresh one.
  if (!reply && start_owner && reply.error().dropped && os::Clock::now() < deadline) {
    reply = exchange_once(dir, request, deadline, start_owner);
  }
  return reply;
}

}  // namespace qv::opcua
