#include "owner.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <list>

#include "child_environment.h"
#include "locations.h"
#include "platform/os.h"
#include "private_dir.h"
#include "protocol.h"

namespace qv::opcua {
namespace {

using os::Clock;

constexpr std::chrono::seconds kReplySendLimit{2};
constexpr std::chrono::milliseconds kLoopStep{500};
// How long the worker may take to load the OPC UA stack before it counts as
// unable to start; front ends allow for the same time.
constexpr std::chrono::seconds kWorkerStartLimit{30};
// What the worker may take beyond a request's own timeout before it counts
// as hung (stopped, looping) and is ended. Below the front end's margin, with
// room for ending the worker (up to 200 ms) and the reply, so the front end
// hears why.
constexpr std::chrono::milliseconds kWorkerReplyMargin{500};

struct Client {
  os::UniqueFd fd;
  std::string buffer;
  long request_id = 0;                   // 0 until its request went to the worker
  std::chrono::milliseconds timeout{0};  // the request's own
  std::optional<Clock::time_point> due;  // the worker's answer is due; none while it starts
};

struct Worker {
  os::Child child;
  Clock::time_point started;
  bool ready = false;        // it has loaded the OPC UA stack
  std::string replies;       // an unfinished line from its reply pipe
  std::string output;        // an unfinished line of its standard output and error
  std::string telling_line;  // the last line it wrote that says something, often why it ended
  std::string fatal;         // the reason it gave before it ended, if any
};

void log(const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  std::fprintf(stderr, "%s owner: %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

void send_reply(Client& client, std::string_view line) {
  // A front end that stopped waiting only loses its own reply.
  (void)os::write_all(client.fd.get(), line, Clock::now() + kReplySendLimit);
}

// A line of a crashing program's output that says why, with its decoration
// ("#", indentation) taken off; empty for stack frames and banners.
std::string telling(std::string_view line) {
  auto start = line.find_first_not_of(" \t#");
  if (start == std::string_view::npos) return "";
  line = line.substr(start);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  bool frame = line.starts_with("at ") || line.starts_with("-----") ||
               line.starts_with("Node.js v") || line == "^";
  // Native frames: "1: 0x7f... function [library]".
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      line.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
    frame = true;
  }
  return frame ? "" : std::string(line);
}

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g s", std::chrono::duration<double>(duration).count());
  return text;
}

class Owner {
 public:
  Owner(std::string dir, os::UniqueFd lock, os::UniqueFd listener)
      : dir_(std::move(dir)), lock_(std::move(lock)), listener_(std::move(listener)) {}

