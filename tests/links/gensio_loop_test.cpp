// gensio's side of zvxd's loop: whatever gensio queues, a turn ends. A runner that schedules
// itself again and again, or a timer started again at once, is run a bounded number of times a
// turn and stays due for the next one, so the loop goes back to its signals and its clients.
#include <gensio/gensio_os_funcs.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <string>

#include "driver/zvxd/net/gensio_loop.h"
#include "sys/sys.h"

namespace zvx::zvxd {
namespace {

struct Again {
  gensio_os_funcs* os = nullptr;
  int runs = 0;
  int most = 0;  // the runs after which it stops asking again
};

void run_again(gensio_runner* r, void* data) {
  auto& a = *static_cast<Again*>(data);
  if (++a.runs < a.most) a.os->run(r);
}

void time_again(gensio_timer* t, void* data) {
  auto& a = *static_cast<Again*>(data);
  gensio_time now{0, 0};
  if (++a.runs < a.most) a.os->start_timer(t, &now);
}

TEST(GensioLoop, ATurnEndsWhateverGensioQueuesAgain) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  std::string error;
  std::unique_ptr<GensioLoop> loop = GensioLoop::create(epoll, error);
  ASSERT_TRUE(loop) << error;
  gensio_os_funcs* os = loop->os();

  Again runner{os, 0, 1'000'000};
  gensio_runner* r = os->alloc_runner(os, run_again, &runner);
  Again timer{os, 0, 1'000'000};
  gensio_timer* t = os->alloc_timer(os, time_again, &timer);
  gensio_time now{0, 0};
  ASSERT_EQ(os->run(r), 0);
  ASSERT_EQ(os->start_timer(t, &now), 0);

  loop->run_due(sys::monotonic_ns());
  EXPECT_LE(runner.runs, GensioLoop::rounds_per_turn);
  EXPECT_LE(timer.runs, GensioLoop::rounds_per_turn);
  // What is left is due at once: the loop's timer wakes it for the next turn.
  EXPECT_FALSE(loop->idle(sys::monotonic_ns()));
  EXPECT_LE(loop->next_deadline_ns(), sys::monotonic_ns());
  // And on the next turns it goes on.
  loop->run_due(sys::monotonic_ns());
  EXPECT_GT(runner.runs, GensioLoop::rounds_per_turn / 2);

  os->stop_timer(t);
  os->free_timer(t);
  os->free_runner(r);
  loop.reset();
  ::close(epoll);
}

}  // namespace
}  // namespace zvx::zvxd
