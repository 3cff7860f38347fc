#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

namespace zvx {

namespace {

// The handler reaches nothing but these: set by the stop signals, the pipe wakes a poll().
volatile std::sig_atomic_t stop_signalled = 0;
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  stop_signalled = 1;
  if (stop_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &b, 1);
  }
}

}  // namespace

StopSignals::StopSignals() {
  if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_pipe[0] = stop_pipe[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a stop interrupts what waits
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  ::sigaction(SIGHUP, &sa, &old_hup_);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &old_pipe_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGHUP, &old_hup_, nullptr);
  ::sigaction(SIGPIPE, &old_pipe_, nullptr);
}

const volatile std::sig_atomic_t* StopSignals::flag() const { return &stop_signalled; }

int StopSignals::fd() const { return stop_pipe[0]; }

}  // namespace zvx
