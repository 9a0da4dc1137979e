// How the scanner ends on SIGINT (Ctrl+C), SIGTERM and SIGHUP: at once, whatever the workers are
// doing. The handler sets the stop flags and wakes this component's thread through a pipe. The
// thread runs the ending that the check has set (the summary of what was done, marked
// interrupted, with the files in flight named), removes the scratch folder, gives the terminal
// its modes back, and ends the process by the signal's default action. A further signal while
// the ending waits for a key ends the process at once, by that signal.
//
// The thread is started by start(), not at construction: libclamav reads its text signature
// files a character at a time, and once a process has a second thread glibc locks the stream on
// every character, which doubles the load. So a check on libclamav keeps to one thread until
// its engine is loaded, and calls start() before it waits for anything, or from the load's own
// callbacks when a signal has come: a signal before start() is acted on when it is called.
//
// There is no exit() and no destructor on this way out: libclamav's engine is never freed while
// a worker still scans with it, and a worker's call into libclamav is abandoned with the
// process, which is safe because a scan only reads. A move into the quarantine or a deletion
// that has started is finished and reported by the check's ending before its summary (a copy
// across file systems is waited for too, since its original is removed at its end), and none
// starts after it.
#pragma once

#include <termios.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "scanner/scratch_folder.hpp"

namespace vexatron {

class SignalEnding {
 public:
  // Installs the handlers. Both flags are set on any of the signals, by the handler itself.
  SignalEnding(std::atomic<bool>& interrupted, std::atomic<bool>& stopping);
  SignalEnding(const SignalEnding&) = delete;
  SignalEnding& operator=(const SignalEnding&) = delete;
  // The program returns normally only when no signal came: the thread is left blocked.
  ~SignalEnding() = default;

  // What to do on a signal before the end; it runs on this component's thread with the signal's
  // number. Null: nothing but the end itself.
  void set_ending(std::function<void(int)> ending);
  // Starts the thread, once; later calls return at once. When a signal has already come, no
  // call returns but the ending's own: the thread ends the process. (Should it have no thread,
  // the calling thread ends the process itself.)
  void start();
  // Waits until `fd` has something to read (or its end, or an error): the wait for a key or an
  // answer, on standard input and the signals' pipe together. It never returns once a signal
  // has come: within the ending (its wait for a key) a further signal ends the process at once,
  // by that signal; on any other thread the ending does, and a key is left to its wait.
  void wait_for_input(int fd);
  // Runs `work` so that no ending runs meanwhile, then drops the ending: the normal end of a
  // check, whose summary must not be written twice. After a signal it does not return: the
  // signal's ending reports the check and ends the process.
  void finish(const std::function<void()>& work);
  // The folder to remove on the way out.
  void set_scratch(ScratchFolder* scratch);
  // The terminal modes to put back on the way out (the wait for a key changes them).
  void set_terminal_modes(int fd, std::optional<termios> modes);

 private:
  // Reads the signal's number from the pipe and ends the process with the ending.
  void watch();
  bool on_ending_thread() const;
  // The way out after the ending: the scratch folder removed, the terminal's modes given back,
  // the signal's default action. With `mutex_` held.
  [[noreturn]] void end_by(int number);

  std::atomic<bool>& interrupted_;
  std::atomic<bool>& stopping_;
  std::mutex mutex_;  // held by the ending from its start to the process's end
  std::function<void(int)> ending_;
  ScratchFolder* scratch_ = nullptr;
  std::mutex modes_mutex_;  // apart, since the ending itself may wait for a key
  int terminal_fd_ = -1;
  std::optional<termios> terminal_modes_;
  int wake_read_ = -1;
  std::once_flag started_;
  std::atomic<bool> watching_{false};             // the thread has been started
  std::atomic<std::thread::id> ending_thread_{};  // the thread that runs the ending
};

}  // namespace vexatron
