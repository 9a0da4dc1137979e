// The daemon's replies, parsed strictly: one table of records, the request they answer and
// what they must mean.
#include <gtest/gtest.h>

#include "scanner/clamd/reply.hpp"

namespace vexatron {
namespace {

using K = ClamdReply::Kind;
using R = ClamdRequest;

// Each row is parsed with its request and session number, and both kind and text must match. For a
// refused record the text is the whole record, number included; for an accepted one it is only the
// part that matters, so "7: fd[12]: OK" with number 7 gives clean and an empty text.
TEST(ClamdReply, AcceptsOnlyTheDocumentedForms) {
  struct Case {
    std::string_view record;
    R request;
    // 0 stands for a command sent outside a session, whose reply carries no number. With any other
    // value the record must begin with that number: "PONG" for 3 is refused, and so is "2: PONG"
    // for 1.
    unsigned id;
    K kind;
    // A signature name, an error without its " ERROR" ending and full stop, or a version line;
    // empty for pong, clean and over_limit.
    std::string text;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"PONG", R::ping, 0, K::pong, ""},
      {"1: PONG", R::ping, 1, K::pong, ""},
      {"2: PONG", R::ping, 1, K::unexpected, "2: PONG"},  // another request's answer
      {"PONG", R::ping, 3, K::unexpected, "PONG"},        // session number missing
      {"PONG ", R::ping, 0, K::unexpected, "PONG "},
      {"ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026", R::version, 0, K::version,
       "ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026"},
      {"4: ClamAV 1.4.6", R::version, 4, K::version, "ClamAV 1.4.6"},
      {"ClamAV", R::version, 0, K::unexpected, "ClamAV"},
      {"7: fd[12]: OK", R::fildes, 7, K::clean, ""},
      {"fd[12]: Win.Test.EICAR_HDB-1 FOUND", R::fildes, 0, K::found, "Win.Test.EICAR_HDB-1"},
      {"fd[12]: Can't open file or directory ERROR", R::fildes, 0, K::file_error,
       "Can't open file or directory"},
      {"No file descriptor received. ERROR", R::fildes, 0, K::file_error,
       "No file descriptor received"},
      {"1: Command invalid inside IDSESSION. ERROR", R::fildes, 1, K::file_error,
       "Command invalid inside IDSESSION"},
      {"fd[x]: OK", R::fildes, 0, K::unexpected, "fd[x]: OK"},
      {"fd[]: OK", R::fildes, 0, K::unexpected, "fd[]: OK"},
      {"stream: OK", R::fildes, 0, K::unexpected, "stream: OK"},  // answer to another command
      {"fd[3]:  FOUND", R::fildes, 0, K::unexpected, "fd[3]:  FOUND"},
      {"fd[3]: Two Words FOUND", R::fildes, 0, K::unexpected, "fd[3]: Two Words FOUND"},
      {"fd[3]: ok", R::fildes, 0, K::unexpected, "fd[3]: ok"},
      {"fd[3]: ERROR", R::fildes, 0, K::unexpected, "fd[3]: ERROR"},
      {"stream: OK", R::instream, 0, K::clean, ""},
      {"9: stream: Vexa.Marker.UNOFFICIAL FOUND", R::instream, 9, K::found,
       "Vexa.Marker.UNOFFICIAL"},
      {"INSTREAM size limit exceeded. ERROR", R::instream, 0, K::over_limit, ""},
      {"5: INSTREAM size limit exceeded. ERROR", R::instream, 5, K::over_limit, ""},
      {"UNKNOWN COMMAND", R::instream, 0, K::unexpected, "UNKNOWN COMMAND"},
      {"COMMAND READ TIMED OUT", R::fildes, 0, K::unexpected, "COMMAND READ TIMED OUT"},
      {"", R::fildes, 0, K::unexpected, ""},
      // The daemon's own bytes: whoever shows them escapes them.
      {"fd[3]: Bad\x01name FOUND", R::fildes, 0, K::unexpected, "fd[3]: Bad\x01name FOUND"},
      {"fd[3]: \x1b[2J ERROR", R::fildes, 0, K::unexpected, "fd[3]: \x1b[2J ERROR"},
  };
  for (const auto& c : cases) {
    // Names the record in a failure, since all rows share the two checks below.
    SCOPED_TRACE(std::string(c.record));
    const auto reply = parse_clamd_reply(c.record, c.request, c.id);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.text, c.text);
  }
}

// The excerpt limits length only: a backslash, a newline and a byte that is not valid UTF-8 come
// back unchanged. Of 300 characters the first 120 stay and "..." follows, 123 in all.
TEST(ClamdReply, CutsWhatItShowsButLeavesTheEscapingToWhoShowsIt) {
  EXPECT_EQ(reply_excerpt("a\\b\n\xff"), "a\\b\n\xff");
  const std::string long_reply(300, 'x');
  EXPECT_EQ(reply_excerpt(long_reply), std::string(120, 'x') + "...");
}

TEST(ClamdReply, VersionLineSplitsIntoProgramAndDatabase) {
  const auto full = parse_clamd_version("ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->program, "1.4.6");
  EXPECT_EQ(full->database, "27480");
  // The date is compared field by field in local time, so the expected values hold in whatever
  // time zone the test runs. The time of day is checked as one number: 08:25:02 is 30302 seconds.
  tm parts{};
  ASSERT_NE(::localtime_r(&full->built, &parts), nullptr);
  EXPECT_EQ(parts.tm_year + 1900, 2026);
  EXPECT_EQ(parts.tm_mon + 1, 12);
  EXPECT_EQ(parts.tm_mday, 21);
  EXPECT_EQ(parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec, 8 * 3600 + 25 * 60 + 2);
  EXPECT_EQ(parse_clamd_version("ClamAV 1.4.6/27480/not a date")->built, 0)
      << "a date it cannot read is no date, not a wrong one";
  // A missing date gives 0 as well, so 0 has to be read as "not known" and not as 1970.
  EXPECT_EQ(parse_clamd_version("ClamAV 1.4.6/27480")->built, 0);
  const auto bare = parse_clamd_version("ClamAV 1.4.6");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->program, "1.4.6");
  EXPECT_EQ(bare->database, "");
  // An unreadable date costs only the date, but a database part that is no number, another program
  // name or an empty version rejects the whole line.
  EXPECT_FALSE(parse_clamd_version("ClamAV 1.4.6/x/y"));
  EXPECT_FALSE(parse_clamd_version("clamd 1.4.6"));
  EXPECT_FALSE(parse_clamd_version("ClamAV "));
}

}  // namespace
}  // namespace vexatron
