// The progress line on a terminal whose window is resized while a file is being checked: a
// stand-in daemon holds the scanner on one file with a long path, so that the line is redrawn
// ten times a second, full width, for as long as the test needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "clamd/fake_peer.hpp"
#include "support/pty_session.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using test::FakePeer;
using test::PeerConnection;
using testing::TempTree;

int rows_with(const vexa::e2e::PtySession& s, const std::string& text) {
  int n = 0;
  for (int row = 1; row <= s.rows(); ++row)
    if (s.row_text(row).find(text) != std::string::npos) ++n;
  return n;
}

// The width of the widest row that holds `text`, trailing blanks left out.
std::size_t widest_row_with(const vexa::e2e::PtySession& s, const std::string& text) {
  std::size_t widest = 0;
  for (int row = 1; row <= s.rows(); ++row) {
    const std::string shown = s.row_text(row);
    if (shown.find(text) != std::string::npos)
      widest = std::max(widest, shown.find_last_not_of(' ') + 1);
  }
  return widest;
}

TEST(ProgressLine, FollowsTheWindowFrom80To50ColumnsAndBack) {
  TempTree tree;
  tree.write("t/" + std::string(70, 'd') + "/" + std::string(70, 'f') + ".com", "MZ nothing");
  FakePeer stuck(FakePeer::Transport::local, [](PeerConnection& c) {
    unsigned id = 0;
    while (auto command = c.command()) {
      if (*command == "zIDSESSION") continue;
      ++id;
      if (*command == "zPING") c.reply(std::to_string(id) + ": PONG");
      if (*command == "zVERSION") c.reply(std::to_string(id) + ": ClamAV 1.4.6");
      if (*command == "zFILDES" || *command == "zINSTREAM") {
        if (*command == "zFILDES") ::close(c.receive_descriptor());
        c.hold();
        return;
      }
    }
  });
  vexa::e2e::SessionOptions o;
  o.program = VEXATRON_BINARY;
  o.rows = 25;
  o.columns = 80;
  o.arguments = {"--clamd",   stuck.address().text(), "--clamd-timeout", "120", "--english",
                 "--no-wait", tree.path("t")};
  o.environment_changes = {{"HOME", tree.path("home")}, {"XDG_CONFIG_HOME", tree.path("config")}};
  vexa::e2e::PtySession session(o);
  session.start();
  const std::string head = "0 files 0 B ";
  ASSERT_TRUE(session.wait_until([&] { return rows_with(session, head) == 1; })) << session.dump();
  EXPECT_EQ(widest_row_with(session, head), 79u) << session.dump();

  for (const int columns : {50, 80}) {
    SCOPED_TRACE(columns);
    session.resize(25, columns);
    // Ten redraws or so: each must replace the one before, in one row no wider than the window.
    session.pump_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(rows_with(session, head), 1) << session.dump();
    EXPECT_EQ(widest_row_with(session, head), static_cast<std::size_t>(columns - 1))
        << session.dump();
  }
  session.send("\x03");
  EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::killed_by(SIGINT)) << session.dump();
}

}  // namespace
}  // namespace vexatron
