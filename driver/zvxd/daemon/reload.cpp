// The configuration file read again while the driver runs (SIGUSR1, `zvxd reload`).
//
// The file and the command line the driver started with are read as at the start, into a
// fresh set of options; a fault in them changes nothing and is said in the log and in
// status. Otherwise each port whose line changed is looked at alone: a port nobody holds
// (no connected program has called it, waits on it or watches it) is plugged anew, with its
// queues kept and its line back at the starting settings (a pair that stays the same pair
// takes its new settings alone); a port somebody holds, a pair made or undone, an RFC 2217
// link or served port, and a port added or taken away are left as they are, each
// with one line in the log saying which and why. Ports whose line did not change are not
// touched: their clients, queues and far ends go on. Settings of the whole driver (the
// socket, the board, the trace...) take effect at the next start, and the log says so.
#include <algorithm>
#include <ctime>
#include <set>

#include "driver/zvxd/daemon/server.h"
#include "driver/zvxd/links/pty_link.h"
#include "driver/zvxd/links/tty_link.h"
#include "driver/zvxd/log.h"
#include "services/driver_memory.h"

namespace zvx::zvxd {

namespace {

const ServeRfc2217* served(const Options& o, int port) {
  for (const ServeRfc2217& s : o.serve_rfc2217) {
    if (s.port == port) return &s;
  }
  return nullptr;
}

bool same_serve(const ServeRfc2217* a, const ServeRfc2217* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->address == b->address && a->tcp_port == b->tcp_port;
}

// The settings of the whole driver that changed, as their options.
std::vector<std::string> changed_settings(const Options& was, const Options& now) {
  std::vector<std::string> changed;
  const auto note = [&changed](bool differs, const char* option) {
    if (differs) changed.emplace_back(option);
  };
  note(was.socket != now.socket, "--socket");
  note(was.group != now.group, "--group");
  note(was.trace != now.trace, "--trace");
  note(was.log != now.log, "--log");
  note(was.max_clients != now.max_clients, "--max-clients");
  note(was.frame_timeout_ms != now.frame_timeout_ms, "--frame-timeout");
  note(was.config.receive_timeout_ns != now.config.receive_timeout_ns, "--receive-timeout");
  note(was.config.board != now.config.board, "--board");
  note(was.config.version_level != now.config.version_level, "--version-level");
  return changed;
}

// A reload is the admin's doing, not a peer's: its lines are never held back by the rate
// that bounds what peers make the driver say.
void say(const std::string& text) { log::warning("%s", text.c_str()); }

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

std::string Server::holder_of(int port) const {
  for (const auto& [fd, c] : clients_) {
    if (c->done()) continue;
    bool holds = c->used_port(port);
    if (const driver::ServiceCall* call = c->pending(); call != nullptr && call->in().regs.dx == port) {
      holds = true;
    }
    for (const wire::Condition& w : c->watched()) {
      const bool flag = w.what == wire::Condition::driver_memory &&
                        w.where == driver_memory::flags_offset + static_cast<unsigned>(port);
      if (flag || (w.what != wire::Condition::driver_memory && w.where == port)) holds = true;
    }
    if (holds) return c->program() + "[" + std::to_string(c->pid()) + "]";
  }
  return {};
}

std::string Server::replug(const driver::PortConfig& config) {
  const std::uint64_t now = monotonic_ns();
  const auto watched = std::find_if(links_.begin(), links_.end(), [&](const WatchedLink& w) {
    return w.link->port_number() == config.number;
  });
  const driver::PortConfig* was = options_.config.port(config.number);
  // The same pseudo-terminal link or device is let go before it is taken again.
  const bool same_far_end = was != nullptr && was->link == config.link && was->path == config.path;
  const auto drop_watched = [&] {
    const auto at = std::find_if(links_.begin(), links_.end(), [&](const WatchedLink& w) {
      return w.link->port_number() == config.number;
    });
    if (at == links_.end()) return;
    if (at->registered) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, at->link->fd(), nullptr);
    const auto index = static_cast<std::size_t>(at - links_.begin());
    links_.erase(at);
    // The links after it take new tags: each is registered again at the next turn.
    for (std::size_t i = index; i < links_.size(); ++i) links_[i].interest = ~std::uint32_t{0};
  };
  if (same_far_end && watched != links_.end()) {
    driver::PortConfig open = config;
    open.link = driver::LinkKind::open;
    core_->replug(open, now);
    drop_watched();
  }
  std::shared_ptr<DeviceLink> link;
  if (config.link == driver::LinkKind::pty || config.link == driver::LinkKind::tty) {
    driver::LinkPort* side = core_->link_port(config.number);
    std::string error;
    if (side != nullptr) {
      if (config.link == driver::LinkKind::pty) {
        link = PtyLink::create(*side, config.path, error);
      } else {
        link = TtyLink::open(*side, config, now, error);
      }
    }
    if (!link) return (same_far_end ? "its far end is open now: " : "") + error;
  }
  if (!core_->replug(config, now)) return "the driver does not re-plug this port";
  drop_watched();
  if (link) {
    core_->set_link(config.number, link);
    links_.push_back(WatchedLink{std::move(link)});
  }
  for (driver::PortConfig& p : options_.config.ports) {
    if (p.number == config.number) p = config;
  }
  return {};
}

void Server::reload() {
  reload_asked_ = false;
  ++config_reads_;
  config_read_at_ = static_cast<std::uint64_t>(::time(nullptr));
  Options fresh;
  std::string error = "the driver was started without a way to read its settings again";
  if (!read_settings_ || !read_settings_(options_, fresh, error)) {
    config_taken_ = false;
    config_note_ = error + "; nothing changed";
    say("reload: " + config_note_);
    return;
  }
  // The socket as the start resolved it, so that an unnamed one is the same as before.
  if (fresh.socket.empty()) fresh.socket = driver_socket_path();
  config_taken_ = true;
  config_file_ = fresh.config_file;
  const std::string file = fresh.config_file.empty() ? "the command line" : fresh.config_file;
  std::vector<std::string> replugged;
  std::vector<std::string> left;
  std::set<int> numbers;
  for (const driver::PortConfig& p : options_.config.ports) numbers.insert(p.number);
  for (const driver::PortConfig& p : fresh.config.ports) numbers.insert(p.number);
  for (const int n : numbers) {
    const driver::PortConfig* was = options_.config.port(n);
    const driver::PortConfig* now = fresh.config.port(n);
    const ServeRfc2217* was_served = served(options_, n);
    const ServeRfc2217* now_served = served(fresh, n);
    if (was != nullptr && now != nullptr && *was == *now && same_serve(was_served, now_served)) {
      continue;
    }
    std::string why;
    if (was == nullptr) {
      why = "it is new, and ports are added only when the driver starts";
    } else if (now == nullptr) {
      why = "it is gone from the file, and ports are taken away only when the driver starts";
    } else if (was->link == driver::LinkKind::pair && now->link == driver::LinkKind::pair &&
               was->partner == now->partner) {
      // The same cable, other starting settings: the port's line takes them.
      why = holder_of(n);
      if (!why.empty()) {
        why += " holds it";
      } else if (driver::LinkPort* side = core_->link_port(n); side != nullptr) {
        side->restore_line(now->line_control, now->baud, monotonic_ns());
        for (driver::PortConfig& p : options_.config.ports) {
          if (p.number == n) p = *now;
        }
      }
    } else if (was->link == driver::LinkKind::pair || now->link == driver::LinkKind::pair) {
      why = "a pair is re-wired only when the driver starts";
    } else if (was->link == driver::LinkKind::rfc2217 || now->link == driver::LinkKind::rfc2217 ||
               !same_serve(was_served, now_served)) {
      why = "an RFC 2217 link or served port is plugged anew only when the driver starts";
    } else if (const std::string holder = holder_of(n); !holder.empty()) {
      why = holder + " holds it";
    } else {
      why = replug(*now);
    }
    const std::string port = "port " + std::to_string(n);
    if (why.empty()) {
      replugged.push_back(port);
      say("reload: " + port + " re-plugged as " + file + " says");
    } else {
      left.push_back(port);
      say("reload: " + port + " changed in " + file +
                                    " but is left as it is: " + why);
    }
  }
  const std::vector<std::string> settings = changed_settings(options_, fresh);
  if (!settings.empty()) {
    say("reload: " + join(settings) + " changed in " + file +
                                  "; the driver keeps its own until it starts again");
  }
  std::string note = replugged.empty() && left.empty() ? "no port changed"
                                                       : replugged.empty() ? std::string()
                                                                           : join(replugged) + " re-plugged";
  if (!left.empty()) note += (note.empty() ? "" : "; ") + join(left) + " left as they are (see the log)";
  if (!settings.empty()) note += "; " + join(settings) + " kept until the next start";
  config_note_ = note;
}

}  // namespace zvx::zvxd