  int run(std::chrono::seconds idle) {
    auto last_activity = Clock::now();
    while (!stopping_) {
      // What each polled descriptor stands for.
      enum class Role { kListener, kReplies, kOutput, kClient };
      std::vector<os::PollItem> items;
      std::vector<Role> roles;
      auto watch = [&](int fd, Role role) {
        items.push_back({fd});
        roles.push_back(role);
      };
      if (listener_.valid()) watch(listener_.get(), Role::kListener);
      if (worker_) watch(worker_->child.replies.get(), Role::kReplies);
      if (worker_ && worker_->child.errors.valid())
        watch(worker_->child.errors.get(), Role::kOutput);
      for (const Client& client : clients_) watch(client.fd.get(), Role::kClient);
      if (!os::wait_readable(items, next_wait())) {
        log("poll failed");
        return 1;
      }
      bool listener_ready = false, replies_ready = false, output_ready = false;
      std::vector<int> ready_clients;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].readable) continue;
        switch (roles[i]) {
          case Role::kListener:
            listener_ready = true;
            break;
          case Role::kReplies:
            replies_ready = true;
            break;
          case Role::kOutput:
            output_ready = true;
            break;
          case Role::kClient:
            ready_clients.push_back(items[i].fd);
            break;
        }
      }
      bool busy = listener_ready || replies_ready || !ready_clients.empty();
      if (output_ready) take_worker_output();
      if (listener_ready) accept_client();
      if (replies_ready && worker_) take_worker_replies();
      // Clients may have been answered and closed above; serve those still here.
      for (auto it = clients_.begin(); it != clients_.end();) {
        bool ready = std::find(ready_clients.begin(), ready_clients.end(), it->fd.get()) !=
                     ready_clients.end();
        it = ready ? serve_client(it) : std::next(it);
      }
      check_worker_deadlines();
      keep_socket();
      if (busy) last_activity = Clock::now();
      if (clients_.empty() && Clock::now() - last_activity >= idle) {
        log("idle, ending");
        break;
      }
    }
    leave();
    stop_worker();
    return 0;
  }

 private:
  // Until the next step or the nearest deadline, whichever comes first.
  std::chrono::milliseconds next_wait() const {
    Clock::time_point wake = Clock::now() + kLoopStep;
    if (worker_ && !worker_->ready) wake = std::min(wake, worker_->started + kWorkerStartLimit);
    for (const Client& client : clients_) {
      if (client.due) wake = std::min(wake, *client.due);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    return std::max(wait, std::chrono::milliseconds(0));
  }

  void accept_client() {
    auto peer = os::accept_peer(listener_.get());
    if (!peer) {
      if (peer.error().message.empty()) return;
      log(peer.error().message);
      // Out of descriptors the owner can serve nobody; a fresh owner can.
      if (peer.error().lasting)
        retire("the session owner cannot accept connections: " + peer.error().message);
      return;
    }
    if (peer->uid != os::current_uid()) {
      log("refused a peer of user id " + std::to_string(peer->uid));
      Client refused;
      refused.fd = std::move(peer->fd);
      send_reply(refused, encode_error_reply("refused: the owner serves only user id " +
                                             std::to_string(os::current_uid())));
      return;
    }
    clients_.emplace_back().fd = std::move(peer->fd);
  }

  std::list<Client>::iterator serve_client(std::list<Client>::iterator it) {
    Client& client = *it;
    bool open = os::read_available(client.fd.get(), client.buffer);
    if (client.request_id != 0) {
      // Waiting for the worker: only a hang-up matters; its reply is dropped later.
      return open ? std::next(it) : clients_.erase(it);
    }
    auto end = client.buffer.find('\n');
    if (end == std::string::npos) {
      if (client.buffer.size() > kMaxRequestBytes) {
        send_reply(client, encode_error_reply("request is larger than allowed"));
        return clients_.erase(it);
      }
      return open ? std::next(it) : clients_.erase(it);
    }
    std::string line = client.buffer.substr(0, end);
    auto op = request_op(line);
    if (!op) {
      send_reply(client, encode_error_reply(op.error()));
      return clients_.erase(it);
    }
    if (*op == "status") {
      send_reply(client, encode_status_reply(os::current_pid(), worker_ ? worker_->child.pid : 0,
                                             log_path(dir_)));
      return clients_.erase(it);
    }
    if (*op == "stop") {
      // Gone from the socket before the reply, so `stop` returning means no owner answers.
      log("stop requested");
      leave();
      stop_worker();
      send_reply(client, encode_status_reply(os::current_pid(), 0, log_path(dir_)));
      stopping_ = true;
      return clients_.erase(it);
    }
    if (*op != "read" && *op != "browse" && *op != "trust") {
      send_reply(client, encode_error_reply("unknown operation '" + *op + "'"));
      return clients_.erase(it);
    }
    // Both failures below may change the whole client list: this round of
    // serving ends there, and the clients still waiting are polled again.
    if (!worker_) {
      if (auto started = start_worker(); !started) {
        // Gone from the socket first, so the caller's fresh owner can take its place.
        leave();
        send_reply(client, encode_error_reply(started.error(), true));
        clients_.erase(it);
        retire(started.error());
        return clients_.end();
      }
    }
    if (!forward(line)) {
      // The worker's input is closed: it has ended, and how it ended says why.
      // This client hears that with the others waiting for the worker.
      client.request_id = next_request_id_;
      worker_gone("");
      return clients_.end();
    }
    client.request_id = next_request_id_;
    client.timeout = request_timeout(line);
    if (worker_->ready) {
      client.due = Clock::now() + client.timeout + kWorkerReplyMargin;
    } else {
      // This caller waits for the stack to load: tell it to allow for that.
      send_reply(client, encode_starting_notice());
    }
    return std::next(it);
  }

  bool forward(const std::string& line) {
    ++next_request_id_;
    std::string message = std::to_string(next_request_id_) + " " + line + "\n";
    return os::write_all(worker_->child.input.get(), message, Clock::now() + kReplySendLimit)
        .has_value();
  }

  std::expected<void, std::string> start_worker() {
    auto exe = os::executable_path();
    if (!exe) return std::unexpected(exe.error());
    std::string script = script_dir_for(*exe) + "/session_worker.mjs";
    auto info = os::path_info(script);
    if (!info || !info->exists) {
      return std::unexpected("the session worker script is missing: '" + script + "'");
    }
    std::string node = node_program(os::get_env("QV_OPCUA_NODE"));
    // Passwords come with each request; nothing else of whoever started the owner is needed.
    os::Environment environment = child_environment(os::environment(), os::env_names_ignore_case());
    auto child =
        os::spawn_with_pipes({node, script, "--dir", dir_},
                             {.output_fd = 3, .capture_errors = true, .environment = &environment});
    if (!child) {
      // Out of descriptors or processes, or no such program.
      bool not_found = child.error().starts_with("cannot start");
      return std::unexpected("the session worker could not start: " + child.error() +
                             (not_found ? " (set QV_OPCUA_NODE to the node program)" : ""));
    }
    log("session worker " + std::to_string(child->pid) + " started");
    worker_.emplace();
    worker_->child = std::move(*child);
    worker_->started = Clock::now();
    return {};
  }

  void take_worker_replies() {
    bool open = os::read_available(worker_->child.replies.get(), worker_->replies);
    std::size_t start = 0;
    for (auto end = worker_->replies.find('\n'); end != std::string::npos;
         end = worker_->replies.find('\n', start)) {
      dispatch_worker_line(std::string_view(worker_->replies).substr(start, end - start));
      start = end + 1;
    }
    worker_->replies.erase(0, start);
    if (!open) worker_ended();
  }

  // The worker's standard output and error go to this log; the last line
  // says most often why it ended.
  void take_worker_output() {
    if (!worker_ || !worker_->child.errors.valid()) return;
    bool open = os::read_available(worker_->child.errors.get(), worker_->output);
    std::size_t start = 0;
    for (auto end = worker_->output.find('\n'); end != std::string::npos;
         end = worker_->output.find('\n', start)) {
      std::string line = worker_->output.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") != std::string::npos) {
        std::fprintf(stderr, "%s\n", line.c_str());
        if (std::string said = telling(line); !said.empty()) worker_->telling_line = said;
      }
      start = end + 1;
    }
    worker_->output.erase(0, start);
    if (!open) {
      if (std::string said = telling(worker_->output); !said.empty()) worker_->telling_line = said;
      worker_->child.errors = os::UniqueFd();
    }
    std::fflush(stderr);
  }

  // "<id> <reply>" goes to the client waiting for id; "+ ready" says the
  // stack has loaded; "* <reason>" is the worker's last word.
  void dispatch_worker_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view tag = line.substr(0, space);
    if (tag == "*") {
      worker_->fatal = std::string(line.substr(space + 1));
      return;
    }
    if (tag == "+") {
      if (line.substr(space + 1) == "ready" && !worker_->ready) worker_ready();
      return;
    }
    long id = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + space, id);
    if (error != std::errc{} || end != line.data() + space) return;
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->request_id == id) {
        send_reply(*it, std::string(line.substr(space + 1)) + "\n");
        clients_.erase(it);
        return;
      }
    }
  }

  void worker_ready() {
    worker_->ready = true;
    auto now = Clock::now();
    log("session worker " + std::to_string(worker_->child.pid) + " ready after " +
        seconds_text(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - worker_->started)));
    // Their own timeouts start now that the worker can serve them.
    for (Client& client : clients_) {
      if (client.request_id != 0 && !client.due)
        client.due = now + client.timeout + kWorkerReplyMargin;
    }
  }

  // A worker that does not load in time, or leaves a request unanswered past
  // its timeout, is stopped, looping or otherwise hung: end it so that the
  // next request gets a fresh one.
  void check_worker_deadlines() {
    if (!worker_) return;
    auto now = Clock::now();
    if (!worker_->ready && now - worker_->started >= kWorkerStartLimit) {
      worker_gone(
          "the session worker did not start within " +
          seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(kWorkerStartLimit)));
      return;
    }
    for (const Client& client : clients_) {
      if (client.due && now >= *client.due) {
        worker_gone("the session worker did not answer within " +
                    seconds_text(client.timeout + kWorkerReplyMargin) +
                    " and was ended; the next read starts a new one");
        return;
      }
    }
  }

  // The worker closed its reply pipe: it ended or is ending.
  void worker_ended() { worker_gone(""); }

  // Ends and collects the worker, says why, and answers whoever waited for it.
  // A worker that never became ready could not start: then this owner leaves.
  void worker_gone(const std::string& why) {
    bool at_start = !worker_->ready;
    std::string how = os::end_child(worker_->child.pid, std::chrono::milliseconds(200));
    take_worker_output();  // what it wrote before it ended
    std::string said = !worker_->fatal.empty() ? worker_->fatal : worker_->telling_line;
    std::string reason = why;
    if (reason.empty()) {
      reason = std::string(at_start ? "the session worker could not start ("
                                    : "the session worker ended (") +
               how + ")" + (said.empty() ? "" : ": " + said) + "; see " + log_path(dir_);
    }
    log("session worker " + std::to_string(worker_->child.pid) + " " + how + ": " + reason);
    worker_.reset();
    if (at_start) {
      retire(reason);
      return;
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->request_id == 0) {
        ++it;
        continue;
      }
      send_reply(*it, encode_error_reply(reason));
      it = clients_.erase(it);
    }
  }

  // This owner cannot serve (no worker starts, no connection is accepted),
  // perhaps for limits or an environment it inherited: it leaves, and tells
  // those waiting, so that their front end starts a fresh owner.
  void retire(const std::string& reason) {
    log("leaving for a fresh owner: " + reason);
    leave();
    stop_worker();
    for (Client& client : clients_) {
      if (client.request_id != 0) send_reply(client, encode_error_reply(reason, true));
    }
    clients_.clear();
    stopping_ = true;
  }

  // Stops answering before the slow part of ending: a front end that comes now
  // finds no socket and may start the next owner, which can take the lock.
  // A cleaner of /tmp may delete the socket file while the owner runs: front
  // ends would find nobody listening, and could start no owner of their own,
  // as this one holds the lock. The owner listens on a new socket file, or,
  // when it cannot make one (the directory went as well), gives way to the
  // owner the next front end starts.
  void keep_socket() {
    if (stopping_ || !listener_.valid()) return;  // leaving: the socket went on purpose
    const std::string path = socket_path(dir_);
    auto info = os::path_info(path);
    if (!info || info->exists) return;
    auto listener = os::listen_local(path);
    if (!listener) {
      log("socket file removed and cannot be made again (" + listener.error() + "), ending");
      stopping_ = true;
      return;
    }
    listener_ = std::move(*listener);
    log("socket file removed, listening on a new one");
  }

  void leave() {
    if (!listener_.valid()) return;
    listener_ = os::UniqueFd();
    os::remove_file(socket_path(dir_));
    lock_ = os::UniqueFd();
  }

  void stop_worker() {
    if (!worker_) return;
    // End of input lets the worker close its sessions politely first.
    worker_->child.input = os::UniqueFd();
    os::end_child(worker_->child.pid, std::chrono::milliseconds(1500));
    worker_.reset();
  }

  std::string dir_;
  os::UniqueFd lock_;
  os::UniqueFd listener_;
  std::list<Client> clients_;
  std::optional<Worker> worker_;
  long next_request_id_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::chrono::seconds owner_idle_time(const std::optional<std::string>& env_value) {
  if (!env_value) return kDefaultOwnerIdle;
  long seconds = 0;
  const char* end = env_value->data() + env_value->size();
  auto [stop, error] = std::from_chars(env_value->data(), end, seconds);
  if (env_value->empty() || error != std::errc{} || stop != end || seconds < 1) {
    return kDefaultOwnerIdle;
  }
  return std::chrono::seconds(seconds);
}

