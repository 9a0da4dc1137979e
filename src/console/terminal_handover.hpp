// Handing the terminal to a child program and taking it back. The Linux terminal implements it;
// the command runner calls it around every child, and the program launcher tells it about the
// child's process group while the child runs.
#pragma once

#include "console/display.hpp"

namespace vexa {

class TerminalHandover {
 public:
  virtual ~TerminalHandover() = default;
  // Before the child: the terminal back in the modes it had at start, the cursor shown (with the
  // look it had at start) at `cursor`, the keyboard no longer read.
  virtual void hand_over(const CursorState& cursor) = 0;
  // After the child: the terminal's foreground group, raw mode and character sets as the menu
  // wants them, the cursor hidden, and the display's picture of the terminal invalidated so that
  // the next update repaints in full.
  virtual void take_back() = 0;
};

// What the program launcher tells the terminal about a child that runs in a process group of its
// own, made the terminal's foreground group for the run. A child is named by its process id (a
// pid_t on Linux, which is an int).
class ChildGroupWatch {
 public:
  virtual ~ChildGroupWatch() = default;
  // The terminal whose foreground group the child gets; -1 for none.
  virtual int terminal_fd() const = 0;
  // From the child's start (its pid, which is also its group) to its end (0): a signal that ends
  // the program meanwhile is passed on to that group, which is waited for a bounded time.
  virtual void child_running(int child) = 0;
  // The child's group has stopped (Ctrl+Z in the child): the terminal is taken back in its start
  // modes and the program's own group stops the way the terminal would stop it. Returns once the
  // program is continued (at once where nothing could continue it), with the terminal the child
  // group's again and that group continued.
  virtual void child_stopped(int child) = 0;
};

}  // namespace vexa
