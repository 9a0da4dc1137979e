// Handing the terminal to a child program and taking it back. The Linux terminal implements it;
// the command runner calls it around every child.
#pragma once

#include "console/display.hpp"

namespace vexa {

class TerminalHandover {
 public:
  virtual ~TerminalHandover() = default;
  // Before the child: the terminal back in the modes it had at start, the cursor shown (with the
  // look it had at start) at `cursor`, the keyboard no longer read, SIGINT and SIGQUIT ignored.
  virtual void hand_over(const CursorState& cursor) = 0;
  // After the child: raw mode again, the cursor hidden, the signals back, and the display's
  // picture of the terminal invalidated so that the next update repaints in full.
  virtual void take_back() = 0;
};

}  // namespace vexa