int run_owner(const std::string& dir) {
  // Whatever the starting front end inherited (an engine's output pipe, say)
  // must not stay open for the owner's lifetime.
  os::close_inherited_descriptors();
  os::ignore_broken_pipes();
  auto info = os::path_info(dir);
  if (!info) {
    log(info.error());
    return 1;
  }
  if (auto checked = check_private_dir(dir, *info, os::current_uid()); !checked) {
    log(checked.error());
    return 1;
  }
  auto lock = os::try_lock_file(lock_path(dir));
  if (!lock) {
    log(lock.error());
    return 1;
  }
  if (!*lock) return 0;  // another owner won the race
  // The owner serves every later caller of this user, not only the one that
  // started it: it does not keep that caller's lowered limits.
  for (const std::string& note : os::raise_soft_limits()) log(note);
  // A socket file left by an owner that was killed would make bind fail.
  os::remove_file(socket_path(dir));
  auto listener = os::listen_local(socket_path(dir));
  if (!listener) {
    log(listener.error());
    return 1;
  }
  auto idle = owner_idle_time(os::get_env("QV_OPCUA_OWNER_IDLE_SECONDS"));
  log("started, pid " + std::to_string(os::current_pid()) + ", idle limit " +
      std::to_string(idle.count()) + " s");
  return Owner(dir, std::move(**lock), std::move(*listener)).run(idle);
}

}  // namespace qv::opcua
