// TerminalKeySource: poll() on the terminal and the wake-up pipe, the decoder, and the signal
// flags acted on from the shell's thread.
#include "linux/terminal_key_source.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "base/error_number.hpp"

namespace vexa {

TerminalKeySource::TerminalKeySource(LinuxTerminal& terminal, TerminalDisplay& display)
    : terminal_(terminal), display_(display), decoder_(display.charset()) {}

std::chrono::nanoseconds running_time(long long start_ns, long long end_ns,
                                      const LinuxTerminal::StopTimes& before,
                                      const LinuxTerminal::StopTimes& after) {
  long long ran = end_ns - start_ns;
  if (after.untimed_resumes != before.untimed_resumes) {
    ran = end_ns - std::max(after.last_resume_ns, start_ns);
  } else {
    ran -= after.timed_stop_ns - before.timed_stop_ns;
  }
  return std::chrono::nanoseconds(std::max(ran, 0LL));
}

std::chrono::microseconds TerminalKeySource::fetch(std::chrono::microseconds max_wait,
                                                   std::deque<Key>& out) {
  using Clock = KeyDecoder::Clock;
  const auto since_epoch_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  };
  const LinuxTerminal::StopTimes before = LinuxTerminal::stop_times();
  const long long start_ns = since_epoch_ns();
  wait_for_keys(max_wait, out);
  const long long end_ns = since_epoch_ns();
  return std::chrono::duration_cast<std::chrono::microseconds>(
      running_time(start_ns, end_ns, before, LinuxTerminal::stop_times()));
}

void TerminalKeySource::wait_for_keys(std::chrono::microseconds max_wait, std::deque<Key>& out) {
  using Clock = KeyDecoder::Clock;
  const std::size_t keys_before = out.size();
  const Clock::time_point give_up = Clock::now() + std::max(max_wait, std::chrono::microseconds{0});
  // Keys typed while the terminal was asked about its cursor at start come first.
  if (const std::string early = terminal_.take_early_input(); !early.empty()) {
    const std::size_t first = out.size();
    decoder_.feed(early, Clock::now(), out);
    drop_blind_keys(out, first);
  }
  act_on_signals(out);
  for (;;) {
    Clock::time_point now = Clock::now();
    auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(give_up - now);
    if (const auto deadline = decoder_.settle_deadline()) {
      timeout = std::min(timeout, std::chrono::ceil<std::chrono::microseconds>(*deadline - now));
    }
    timeout = std::max(timeout, std::chrono::microseconds{0});
    const bool arrived = wait_and_read(timeout, out);
    now = Clock::now();
    if (const auto deadline = decoder_.settle_deadline(); deadline && *deadline <= now) {
      const std::size_t first = out.size();
      decoder_.settle(now, out);
      drop_blind_keys(out, first);
    }
    act_on_signals(out);
    // A wait ends with the first byte or signal; a lone Esc that is still settling keeps the
    // wait going only until its deadline passes.
    if (arrived || out.size() > keys_before || now >= give_up) return;
  }
}

bool TerminalKeySource::wait_and_read(std::chrono::microseconds timeout, std::deque<Key>& out) {
  std::array<pollfd, 2> watched{pollfd{.fd = terminal_.input_fd(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = terminal_.wake_fd(), .events = POLLIN, .revents = 0}};
  const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
  timespec wait{.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000),
                .tv_nsec = static_cast<long>(timeout.count() % 1'000'000 * 1000)};
  const int ready = ::ppoll(watched.data(), count, &wait, nullptr);
  if (ready < 0) {
    // A signal interrupted the wait; its handler's wake-up byte is taken now, so that it does
    // not cut the next wait short as well.
    if (errno != EINTR) return false;
    terminal_.drain_wake();
    return true;
  }
  if (ready == 0) return false;
  bool arrived = false;
  if (count == 2 && (watched[1].revents & POLLIN) != 0) {
    terminal_.drain_wake();
    arrived = true;
  }
  const short input = watched[0].revents;
  if ((input & POLLIN) != 0) {
    read_terminal(out);
    arrived = true;
  } else if ((input & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    throw ProgramEndSignal{.at_once = true};
  }
  return arrived;
}

void TerminalKeySource::read_terminal(std::deque<Key>& out) {
  // One read per readable report, then a poll that does not wait, until the terminal is empty:
  // a read on a terminal with VMIN=1 would otherwise block once the keys have been taken.
  for (;;) {
    const ssize_t got = ::read(terminal_.input_fd(), bytes_.data(), bytes_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) throw ProgramEndSignal{.at_once = true};
    const std::size_t first = out.size();
    decoder_.feed(std::string_view(bytes_.data(), static_cast<std::size_t>(got)),
                  KeyDecoder::Clock::now(), out);
    drop_blind_keys(out, first);
    pollfd more{.fd = terminal_.input_fd(), .events = POLLIN, .revents = 0};
    if (::poll(&more, 1, 0) <= 0 || (more.revents & POLLIN) == 0) return;
  }
}

void TerminalKeySource::read_waiting(std::deque<Key>& out) {
  pollfd waiting{.fd = terminal_.input_fd(), .events = POLLIN, .revents = 0};
  // A hang-up is left to the next wait, which ends the program.
  if (::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0) read_terminal(out);
}

void TerminalKeySource::drop_blind_keys(std::deque<Key>& out, std::size_t first) {
  if (out.size() <= first || !display_.shows_notice()) return;
  // A Ctrl+C among the same bytes counts: it is taken now and handed on by take_break.
  if (!break_came_) {
    const bool signalled = terminal_.take_break();
    const bool typed = decoder_.take_break();
    held_break_ = signalled || typed;
    break_came_ = held_break_;
  }
  if (!break_came_) out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

void TerminalKeySource::act_on_signals(std::deque<Key>& out) {
  // Ctrl+Z read as a key does what the terminal's own would have; the resume asks for a redraw.
  if (decoder_.take_suspend()) terminal_.suspend();
  const bool resized = terminal_.take_resize();
  const bool redraw = terminal_.take_redraw();
  // Keys the terminal holds from before the window grew back were typed at the notice: they are
  // read under the size they were typed at, and so dropped, never replayed on the menu.
  if (resized || redraw) read_waiting(out);
  if (resized) {
    const TerminalSize size = terminal_.size();
    display_.set_size(size.rows, size.columns);
    display_.repaint();
  }
  if (redraw) {
    // A window resized while the program was stopped sent its SIGWINCH to the shell that had
    // the terminal then, so the size is read again here.
    const TerminalSize size = terminal_.size();
    display_.set_size(size.rows, size.columns);
    display_.invalidate();
    display_.repaint();
  }
}

bool TerminalKeySource::take_break() {
  const bool signalled = terminal_.take_break();
  const bool typed = decoder_.take_break();
  const bool came = held_break_ || signalled || typed;
  held_break_ = false;
  break_came_ = break_came_ || came;
  return came;
}

}  // namespace vexa
