// Naming daemons on the command line and finding the local one: tables of texts and fixture
// file systems.
#include <gtest/gtest.h>

#include <map>

#include "scanner/clamd/address.hpp"

namespace vexatron {
namespace {

// Exercises the address parser, the comma-list parser, the configuration reader and the local
// discovery on literal texts. Discovery reaches files and sockets through two callbacks that the
// last test fills from its table, so no real file system or running daemon is involved. The
// table-driven tests put the current row in a trace, so a failure names the row it came from.
TEST(ClamdAddress, ParsesSocketPathsAndHostPorts) {
  struct Case {
    std::string_view text;
    bool ok;
    ClamdAddress::Kind kind;
    std::string where;  // path or host
    std::uint16_t port;
    std::string shown;
  };
  using K = ClamdAddress::Kind;
  // A slash is what makes a bare name a path: "./clamd.sock" parses but "clamd.sock" does not.
  // Ports run from 1 to 65535 in digits alone, so 0, 65536, "+33" and "33x" are refused. In
  // refused rows the fields after the flag are fillers that are not compared.
  const Case cases[] = {
      {"/run/clamav/clamd.ctl", true, K::local, "/run/clamav/clamd.ctl", 0,
       "/run/clamav/clamd.ctl"},
      {"./clamd.sock", true, K::local, "./clamd.sock", 0, "./clamd.sock"},
      {"127.0.0.1:3310", true, K::tcp, "127.0.0.1", 3310, "127.0.0.1:3310"},
      {"scanner-2.lan:3310", true, K::tcp, "scanner-2.lan", 3310, "scanner-2.lan:3310"},
      {"[::1]:3310", true, K::tcp, "::1", 3310, "[::1]:3310"},
      {"localhost:65535", true, K::tcp, "localhost", 65535, "localhost:65535"},
      {"", false, K::local, "", 0, ""},
      {"clamd.sock", false, K::local, "", 0, ""},  // neither a path nor HOST:PORT
      {"localhost", false, K::local, "", 0, ""},
      {"localhost:", false, K::local, "", 0, ""},
      {":3310", false, K::local, "", 0, ""},
      {"host:0", false, K::local, "", 0, ""},
      {"host:65536", false, K::local, "", 0, ""},
      {"host:33x", false, K::local, "", 0, ""},
      {"host:+33", false, K::local, "", 0, ""},
      {"::1:3310", false, K::local, "", 0, ""},  // IPv6 needs its brackets
      {"[::1]3310", false, K::local, "", 0, ""},
      {"[::1:3310", false, K::local, "", 0, ""},
      {"ho st:3310", false, K::local, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto a = parse_clamd_address(c.text);
    // This must be an ASSERT, since the lines below dereference the result; a mismatch ends the
    // whole test, leaving later rows unrun.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->kind, c.kind);
    // The host is kept without brackets: "[::1]:3310" gives the host "::1", and text() puts the
    // brackets back.
    EXPECT_EQ(c.kind == K::local ? a->path : a->host, c.where);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->text(), c.shown);
  }
}

// The message for a list that is refused; a list that parses gives none.
std::string list_error(std::string_view text) {
  const auto parsed = parse_clamd_list(text);
  const auto* error = std::get_if<std::string>(&parsed);
  // The marker text lets a wrongly accepted list fail as a readable string mismatch instead of a
  // null dereference.
  return error != nullptr ? *error : "(no error)";
}

TEST(ClamdAddress, ListsSplitAtCommasAndNameTheBadEntry) {
  const auto parsed = parse_clamd_list("/run/clamav/clamd.ctl, 10.0.0.2:3310,[::1]:3311");
  const auto* list = std::get_if<std::vector<ClamdAddress>>(&parsed);
  // The streamed std::get runs only when the assertion fails, when the variant holds the message;
  // on success it would throw.
  ASSERT_NE(list, nullptr) << std::get<std::string>(parsed);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].path, "/run/clamav/clamd.ctl");
  // The blank after the first comma in the input is not part of the entry.
  EXPECT_EQ((*list)[1].text(), "10.0.0.2:3310");
  EXPECT_EQ((*list)[2].text(), "[::1]:3311");

