/*
 * Carries one request to the session owner over its local socket and brings back the reply line,
 * starting an owner if allowed. exchange_with_owner makes one attempt through exchange_once, which
 * connects with connect_or_start, writes, and reads until a line is no starting notice; a second
 * attempt follows if the owner dropped the connection or is retiring. One Budget runs through both
 * attempts, so the second does not begin with a fresh deadline.
 */
#include "front_end.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "child_environment.h"
#include "private_dir.h"
#include "protocol.h"

namespace qv::opcua {
namespace {

// The pause between connection attempts, both for a full queue and for a new owner that does not
// listen yet.
constexpr std::chrono::milliseconds kConnectRetryStep{5};

// One call's time budget: its own timeout plus a margin, longer only when
// something had to start for it.
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds timeout)
      : timeout_(timeout),
        started_(os::Clock::now()),
        deadline_(started_ + timeout + kReplyMargin) {}

  os::Clock::time_point deadline() const { return deadline_; }
  // Counts from now, and max keeps it from shortening the deadline. With a 1 s timeout the
  // deadline is first 6 s after the start; a call made at 2 s moves it to 2 + 1 + 30 = 33 s.
  void allow_start() {
    deadline_ = std::max(deadline_, os::Clock::now() + timeout_ + kWorkerStartAllowance);
  }
  // The whole time this call has been given, for messages.
  std::string granted() const {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g s",
                  std::chrono::duration<double>(deadline_ - started_).count());
    return text;
  }

 private:
  std::chrono::milliseconds timeout_;
  os::Clock::time_point started_;
  os::Clock::time_point deadline_;
};

// Runs this same executable again with the internal owner command, detached, with the log file of
// this directory.
std::expected<void, std::string> start_owner(const std::string& dir) {
  auto exe = os::executable_path();
  if (!exe) return std::unexpected(exe.error());
  // The owner serves later callers too: it gets no secrets of this one.
  os::Environment environment = child_environment(os::environment(), os::env_names_ignore_case());
  return os::spawn_detached({*exe, "owner", "--dir", dir}, log_path(dir), &environment);
}

// Both flags stay false, so exchange_with_owner makes no second attempt after such an error.
ExchangeError failure(std::string message) {
  return ExchangeError{false, false, std::move(message)};
}

// Connects, waiting while the owner's queue is full, until `until`.
std::expected<os::UniqueFd, os::ConnectError> connect_waiting(const std::string& path,
                                                              os::Clock::time_point until) {
  for (;;) {
    auto connected = os::connect_local(path);
    if (connected || !connected.error().busy || os::Clock::now() >= until) return connected;
    std::this_thread::sleep_for(kConnectRetryStep);
  }
}

std::expected<os::UniqueFd, ExchangeError> connect_or_start(const std::string& dir, Budget& budget,
                                                            bool start) {
  const std::string path = socket_path(dir);
  const std::string busy =
      "the session owner accepts no connections (is it stopped?); see " + log_path(dir);
  auto connected = connect_waiting(path, budget.deadline());
  if (connected) return std::move(*connected);
  // Busy means an owner exists but its queue stayed full until the deadline, so starting another
  // would not help. Only a refused connection goes on to the start below.
  if (connected.error().busy) return std::unexpected(failure(busy));
  if (!connected.error().refused) return std::unexpected(failure(connected.error().message));
  if (!start) return std::unexpected(ExchangeError{true, false, "no owner is running"});
  if (auto started = start_owner(dir); !started) return std::unexpected(failure(started.error()));
  budget.allow_start();
  // The new owner gets at most kOwnerStartLimit to listen, although the whole call has just been
  // given more time.
  auto give_up = std::min(budget.deadline(), os::Clock::now() + kOwnerStartLimit);
  while (os::Clock::now() < give_up) {
    std::this_thread::sleep_for(kConnectRetryStep);
    connected = connect_waiting(path, give_up);
    if (connected) return std::move(*connected);
    if (connected.error().busy) return std::unexpected(failure(busy));
    // A refusal is expected until the new owner listens and leads to another round; any other
    // error ends the wait.
    if (!connected.error().refused) return std::unexpected(failure(connected.error().message));
  }
  return std::unexpected(failure("the session owner did not start; see " + log_path(dir)));
}

std::expected<std::string, ExchangeError> exchange_once(const std::string& dir,
                                                        const std::string& request, Budget& budget,
                                                        bool start_owner) {
  auto connection = connect_or_start(dir, budget, start_owner);
  if (!connection) return std::unexpected(connection.error());
  if (auto sent = os::write_all(connection->get(), request, budget.deadline()); !sent) {
    // Only a write that failed for another reason than time counts as dropped, which permits a
    // second attempt. After a timeout the owner may still be there, just slow.
    bool dropped = sent.error().find(os::kTimedOut) == std::string::npos;
    return std::unexpected(
        ExchangeError{false, dropped, "cannot talk to the session owner: " + sent.error()});
  }
  std::string pending;
  for (;;) {
    auto line = os::read_line(connection->get(), kMaxReplyBytes, budget.deadline(), pending);
    if (!line) {
      if (line.error() == os::kTimedOut) {
        return std::unexpected(failure("no reply from the session owner within " +
                                       budget.granted() + "; see " + log_path(dir)));
      }
      return std::unexpected(
          ExchangeError{false, true, "no reply from the session owner: " + line.error()});
    }
    // A starting notice is not the reply: it extends the deadline, and the loop reads on for the
    // next line.
    if (!is_starting_notice(*line)) return std::move(*line);
    budget.allow_start();
  }
}

}  // namespace

std::expected<std::string, ExchangeError> exchange_with_owner(const std::string& dir,
                                                              const std::string& request,
                                                              std::chrono::milliseconds timeout,
                                                              bool start_owner) {
  Budget budget(timeout);
  auto reply = exchange_once(dir, request, budget, start_owner);
  // An owner that ended (idle or stopped) just as we connected drops the
  // connection unanswered, and one that cannot start its worker leaves: the
  // next attempt starts a fresh owner.
  bool retired = reply && reply_retires_owner(*reply);
  // A retiring owner did send a reply, so this case has no error to inspect. If no second attempt
  // is made, that reply goes to the caller as it is.
  bool replace = retired || (!reply && reply.error().dropped);
  if (start_owner && replace && os::Clock::now() < budget.deadline()) {
    auto again = exchange_once(dir, request, budget, start_owner);
    // The leaving owner's reason says more than a second attempt that was cut off.
    if (again || !retired || !again.error().dropped) reply = std::move(again);
  }
  return reply;
}

}  // namespace qv::opcua
