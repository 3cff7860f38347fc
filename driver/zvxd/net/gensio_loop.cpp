#include "driver/zvxd/net/gensio_loop.h"

#include <gensio/gensio.h>
#include <gensio/gensio_err.h>
#include <gensio/gensio_os_funcs.h>
#include <gensio/gensio_unix.h>
#include <gensio/selector.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "driver/core/link.h"
#include "driver/zvxd/log.h"
#include "sys/sys.h"

// The table's timer and runner objects are the os handler's to define; these are zvxd's.
struct gensio_timer {
  zvx::zvxd::GensioLoop* loop;
  void (*handler)(gensio_timer*, void*);
  void* cb_data;
  bool running;
  std::uint64_t at_ns;
  std::uint64_t started;  // the loop's count of starts when this one started
};

struct gensio_runner {
  zvx::zvxd::GensioLoop* loop;
  void (*handler)(gensio_runner*, void*);
  void* cb_data;
  bool scheduled;
};

namespace zvx::zvxd {

namespace {


std::uint64_t to_ns(const gensio_time& t) {
  if (t.secs < 0) return 0;
  return static_cast<std::uint64_t>(t.secs) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.nsecs < 0 ? 0 : t.nsecs);
}

GensioLoop& loop_of(gensio_os_funcs* f) {
  return *static_cast<GensioLoop*>(gensio_os_funcs_get_data(f));
}

// --- the loop entries of the table ---

int os_set_fd_handlers(gensio_iod* iod, void* cb_data, void (*read)(gensio_iod*, void*),
                       void (*write)(gensio_iod*, void*), void (*except)(gensio_iod*, void*),
                       void (*cleared)(gensio_iod*, void*)) {
  GensioLoop::Watch w;
  w.cb_data = cb_data;
  w.read = read;
  w.write = write;
  w.except = except;
  w.cleared = cleared;
  return loop_of(iod->f).watch(iod, w);
}
void os_clear_fd_handlers(gensio_iod* iod) {
  loop_of(iod->f).unwatch(iod, true);
}
void os_clear_fd_handlers_norpt(gensio_iod* iod) {
  loop_of(iod->f).unwatch(iod, false);
}
void os_set_read_handler(gensio_iod* iod, bool on) {
  loop_of(iod->f).enable(iod, &GensioLoop::Watch::read_on, on);
}
void os_set_write_handler(gensio_iod* iod, bool on) {
  loop_of(iod->f).enable(iod, &GensioLoop::Watch::write_on, on);
}
void os_set_except_handler(gensio_iod* iod, bool on) {
  loop_of(iod->f).enable(iod, &GensioLoop::Watch::except_on, on);
}

gensio_timer* os_alloc_timer(gensio_os_funcs* f, void (*handler)(gensio_timer*, void*),
                             void* cb_data) {
  return new gensio_timer{&loop_of(f), handler, cb_data, false, 0, 0};
}
void os_free_timer(gensio_timer* t) {
  t->loop->forget_timer(t);
  delete t;
}
int os_start_timer(gensio_timer* t, gensio_time* timeout) {
  if (t->running) return GE_INUSE;
  t->loop->start_timer(t, sys::monotonic_ns() + to_ns(*timeout));
  return 0;
}
int os_start_timer_abs(gensio_timer* t, gensio_time* at) {
  if (t->running) return GE_INUSE;
  t->loop->start_timer(t, to_ns(*at));
  return 0;
}
int os_stop_timer(gensio_timer* t) {
  return t->loop->stop_timer(t) ? 0 : GE_TIMEDOUT;
}
int os_stop_timer_with_done(gensio_timer* t, void (*done)(gensio_timer*, void*), void* cb_data) {
  if (!t->loop->stop_timer(t)) return GE_TIMEDOUT;
  // No handler of this timer can be running now (one thread): it is done on the next turn.
  t->loop->later([t, done, cb_data] { done(t, cb_data); });
  return 0;
}

gensio_runner* os_alloc_runner(gensio_os_funcs* f, void (*handler)(gensio_runner*, void*),
                               void* cb_data) {
  return new gensio_runner{&loop_of(f), handler, cb_data, false};
}
void os_free_runner(gensio_runner* r) {
  r->loop->unschedule(r);
  delete r;
}
int os_run(gensio_runner* r) {
  if (r->scheduled) return GE_INUSE;
  r->loop->schedule(r);
  return 0;
}

void vlog(gensio_os_funcs*, enum gensio_log_levels level, const char* format, va_list args) {
  // gensio says what went wrong below the links (a refused address, a failed socket); the
  // links report what it means for the port themselves.
  if (level > GENSIO_LOG_WARNING) return;
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  // A TLS handshake that fails is the link's or the served port's one line, which names the
  // port and the peer; what the ssl layer says of it besides would be a second.
  if (std::strncmp(text, "ssl", 3) == 0 || std::strncmp(text, "Error verifying certificate", 27) == 0) {
    return;
  }
  log::warning("gensio: %s", text);
}

}  // namespace