  // One bad entry refuses the whole list, even though "/a.sock" is good.
  EXPECT_EQ(list_error("/a.sock,clamd"), "not a socket path or HOST:PORT: clamd");
  EXPECT_EQ(list_error("/a.sock,,/b.sock"), "empty entry in the clamd list");
  // Empty text counts as one empty entry, not as an empty list.
  EXPECT_EQ(list_error(""), "empty entry in the clamd list");
}

// clamd listens on the first LocalSocket line and passes over the others.
TEST(ClamdAddress, ConfigurationGivesTheFirstLocalSocketLine) {
  EXPECT_EQ(clamd_conf_local_socket("# LocalSocket /commented\n"
                                    "LocalSocket /var/run/clamav/clamd.ctl\n"
                                    "FixStaleSocket true\n"),
            "/var/run/clamav/clamd.ctl");
  // Blanks around the keyword and the value are dropped, and a tab separates them as well as a
  // space.
  EXPECT_EQ(clamd_conf_local_socket("  LocalSocket\t/a  \nLocalSocket /b\n"), "/a");
  EXPECT_EQ(clamd_conf_local_socket("LocalSocket \"/run/a b.sock\"\n"), "/run/a b.sock");
  // The keyword must match as a whole word; a longer option that begins with it does not count.
  EXPECT_EQ(clamd_conf_local_socket("LocalSocketMode 666\nLocalSocketGroup clamav\n"),
            std::nullopt);
  EXPECT_EQ(clamd_conf_local_socket("LocalSocket\n"), std::nullopt);
  EXPECT_EQ(clamd_conf_local_socket(""), std::nullopt);
}

// A configured socket is final: if it is absent, discovery gives nothing even though Debian's
// usual socket exists. That default is tried only when no configuration names a socket.
TEST(ClamdAddress, DiscoveryTakesTheConfiguredSocketOnlyWhenOneIsThere) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> sockets;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Debian configuration",
       {{"/etc/clamav/clamd.conf", "LocalSocket /var/run/clamav/clamd.ctl\n"}},
       {"/var/run/clamav/clamd.ctl"},
       "/var/run/clamav/clamd.ctl"},
      {"configured socket absent",
       {{"/etc/clamav/clamd.conf", "LocalSocket /x/clamd.ctl\n"}},
       {"/run/clamav/clamd.ctl"},
       std::nullopt},
      {"no configuration: Debian's socket", {}, {"/run/clamav/clamd.ctl"}, "/run/clamav/clamd.ctl"},
      {"configuration without LocalSocket",
       {{"/etc/clamav/clamd.conf", "TCPSocket 3310\n"}},
       {"/run/clamav/clamd.ctl"},
       "/run/clamav/clamd.ctl"},
      {"second configuration file",
       {{"/etc/clamd.d/scan.conf", "LocalSocket /run/clamd.scan/clamd.sock\n"}},
       {"/run/clamd.scan/clamd.sock"},
       "/run/clamd.scan/clamd.sock"},
      {"nothing anywhere", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClamdDiscoveryFs fs;
    fs.read_file = [&](const std::string& path) -> std::optional<std::string> {
      const auto it = c.files.find(path);
      // A missing file gives nullopt, which keeps it distinct from a file that exists but is
      // empty.
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    fs.is_socket = [&](const std::string& path) {
      return std::find(c.sockets.begin(), c.sockets.end(), path) != c.sockets.end();
    };
    const auto found = discover_local_clamd(fs);
    // Once both sides agree on having a value, a found address guarantees that the expected path
    // can be dereferenced below.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->kind, ClamdAddress::Kind::local);
      EXPECT_EQ(found->path, *c.expected);
    }
  }
}

}  // namespace
}  // namespace vexatron
