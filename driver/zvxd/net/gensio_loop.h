// gensio (the Telnet and RFC 2217 library under the rfc2217 links) inside zvxd's one event loop.
//
// How it fits. gensio reaches an event loop only through the table of its os handler (struct
// gensio_os_funcs). zvxd takes the Unix handler that gensio ships, for everything that is not
// the loop (sockets, addresses, descriptors, memory, locks), on a selector of its own that never
// runs, and puts its own functions in the table's loop entries:
//   descriptor handlers  a descriptor gensio watches joins zvxd's epoll set, tagged
//                        tag_bit | fd, with the events gensio has enabled; one with nothing
//                        enabled leaves the set, so a hung-up socket never spins the loop
//   timers               deadlines on CLOCK_MONOTONIC (gensio's clock too), which the loop's
//                        timerfd takes in with the core's events
//   runners, and the "handlers cleared" and "timer stopped" reports gensio expects later
//                        queued, and run by run_due() on the loop's next turn
// Every turn's work is bounded: run_due() runs rounds of what was queued (and the timers
// started) before the round began, at most rounds_per_turn of them; what they queue again is
// due at once, on the next turn. So a connection that keeps gensio busy (a runner that
// schedules itself, a timer started at 0 again and again) slows the loop down but never
// keeps a turn from ending: the loop still reads its signals and serves every client.
// So gensio runs only inside zvxd's loop, on its thread, and wakes it only for its own sockets
// and deadlines: an idle link costs nothing. The blocking parts of the table (waiters,
// service()) stay gensio's own; zvxd calls none of gensio's blocking (_s) functions, which are
// the ones that use them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

struct gensio_os_funcs;
struct gensio_iod;
struct gensio_timer;
struct gensio_runner;
struct selector_s;

namespace zvx::zvxd {

class GensioLoop {
 public:
  // Epoll tags of gensio's descriptors: this bit and the descriptor.
  static constexpr std::uint64_t tag_bit = std::uint64_t{1} << 61;
  [[nodiscard]] static bool is_tag(std::uint64_t tag) {
    return (tag & tag_bit) != 0 && (tag >> 62) == 0;
  }

  // gensio on zvxd's loop `epoll_fd`; nullptr with a message in `error`.
  static std::unique_ptr<GensioLoop> create(int epoll_fd, std::string& error);
  ~GensioLoop();
  GensioLoop(const GensioLoop&) = delete;
  GensioLoop& operator=(const GensioLoop&) = delete;

  [[nodiscard]] gensio_os_funcs* os() const { return os_; }

  // --- for the event loop ---
  // One of gensio's descriptors reported `events` at `now_ns`.
  void on_ready(std::uint64_t tag, std::uint32_t events, std::uint64_t now_ns);
  // The rounds of a turn: enough for what one event sets off (a write's completion, the
  // read it enables) to finish in the same turn.
  static constexpr int rounds_per_turn = 16;
  // Runs what is queued and the timers due by now, at most rounds_per_turn rounds.
  void run_due(std::uint64_t now_ns);
  // Nothing queued and no timer due by `now_ns`.
  [[nodiscard]] bool idle(std::uint64_t now_ns) const;
  // The time of the loop's present turn, for what gensio calls back.
  [[nodiscard]] std::uint64_t now_ns() const { return now_ns_; }
  // The earliest timer; driver::never when none runs.
  [[nodiscard]] std::uint64_t next_deadline_ns() const;

  // --- the table's functions (called through gensio) ---
  struct Watch {
    gensio_iod* iod = nullptr;
    void* cb_data = nullptr;
    void (*read)(gensio_iod*, void*) = nullptr;
    void (*write)(gensio_iod*, void*) = nullptr;
    void (*except)(gensio_iod*, void*) = nullptr;
    void (*cleared)(gensio_iod*, void*) = nullptr;
    bool read_on = false;
    bool write_on = false;
    bool except_on = false;
    std::uint32_t in_set = 0;  // the events in the epoll set; 0: not in it
    std::uint64_t generation = 0;
  };
  int watch(gensio_iod* iod, const Watch& handlers);
  void unwatch(gensio_iod* iod, bool report);
  void enable(gensio_iod* iod, bool Watch::*which, bool on);
  void start_timer(gensio_timer* timer, std::uint64_t at_ns);
  bool stop_timer(gensio_timer* timer);
  void forget_timer(gensio_timer* timer);
  void schedule(gensio_runner* runner);
  void unschedule(gensio_runner* runner);
  void later(std::function<void()> call) { later_.push_back(std::move(call)); }

 private:
  GensioLoop() = default;
  void update_set(int fd, Watch& w);
  // One round of run_due(); false when it found nothing to run.
  bool run_round(std::uint64_t now_ns);

  int epoll_ = -1;
  std::uint64_t now_ns_ = 0;
  selector_s* selector_ = nullptr;
  gensio_os_funcs* os_ = nullptr;
  std::map<int, Watch> watches_;  // by descriptor
  std::uint64_t generations_ = 0;
  // The running timers by deadline, then by start (a timer started during a round waits
  // for the next one even when it is due).
  std::set<std::tuple<std::uint64_t, std::uint64_t, gensio_timer*>> timers_;
  std::uint64_t timer_starts_ = 0;
  std::deque<gensio_runner*> runners_;
  std::deque<std::function<void()>> later_;
};

}  // namespace zvx::zvxd
