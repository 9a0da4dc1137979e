// The terminfo loader: fills a TerminalCapabilities from the terminfo database through libtinfo
// (setupterm, tigetstr, tigetnum, tigetflag, tparm; never the curses screen layer). Read once at
// start, before anything is drawn. The Linux side of the capability table: the renderer only ever
// sees the table.
#pragma once

#include <string>

#include "terminal/terminal_capabilities.hpp"

namespace vexa {

struct TerminfoResult {
  enum class Kind {
    loaded,         // the table is the terminal's own
    unknown,        // no entry for this TERM here (or TERM unset): the xterm table instead
    unaddressable,  // the entry cannot move the cursor (dumb, hard-copy): the program cannot run
  };
  Kind kind = Kind::unknown;
  TerminalCapabilities capabilities = xterm_capabilities();
  // The TERM value looked up, for the messages.
  std::string term;
};

// How the parameterised sequences are expanded: the plain ones here and the rest by tparm, or
// every one by tparm (what the quick table must always equal).
enum class TerminfoExpansion { quick, by_tparm };

// Looks up `term` (nullptr or empty: none) for the terminal on `fd`.
TerminfoResult load_terminfo(const char* term, int fd,
                             TerminfoExpansion expansion = TerminfoExpansion::quick);

}  // namespace vexa
