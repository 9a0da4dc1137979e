// The scanner's end on SIGINT, SIGTERM and SIGHUP: the handler, its thread and the ending it runs.
#include "scanner/signal_ending.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "scanner/thread_start.hpp"

namespace vexatron {
namespace {

constexpr std::array<int, 3> ending_signals = {SIGINT, SIGTERM, SIGHUP};

// The only state the handler touches: the flags it sets and where to write the signal's number.
std::atomic<std::atomic<bool>*> interrupted_flag{nullptr};
std::atomic<std::atomic<bool>*> stopping_flag{nullptr};
std::atomic<int> wake_write{-1};

extern "C" void on_ending_signal(int number) {
  const int saved = errno;
  // Set here, not on the thread: before start() a walk and an engine load see them too.
  if (std::atomic<bool>* flag = interrupted_flag.load()) flag->store(true);
  if (std::atomic<bool>* flag = stopping_flag.load()) flag->store(true);
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t n = ::write(wake_write.load(), &byte, 1);
  errno = saved;
}

}  // namespace

SignalEnding::SignalEnding(std::atomic<bool>& interrupted, std::atomic<bool>& stopping)
    : interrupted_(interrupted), stopping_(stopping) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  wake_read_ = ends[0];
  wake_write.store(ends[1]);
  interrupted_flag.store(&interrupted_);
  stopping_flag.store(&stopping_);
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read ends with EINTR
  for (int number : ending_signals) ::sigaction(number, &action, nullptr);
}

void SignalEnding::start() {
  std::call_once(started_, [&] {
    // With no thread the caller goes on alone, and acts on a signal itself below.
    if (start_detached_thread([this] { watch(); })) return;
    watching_.store(true);
  });
  if (!interrupted_.load() || on_ending_thread()) return;
  // The thread reads the signal's byte and ends the process; the caller, which would go on as
  // if nothing had come, waits for that instead, or does it when there is no thread.
  if (!watching_.load()) watch();
  for (;;) ::pause();
}

bool SignalEnding::on_ending_thread() const {
  return ending_thread_.load() == std::this_thread::get_id();
}

void SignalEnding::wait_for_input(int fd) {
  const bool in_ending = on_ending_thread();
  for (;;) {
    // Before each wait: after a signal, a thread other than the ending's goes no further.
    if (!in_ending) start();
    pollfd ready[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int polled = ::poll(ready, 2, -1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return;  // the read that follows says what is wrong
    if (ready[1].revents != 0) {
      // The pipe is the ending's thread's to read: elsewhere the next turn sees the flags.
      if (!in_ending) continue;
      unsigned char number = 0;
      if (::read(wake_read_, &number, 1) == 1) end_by(number);
      continue;
    }
    // A key that comes after a signal is the ending's (its wait for a key), not this wait's.
    if (ready[0].revents != 0 && (in_ending || !interrupted_.load())) return;
  }
}

void SignalEnding::set_ending(std::function<void(int)> ending) {
  std::lock_guard lock(mutex_);
  ending_ = std::move(ending);
}

void SignalEnding::finish(const std::function<void()>& work) {
  std::unique_lock lock(mutex_);
  if (interrupted_.load()) {
    // The handler has set the flags, and the thread has yet to take the lock: the signal's
    // ending, not the normal one, reports this check.
    lock.unlock();
    start();
    for (;;) ::pause();
  }
  work();
  ending_ = nullptr;
}

void SignalEnding::set_scratch(ScratchFolder* scratch) {
  std::lock_guard lock(mutex_);
  scratch_ = scratch;
}

void SignalEnding::set_terminal_modes(int fd, std::optional<termios> modes) {
  std::lock_guard lock(modes_mutex_);
  terminal_fd_ = fd;
  terminal_modes_ = modes;
}

void SignalEnding::watch() {
  ending_thread_.store(std::this_thread::get_id());
  unsigned char number = 0;
  for (;;) {
    const ssize_t n = ::read(wake_read_, &number, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing will wake us
  }
  // The handler has set both flags. Held to the end: a second signal, or the normal end on the main
  // thread, waits here.
  mutex_.lock();
  if (ending_) ending_(number);
  end_by(number);
}

void SignalEnding::end_by(int number) {
  if (scratch_ != nullptr) scratch_->remove();
  {
    std::lock_guard modes(modes_mutex_);
    if (terminal_modes_) ::tcsetattr(terminal_fd_, TCSANOW, &*terminal_modes_);
  }
  ::signal(number, SIG_DFL);
  // Sent to this thread, whose default action ends the whole process.
  ::raise(number);
  ::_exit(128 + number);  // not reached unless the signal is blocked
}

}  // namespace vexatron