std::unique_ptr<GensioLoop> GensioLoop::create(int epoll_fd, std::string& error) {
  std::unique_ptr<GensioLoop> loop(new GensioLoop());
  loop->epoll_ = epoll_fd;
  if (sel_alloc_selector_nothread(&loop->selector_) != 0) {
    error = "cannot set up the network links' library (gensio): no selector";
    return nullptr;
  }
  // A wake signal of 0: one thread, nothing signalled.
  if (const int e = gensio_unix_funcs_alloc(loop->selector_, 0, &loop->os_); e != 0 || !loop->os_) {
    error =
        std::string("cannot set up the network links' library (gensio): ") + gensio_err_to_str(e);
    return nullptr;
  }
  gensio_os_funcs* o = loop->os_;
  gensio_os_funcs_set_data(o, loop.get());
  o->set_fd_handlers = os_set_fd_handlers;
  o->clear_fd_handlers = os_clear_fd_handlers;
  o->clear_fd_handlers_norpt = os_clear_fd_handlers_norpt;
  o->set_read_handler = os_set_read_handler;
  o->set_write_handler = os_set_write_handler;
  o->set_except_handler = os_set_except_handler;
  o->alloc_timer = os_alloc_timer;
  o->free_timer = os_free_timer;
  o->start_timer = os_start_timer;
  o->start_timer_abs = os_start_timer_abs;
  o->stop_timer = os_stop_timer;
  o->stop_timer_with_done = os_stop_timer_with_done;
  o->alloc_runner = os_alloc_runner;
  o->free_runner = os_free_runner;
  o->run = os_run;
  gensio_os_funcs_set_vlog(o, vlog);
  return loop;
}

GensioLoop::~GensioLoop() {
  if (os_ != nullptr) gensio_os_funcs_free(os_);
  if (selector_ != nullptr) sel_free_selector(selector_);
}

int GensioLoop::watch(gensio_iod* iod, const Watch& handlers) {
  const int fd = os_->iod_get_fd(iod);
  if (fd < 0) return GE_INVAL;
  if (watches_.count(fd) != 0) return GE_INUSE;
  Watch w = handlers;
  w.iod = iod;
  w.generation = ++generations_;
  watches_[fd] = w;
  return 0;
}

