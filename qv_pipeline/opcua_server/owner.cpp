#include "owner.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <list>

#include "locations.h"
#include "os.h"
#include "private_dir.h"
#include "protocol.h"

namespace qv::opcua {
namespace {

using os::Clock;

constexpr std::chrono::seconds kReplySendLimit{2};

struct Client {
  os::UniqueFd fd;
  std::string buffer;
  long request_id = 0;  // 0 until its read went to the worker
};

struct Worker {
  os::Child child;
  std::string buffer;
  std::string fatal;  // the reason the worker gave before it ended, if any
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

class Owner {
 public:
  Owner(std::string dir, os::UniqueFd lock, os::UniqueFd listener)
      : dir_(std::move(dir)), lock_(std::move(lock)), listener_(std::move(listener)) {}

  int run(std::chrono::seconds idle) {
    auto last_activity = Clock::now();
    while (!stopping_) {
      std::vector<os::PollItem> items{{listener_.get()}};
      if (worker_) items.push_back({worker_->child.replies.get()});
      for (const Client& client : clients_) items.push_back({client.fd.get()});
      if (!os::wait_readable(items, std::chrono::milliseconds(500))) {
        log("poll failed");
        return 1;
      }
      std::vector<int> ready_clients;
      for (std::size_t i = worker_ ? 2 : 1; i < items.size(); ++i) {
        if (items[i].readable) ready_clients.push_back(items[i].fd);
      }
      bool busy = items[0].readable || !ready_clients.empty();
      if (items[0].readable) accept_client();
      if (worker_ && items[1].readable) {
        busy = true;
        take_worker_output();
      }
      // Clients may have been answered and closed above; serve those still here.
      for (auto it = clients_.begin(); it != clients_.end();) {
        bool ready = std::find(ready_clients.begin(), ready_clients.end(), it->fd.get()) !=
                     ready_clients.end();
        it = ready ? serve_client(it) : std::next(it);
      }
      os::reap_finished_children();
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
  void accept_client() {
    auto peer = os::accept_peer(listener_.get());
    if (!peer) return;
    if (peer->uid != os::current_uid()) {
      log("refused a peer of user id " + std::to_string(peer->uid));
      Client refused{std::move(peer->fd), {}, 0};
      send_reply(refused, encode_error_reply("refused: the owner serves only user id " +
                                             std::to_string(os::current_uid())));
      return;
    }
    clients_.push_back(Client{std::move(peer->fd), {}, 0});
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
    if (*op != "read") {
      send_reply(client, encode_error_reply("unknown operation '" + *op + "'"));
      return clients_.erase(it);
    }
    if (auto forwarded = forward_read(line); !forwarded) {
      send_reply(client, encode_error_reply(forwarded.error()));
      return clients_.erase(it);
    }
    client.request_id = next_request_id_;
    return std::next(it);
  }

  std::expected<void, std::string> forward_read(const std::string& line) {
    if (!worker_) {
      if (auto started = start_worker(); !started) return started;
    }
    ++next_request_id_;
    std::string message = std::to_string(next_request_id_) + " " + line + "\n";
    if (auto sent =
            os::write_all(worker_->child.input.get(), message, Clock::now() + kReplySendLimit);
        !sent) {
      worker_ended();
      return std::unexpected("the session worker does not take requests; see " + log_path(dir_));
    }
    return {};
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
    auto child = os::spawn_with_pipes({node, script, "--dir", dir_}, 3);
    if (!child) return std::unexpected(child.error() + " (set QV_OPCUA_NODE to the node program)");
    log("session worker " + std::to_string(child->pid) + " started");
    worker_.emplace(Worker{std::move(*child), {}, {}});
    return {};
  }

  void take_worker_output() {
    bool open = os::read_available(worker_->child.replies.get(), worker_->buffer);
    std::size_t start = 0;
    for (auto end = worker_->buffer.find('\n'); end != std::string::npos;
         end = worker_->buffer.find('\n', start)) {
      dispatch_worker_line(std::string_view(worker_->buffer).substr(start, end - start));
      start = end + 1;
    }
    worker_->buffer.erase(0, start);
    if (!open) worker_ended();
  }

  // "<id> <reply>" goes to the client waiting for id; "* <reason>" is the worker's last word.
  void dispatch_worker_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return;
    if (line.substr(0, space) == "*") {
      worker_->fatal = std::string(line.substr(space + 1));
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

  void worker_ended() {
    std::string reason = worker_->fatal.empty()
                             ? "the session worker ended unexpectedly; see " + log_path(dir_)
                             : worker_->fatal;
    log("session worker " + std::to_string(worker_->child.pid) + " ended: " + reason);
    os::end_child(worker_->child.pid, std::chrono::milliseconds(200));
    worker_.reset();
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->request_id == 0) {
        ++it;
        continue;
      }
      send_reply(*it, encode_error_reply(reason));
      it = clients_.erase(it);
    }
  }

  // Stops answering before the slow part of ending: a front end that comes now
  // finds no socket and may start the next owner, which can take the lock.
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
