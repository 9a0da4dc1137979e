// What the end-to-end tests expect of the menu's screens, checked on a PtySession: the start-up
// screen cell by cell, a screen blanked in one background, and the one-line report of an
// unhandled error. Each check returns a description of what differs (empty when all is as
// expected), so that a failing test says where the screen went wrong.
#pragma once

#include <string>

#include "support/pty_session.hpp"

namespace vexa::e2e {

// The start-up screen as the menu draws it: white on light grey, the credit line on row 2 and the
// notice on row 23 in white on red, dashes on rows 4 and 23, the six cyan bars and the green Q
// bar. Rows beyond the window are not looked at; columns beyond 80 must show the terminal's own
// background. `start_screen_shown` also wants the cursor hidden, as it is while the menu waits.
std::string start_screen_mismatches(const PtySession& session);
bool start_screen_shown(const PtySession& session);

// Every cell of the window blank, with background `background`.
std::string blank_screen_mismatches(const PtySession& session, int background);

// The report "Error N  at pgm-ctr: L " from column 1 of `row` in light grey on black: its length
// when it is there, 0 when not.
int report_length(const PtySession& session, int row, int error_number);

// Starts the session's program and waits for the start-up screen; false when it did not come.
bool start_menu(PtySession& session);

}  // namespace vexa::e2e