void GensioLoop::unwatch(gensio_iod* iod, bool report) {
  const int fd = os_->iod_get_fd(iod);
  const auto it = watches_.find(fd);
  if (it == watches_.end() || it->second.iod != iod) return;
  // Out of the set before gensio closes the descriptor, which another socket may then reuse.
  if (it->second.in_set != 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  const Watch w = it->second;
  watches_.erase(it);
  if (report && w.cleared != nullptr) {
    later([w] { w.cleared(w.iod, w.cb_data); });
  }
}

void GensioLoop::enable(gensio_iod* iod, bool Watch::*which, bool on) {
  const int fd = os_->iod_get_fd(iod);
  const auto it = watches_.find(fd);
  if (it == watches_.end() || it->second.iod != iod) return;
  it->second.*which = on;
  update_set(fd, it->second);
}

void GensioLoop::update_set(int fd, Watch& w) {
  std::uint32_t want = 0;
  if (w.read_on) want |= EPOLLIN | EPOLLRDHUP;
  if (w.write_on) want |= EPOLLOUT;
  if (w.except_on) want |= EPOLLPRI;
  if (want == w.in_set) return;
  if (want == 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    w.in_set = 0;
    return;
  }
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = tag_bit | static_cast<std::uint64_t>(fd);
  if (::epoll_ctl(epoll_, w.in_set != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
    w.in_set = want;
  }
}

void GensioLoop::on_ready(std::uint64_t tag, std::uint32_t events, std::uint64_t now) {
  now_ns_ = now;
  const int fd = static_cast<int>(tag & ~tag_bit);
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  const std::uint64_t generation = it->second.generation;
  // A handler may clear the watch (and the descriptor be reused) before the next one runs.
  auto still = [&]() -> Watch* {
    const auto found = watches_.find(fd);
    return found != watches_.end() && found->second.generation == generation ? &found->second
                                                                             : nullptr;
  };
  const bool failed = (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
  if (Watch* w = still(); w && w->read_on && ((events & EPOLLIN) != 0 || failed)) {
    w->read(w->iod, w->cb_data);
  }
  if (Watch* w = still(); w && w->write_on && ((events & EPOLLOUT) != 0 || failed)) {
    w->write(w->iod, w->cb_data);
  }
  if (Watch* w = still(); w && w->except_on && (events & EPOLLPRI) != 0 && w->except) {
    w->except(w->iod, w->cb_data);
  }
}

void GensioLoop::start_timer(gensio_timer* timer, std::uint64_t at_ns) {
  timer->running = true;
  timer->at_ns = at_ns;
  timer->started = ++timer_starts_;
  timers_.insert({at_ns, timer->started, timer});
}

bool GensioLoop::stop_timer(gensio_timer* timer) {
  if (!timer->running) return false;
  timers_.erase({timer->at_ns, timer->started, timer});
  timer->running = false;
  return true;
}

void GensioLoop::forget_timer(gensio_timer* timer) {
  stop_timer(timer);
}

void GensioLoop::schedule(gensio_runner* runner) {
  runner->scheduled = true;
  runners_.push_back(runner);
}

void GensioLoop::unschedule(gensio_runner* runner) {
  if (!runner->scheduled) return;
  runner->scheduled = false;
  std::erase(runners_, runner);
}

bool GensioLoop::run_round(std::uint64_t now) {
  // Only what is queued as the round begins: what it queues in turn waits for the next round.
  const std::uint64_t started_before = timer_starts_;
  bool ran = false;
  for (std::size_t n = later_.size(); n > 0 && !later_.empty(); --n) {
    const std::function<void()> call = std::move(later_.front());
    later_.pop_front();
    call();
    ran = true;
  }
  for (std::size_t n = runners_.size(); n > 0 && !runners_.empty(); --n) {
    gensio_runner* r = runners_.front();
    runners_.pop_front();
    r->scheduled = false;
    r->handler(r, r->cb_data);
    ran = true;
  }
  // A handler may stop or free any timer, so the next one due is looked up after each.
  for (;;) {
    auto it = timers_.begin();
    while (it != timers_.end() && std::get<0>(*it) <= now && std::get<1>(*it) > started_before) ++it;
    if (it == timers_.end() || std::get<0>(*it) > now) break;
    gensio_timer* t = std::get<2>(*it);
    timers_.erase(it);
    t->running = false;
    t->handler(t, t->cb_data);
    ran = true;
  }
  return ran;
}

void GensioLoop::run_due(std::uint64_t now) {
  now_ns_ = now;
  for (int round = 0; round < rounds_per_turn && run_round(now); ++round) {
  }
}

bool GensioLoop::idle(std::uint64_t now) const {
  return later_.empty() && runners_.empty() &&
         (timers_.empty() || std::get<0>(*timers_.begin()) > now);
}

std::uint64_t GensioLoop::next_deadline_ns() const {
  // Something queued while the turn ran is due at once (0 would read as "no timer").
  if (!later_.empty() || !runners_.empty()) return 1;
  return timers_.empty() ? driver::never : std::max<std::uint64_t>(std::get<0>(*timers_.begin()), 1);
}

}  // namespace zvx::zvxd
