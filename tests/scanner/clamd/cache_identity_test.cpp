// The verdict cache's identity of a check through a local daemon, from facts made here: each
// thing that can change what the daemon says of a file gives another identity (so the next
// check examines every file again), what changes no verdict gives the same one, and a daemon
// that may not yet scan with what its folder holds gives none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "scanner/clamd/cache_identity.hpp"

namespace vexatron {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t second_ns = 1'000'000'000;
constexpr std::int64_t started_ns = 1'000'000 * second_ns;

// Facts that do give an identity, which the cases then alter. conf goes after the fixed settings,
// whose last line ends with a newline, so an added setting starts a line of its own; with nothing
// added this is the baseline.
ClamdCacheFacts vouching_daemon(const std::string& conf = "") {
  ClamdCacheFacts f;
  f.version_reply = "ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026";
  f.scanner_file = "2049 17 4096 1 1";
  f.trust.vouches = true;
  f.trust.config = ClamdConfig::parse(
      "LocalSocket /run/clamav/clamd.ctl\nDatabaseDirectory /var/lib/clamav\n"
      "AlertExceedsMax yes\nAlertEncrypted yes\nMaxFileSize 25M\nSelfCheck 3600\n"
      "LogFile /var/log/clamav/clamd.log\n" +
      conf);
  f.trust.started_ns = started_ns;
  f.database.path = "/var/lib/clamav";
  DatabaseFile daily;
  daily.name = "daily.cld";
  daily.has_header = true;
  daily.version = 27480;
  daily.device = 2049;
  daily.inode = 100;
  daily.size = 50'000'000;
  // Second 992,800, two hours before the start, so the daemon read this file as it started. The
  // folder's own change time below is the same moment.
  daily.modified.tv_sec = started_ns / second_ns - 7200;
  daily.changed = daily.modified;
  f.database.files.push_back(daily);
  f.folder_changed_ns = started_ns - 7200 * second_ns;
  // Ten minutes after the start, well inside the SelfCheck of 3600 s: a change dated after the
  // start counts as possibly not loaded unless a case also moves this time on.
  f.now_ns = started_ns + 600 * second_ns;
  return f;
}

// Turns both outcomes into text that can be compared and printed: the digest itself, or "none: "
// and the reason, so a failing case shows why there was no identity.
std::string digest(const ClamdCacheFacts& f) {
  const auto made = clamd_cache_identity(f);
  if (const auto* why = std::get_if<std::string>(&made)) return "none: " + *why;
  return std::get<ClamdCacheIdentity>(made).digest;
}

TEST(ClamdCacheIdentity, EveryFactThatCanChangeAVerdictGivesAnotherIdentity) {
  const std::string base = digest(vouching_daemon());
  // If the baseline were refused, the comparisons below would be against a reason instead of a
  // digest, so the test stops here.
  ASSERT_EQ(base.find("none"), std::string::npos) << base;
  struct Case {
    const char* name;
    std::function<void(ClamdCacheFacts&)> change;
  };
  const Case cases[] = {
      {"the database version",
       [](ClamdCacheFacts& f) { f.version_reply = "ClamAV 1.4.6/27481/Tue Dec 22 08:25:02 2026"; }},
      {"the engine version",
       [](ClamdCacheFacts& f) { f.version_reply = "ClamAV 1.4.7/27480/Mon Dec 21 08:25:02 2026"; }},
      {"a file of the folder replaced",
       [](ClamdCacheFacts& f) { f.database.files[0].inode = 101; }},
      {"a file of the folder grown", [](ClamdCacheFacts& f) { ++f.database.files[0].size; }},
      {"a file added to the folder",
       [](ClamdCacheFacts& f) {
         // A copy, not a reference, because push_back may move the vector's elements. It keeps the
         // first file's times, from before the start, so the added file changes the identity
         // without making it unavailable.
         DatabaseFile local = f.database.files[0];
         local.name = "local.ndb";
         local.has_header = false;
         local.inode = 200;
         f.database.files.push_back(local);
       }},
      {"a limit", [](ClamdCacheFacts& f) { f = vouching_daemon("MaxScanSize 10M\n"); }},
      {"a limit's value",
       [](ClamdCacheFacts& f) {
         f.trust.config = ClamdConfig::parse(
             "DatabaseDirectory /var/lib/clamav\nAlertExceedsMax yes\nAlertEncrypted yes\n"
             "MaxFileSize 26M\nSelfCheck 3600\nLogFile /var/log/clamav/clamd.log\n");
       }},
      {"an Alert setting",
       [](ClamdCacheFacts& f) { f = vouching_daemon("AlertBrokenExecutables yes\n"); }},
      {"a format", [](ClamdCacheFacts& f) { f = vouching_daemon("ScanOneNote yes\n"); }},
      {"the heuristics",
       [](ClamdCacheFacts& f) { f = vouching_daemon("HeuristicScanPrecedence yes\n"); }},
      {"PUA", [](ClamdCacheFacts& f) { f = vouching_daemon("DetectPUA yes\n"); }},
      {"a PUA category",
       [](ClamdCacheFacts& f) { f = vouching_daemon("DetectPUA yes\nIncludePUA Spy\n"); }},
      {"bytecode", [](ClamdCacheFacts& f) { f = vouching_daemon("BytecodeSecurity Paranoid\n"); }},
      {"phishing", [](ClamdCacheFacts& f) { f = vouching_daemon("PhishingScanURLs no\n"); }},
      {"official signatures only",
       [](ClamdCacheFacts& f) { f = vouching_daemon("OfficialDatabaseOnly yes\n"); }},
      {"structured data",
       [](ClamdCacheFacts& f) { f = vouching_daemon("StructuredDataDetection yes\n"); }},
      {"this program rebuilt", [](ClamdCacheFacts& f) { f.scanner_file = "2049 18 4096 2 2"; }},
  };
  for (const Case& c : cases) {
    // Fresh facts for each case, so that a difference can come from that case's change only.
    ClamdCacheFacts f = vouching_daemon();
    c.change(f);
    const std::string changed = digest(f);
    // A refusal's text differs from the base too, so the inequality alone would also pass for
    // "none: ..."; this line demands a real identity.
    EXPECT_EQ(changed.find("none"), std::string::npos) << c.name << ": " << changed;
    EXPECT_NE(changed, base) << c.name;
  }
}

TEST(ClamdCacheIdentity, WhatChangesNoVerdictKeepsTheIdentity) {
  const std::string base = digest(vouching_daemon());
  const char* confs[] = {"LogVerbose yes\n", "MaxThreads 20\n", "ReadTimeout 300\n",
                         "LocalSocketMode 666\n", "PidFile /run/clamav/clamd.pid\n"};
  for (const char* conf : confs) EXPECT_EQ(digest(vouching_daemon(conf)), base) << conf;
  ClamdCacheFacts later = vouching_daemon();
  // The clock goes from 600 s to 87,000 s after the start. The time serves to judge whether a
  // change has been loaded; in the digest it would make every later check miss the cache.
  later.now_ns += 86'400 * second_ns;
  EXPECT_EQ(digest(later), base) << "the same daemon a day later";
}

TEST(ClamdCacheIdentity, NoIdentityUnlessTheDaemonScansWithWhatItsFolderHolds) {
  struct Case {
    const char* name;
    std::function<void(ClamdCacheFacts&)> change;
    const char* why;
  };
  // A file taken out leaves no entry to compare, so that case moves only the folder's change time:
  // 10 s after the start, with the clock at 600 s, is 590 s ago, less than 3600 s.
  const Case cases[] = {
      {"it does not vouch",
       [](ClamdCacheFacts& f) {
         f.trust.vouches = false;
         f.trust.why_not = "add \"AlertExceedsMax yes\" to /etc/clamav/clamd.conf";
       },
       "add \"AlertExceedsMax yes\""},
      {"no configuration", [](ClamdCacheFacts& f) { f.trust.config.reset(); }, "not known"},
      {"no start", [](ClamdCacheFacts& f) { f.trust.started_ns.reset(); }, "not known"},
      {"no VERSION reply", [](ClamdCacheFacts& f) { f.version_reply.clear(); }, "VERSION"},
      {"no signature file", [](ClamdCacheFacts& f) { f.database.files.clear(); },
       "no signature file in its DatabaseDirectory /var/lib/clamav"},
      {"a file newer than its SelfCheck",
       [](ClamdCacheFacts& f) {
         // Only the change time moves; the modification time stays before the start, so the change
         // time has to count by itself. At 3000 s the change is 2900 s old, less than the 3600 s
         // within which clamd looks again.
         f.database.files[0].changed.tv_sec = started_ns / second_ns + 100;
         f.now_ns = started_ns + 3000 * second_ns;
       },
       "/var/lib/clamav/daily.cld changed after clamd started, and clamd loads it within its "
       "SelfCheck of 3600 s"},
      {"a file taken out since it started",
       [](ClamdCacheFacts& f) { f.folder_changed_ns = started_ns + 10 * second_ns; },
       "/var/lib/clamav changed after clamd started"},
      {"a file changed with SelfCheck off",
       [](ClamdCacheFacts& f) {
         f.trust.config = ClamdConfig::parse("AlertExceedsMax yes\nSelfCheck 0\n");
         // Here the modification time alone moves, to 1 s after the start. Even a day later the
         // file cannot be taken as loaded, because with SelfCheck 0 the daemon does not look by
         // itself.
         f.database.files[0].modified.tv_sec = started_ns / second_ns + 1;
         f.now_ns = started_ns + 86'400 * second_ns;
       },
       "only on a RELOAD"},
      {"SelfCheck not a number",
       [](ClamdCacheFacts& f) { f.trust.config = ClamdConfig::parse("SelfCheck often\n"); },
       "SelfCheck is not a number"},
  };
  for (const Case& c : cases) {
    ClamdCacheFacts f = vouching_daemon();
    c.change(f);
    const auto made = clamd_cache_identity(f);
    // std::get below throws if there is an identity, so a wrong outcome has to end the test first.
    ASSERT_TRUE(std::holds_alternative<std::string>(made)) << c.name;
    EXPECT_THAT(std::get<std::string>(made), HasSubstr(c.why)) << c.name;
  }
  // A file changed after the start but more than one SelfCheck ago has been loaded since.
  ClamdCacheFacts settled = vouching_daemon();
  settled.database.files[0].changed.tv_sec = started_ns / second_ns + 100;
  // 3701 - 100 = 3601 s since the change, one second more than the SelfCheck of 3600 s.
  settled.now_ns = started_ns + 3701 * second_ns;
  EXPECT_TRUE(std::holds_alternative<ClamdCacheIdentity>(clamd_cache_identity(settled)));
}

TEST(ClamdCacheIdentity, TheDatabaseFolderIsTheConfigurationsOrClamdsOwn) {
  EXPECT_EQ(clamd_database_folder(ClamdConfig::parse("DatabaseDirectory /srv/db\n")), "/srv/db");
  EXPECT_EQ(clamd_database_folder(ClamdConfig::parse("LogFile /x\n")), "/var/lib/clamav");
}

}  // namespace
}  // namespace vexatron
