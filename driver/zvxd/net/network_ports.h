// The board's ports on the network, as one piece of zvxd's loop: the rfc2217 links
// (rfc2217_link.h), the ports served to RFC 2217 clients (rfc2217_server.h), and gensio on the
// loop under both (gensio_loop.h).
//
// The loop hands it the events of gensio's descriptors (is_tag) after bringing the core to the
// present, calls turn() on every turn before it serves the waiting calls, and takes
// next_deadline_ns() into its timer. Nothing of it exists, and gensio is not set up, when no
// port is on the network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/port_driver.h"
#include "driver/zvxd/net/gensio_loop.h"
#include "driver/zvxd/options.h"
#include "driver/zvxd/net/rfc2217_link.h"
#include "driver/zvxd/net/rfc2217_server.h"
#include "wire/status.h"

namespace zvx::zvxd {

class NetworkPorts {
 public:
  // The links and servers `options` asks for, set on `core` and listening on `epoll_fd`'s
  // loop. nullptr with an empty `error` when it asks for none; nullptr with a message when
  // one cannot be set up.
  // The RFC 2217 servers call the port's services through `calls`.
  static std::unique_ptr<NetworkPorts> create(const Options& options, driver::PortDriver& core,
                                              PortCalls& calls, int epoll_fd, std::uint64_t now_ns,
                                              std::string& error);
  // Closes every connection before gensio goes.
  ~NetworkPorts();
  NetworkPorts(const NetworkPorts&) = delete;
  NetworkPorts& operator=(const NetworkPorts&) = delete;

  [[nodiscard]] static bool is_tag(std::uint64_t tag) { return GensioLoop::is_tag(tag); }
  void on_ready(std::uint64_t tag, std::uint32_t events, std::uint64_t now_ns);
  void turn(std::uint64_t now_ns);
  [[nodiscard]] std::uint64_t next_deadline_ns() const;
  // What zvxd status shows of `port` on the network: its far end, what serves it.
  void describe(int port, wire::PortFigures& figures) const;

 private:
  NetworkPorts() = default;
  std::unique_ptr<GensioLoop> loop_;
  std::vector<std::shared_ptr<Rfc2217Link>> links_;
  std::vector<std::unique_ptr<Rfc2217Server>> servers_;
};

}  // namespace zvx::zvxd
