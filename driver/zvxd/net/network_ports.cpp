/*
 * Builds the links and servers the options ask for on one GensioLoop, then drives them from zvxd's
 * event loop. Readiness events go straight to gensio's handlers; turn() runs queued work and due
 * timers around the servers' pumping and the links' flushing. Teardown shuts every connection
 * while the loop can still run the callbacks that this queues.
 */
#include "driver/zvxd/net/network_ports.h"

#include <algorithm>

#include "driver/zvxd/net/tls_files.h"

namespace zvx::zvxd {

std::unique_ptr<NetworkPorts> NetworkPorts::create(const Options& options, driver::PortDriver& core,
                                                     PortCalls& calls,
                                                   int epoll_fd, std::uint64_t now_ns,
                                                   std::string& error) {
  // An empty error with nullptr means no port is on the network, so text left from an earlier call
  // must not survive.
  error.clear();
  const auto& ports = options.config.ports;
  const bool linked = std::any_of(ports.begin(), ports.end(), [](const driver::PortConfig& p) {
    return p.link == driver::LinkKind::rfc2217;
  });
  if (!linked && options.serve_rfc2217.empty()) return nullptr;
  std::unique_ptr<NetworkPorts> n(new NetworkPorts());
  n->loop_ = GensioLoop::create(epoll_fd, error);
  if (!n->loop_) return nullptr;
  for (const driver::PortConfig& p : ports) {
    if (p.link != driver::LinkKind::rfc2217) continue;
    driver::LinkPort* side = core.link_port(p.number);
    if (side == nullptr) continue;
    if (!check_tls_files(p.tls, error)) {
      error = "--port " + std::to_string(p.number) + ": " + error;
      return nullptr;
    }
    auto link = std::make_shared<Rfc2217Link>(*side, *n->loop_, p.path, p.line_control, p.baud,
                                              now_ns, p.tls);
    // The core gets the link first, because the move below empties `link`; turn(), describe() and
    // the destructor go through links_.
    core.set_link(p.number, link);
    n->links_.push_back(std::move(link));
  }
  for (const ServeRfc2217& spec : options.serve_rfc2217) {
    std::unique_ptr<Rfc2217Server> s = Rfc2217Server::create(spec, core, calls, *n->loop_, error);
    if (!s) return nullptr;
    n->servers_.push_back(std::move(s));
  }
  return n;
}

NetworkPorts::~NetworkPorts() {
  // A create() that fails midway also ends here, with the lists partly filled or loop_ still null.
  for (const auto& l : links_) l->shut();
  for (const auto& s : servers_) s->shut();
  // The closes finish, and gensio frees their connections, before gensio goes; a bounded
  // number of turns, for a connection that would keep it busy for ever.
  for (int turn = 0; loop_ && turn < 64 && !loop_->idle(loop_->now_ns()); ++turn) {
    // Time stands still here, so a timer set for later neither runs nor counts against idle(). At
    // 16 rounds a turn, 64 turns make at most 1024 rounds.
    loop_->run_due(loop_->now_ns());
  }
}

void NetworkPorts::on_ready(std::uint64_t tag, std::uint32_t events, std::uint64_t now_ns) {
  loop_->on_ready(tag, events, now_ns);
}

void NetworkPorts::turn(std::uint64_t now_ns) {
  loop_->run_due(now_ns);
  for (const auto& s : servers_) s->pump(now_ns);
  for (const auto& l : links_) l->flush(now_ns);
  // What the pumps gave gensio to do (a write's completion, say) runs in this turn too.
  loop_->run_due(now_ns);
}

std::uint64_t NetworkPorts::next_deadline_ns() const {
  // Work still queued makes the loop answer 1, which brings the next turn at once.
  std::uint64_t t = loop_->next_deadline_ns();
  for (const auto& s : servers_) t = std::min(t, s->next_deadline_ns());
  return t;
}

void NetworkPorts::describe(int port, wire::PortFigures& figures) const {
  for (const auto& l : links_) {
    // Without a link for this port, the far-end figures stay as the caller set them.
    if (l->port_number() != port) continue;
    figures.far_end_shown = true;
    figures.far_end = l->describe();
    figures.staged = static_cast<std::uint32_t>(l->staged());
  }
  for (const auto& s : servers_) {
    if (s->port_number() == port) figures.served = s->describe();
  }
}

}  // namespace zvx::zvxd
