/*
 * Collects monitored characters and line events into size-limited pages, and switches to counting
 * once the byte budget is spent. Every addition is priced and tested before it is stored, so held_
 * already covers open runs when they move to pages. take() empties everything and so ends a period
 * of loss.
 */
#include "driver/zvxd/daemon/monitor_feed.h"

#include <algorithm>

namespace zvx::zvxd {

using wire::MonitorEntry;

// With feed_bytes at 65536, held_ 60000 and unsent 5535, one more byte fits; with unsent 5536 it
// does not.
bool MonitorFeed::fits(std::size_t bytes, std::size_t unsent) {
  // Once something was lost, everything is until the feed is taken: what the monitor is
  // shown stays in order, with the gap where it was.
  return losses_.empty() && held_ + unsent + bytes <= feed_bytes;
}

void MonitorFeed::lose(std::uint16_t port, std::uint64_t at_ns, bool is_character) {
  auto it = std::find_if(losses_.begin(), losses_.end(),
                         [port](const Loss& l) { return l.port == port; });
  if (it == losses_.end()) {
    losses_.push_back(Loss{port, at_ns, at_ns, 0, 0});
    it = losses_.end() - 1;
  }
  // Min and max keep the span right even if a later call brings an earlier time.
  it->first_ns = std::min(it->first_ns, at_ns);
  it->last_ns = std::max(it->last_ns, at_ns);
  if (is_character) {
    ++it->characters;
  } else if (it->events < UINT32_MAX) {
    ++it->events;
  }
}

void MonitorFeed::character(std::uint16_t port, MonitorEntry::What what, std::uint8_t c,
                            std::uint64_t at_ns, std::size_t unsent) {
  auto run = std::find_if(open_.begin(), open_.end(), [&](const MonitorEntry& e) {
    return e.port == port && e.what == what;
  });
  // The first character of a run also pays for the entry's head; later ones cost one byte each.
  const std::size_t cost = run == open_.end() ? wire::monitor_entry_head + 1 : 1;
  if (!fits(cost, unsent)) {
    lose(port, at_ns, true);
    return;
  }
  held_ += cost;
  if (run == open_.end()) {
    MonitorEntry e;
    e.what = what;
    e.port = port;
    e.first_ns = e.last_ns = at_ns;
    e.bytes.reserve(64);
    open_.push_back(std::move(e));
    run = open_.end() - 1;
  }
  run->bytes.push_back(c);
  run->last_ns = std::max(run->last_ns, at_ns);
  // One full run closes them all, which keeps entries ordered by first character across pages.
  if (run->bytes.size() >= wire::max_run) close_runs();
}

void MonitorFeed::event(std::uint16_t port, MonitorEntry::What what, std::uint8_t value,
                        std::uint64_t at_ns, std::size_t unsent) {
  MonitorEntry e;
  e.what = what;
  e.port = port;
  e.first_ns = e.last_ns = at_ns;
  if (what == MonitorEntry::lines_out || what == MonitorEntry::lines_in ||
      what == MonitorEntry::errors) {
    e.bytes.push_back(value);
  }
  const std::size_t cost = wire::entry_size(e);
  if (!fits(cost, unsent)) {
    lose(port, at_ns, false);
    return;
  }
  // Only an event that is kept closes the runs; a lost one has returned above.
  close_runs();
  held_ += cost;
  put(e);
}

void MonitorFeed::close_runs() {
  std::stable_sort(open_.begin(), open_.end(), [](const MonitorEntry& a, const MonitorEntry& b) {
    return a.first_ns < b.first_ns;
  });
  for (const MonitorEntry& e : open_) put(e);
  open_.clear();
}

void MonitorFeed::put(const MonitorEntry& entry) {
  // An entry is never split: one that would overflow the page starts the next.
  if (pages_.empty() || pages_.back().size() + wire::entry_size(entry) > wire::max_monitored_body) {
    pages_.emplace_back();
  }
  wire::put_entry(pages_.back(), entry);
}

std::vector<std::vector<std::uint8_t>> MonitorFeed::take() {
  // Runs are closed before the loss entries are added, since whatever was kept came before the
  // first loss.
  close_runs();
  for (const Loss& l : losses_) {
    MonitorEntry e;
    e.what = MonitorEntry::lost;
    e.port = l.port;
    e.first_ns = l.first_ns;
    e.last_ns = l.last_ns;
    e.lost_characters = l.characters;
    e.lost_events = l.events;
    put(e);
  }
  losses_.clear();
  held_ = 0;
  std::vector<std::vector<std::uint8_t>> pages;
  pages.swap(pages_);
  return pages;
}

}  // namespace zvx::zvxd
