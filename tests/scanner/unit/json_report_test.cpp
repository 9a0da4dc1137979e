// The machine-readable report: its UTF-8 rule for paths, its base64, and a whole check against
// the fake engine whose JSON lines, parsed back, tell the same story as the lines for people.
// Also the /p copy's header and the warning about old signatures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fake_engine.hpp"
#include "fixture_helpers.hpp"
#include "scanner/escape.hpp"
#include "scanner/json_report.hpp"
#include "scanner/scan_run.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::decode_base64;
using testing::FakeEngine;
using ::testing::HasSubstr;
using testing::TempTree;
using Json = nlohmann::json;

// Compares the JSON event stream with the text written for people. In the BothReports fixture,
// check() scans a small tree; ConsoleReport writes to screen and copy and passes its events to
// JsonReport, whose lines are then parsed into events. A test has to call check() before it looks
// at events, totals or the outputs. The remaining tests call the encoders, the reports and the
// warning texts directly, with fixed times and counts.
struct TextOutput final : Output {
  void write(std::string_view bytes) override {
    // Several scan workers may report at once, so appends are locked. The tests read text without
    // the lock, which is sound only once nothing writes to it any more.
    std::lock_guard lock(mutex);
    text += bytes;
  }
  std::mutex mutex;
  std::string text;
};

struct NoAsker final : Asker {
  // A fixed no means that no run can block here waiting for an answer.
  bool confirm(const std::string&) override { return false; }
};

// Every line parsed on its own, as a reader of the stream does.
std::vector<Json> parse_lines(const std::string& text) {
  std::vector<Json> events;
  std::istringstream in(text);
  // Json::parse throws on a malformed or empty line, so a broken stream fails the test instead of
  // losing an event. The newline that ends the last line yields no extra empty line.
  for (std::string line; std::getline(in, line);) events.push_back(Json::parse(line));
  return events;
}

// The bytes of a path from its event: path_base64 when there is one, else path itself.
std::string path_bytes(const Json& event) {
  // The base64 form has to come first: replacing bad bytes cannot be undone, and two different
  // names could end up with the same path text.
  if (event.contains("path_base64")) return decode_base64(event.at("path_base64"));
  return event.at("path");
}

TEST(Utf8, ValidPathsStayAsTheyAreAndEachBadByteBecomesOneReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  // One replacement stands for one bad byte, not for one bad sequence: "\xe2\x82z" gives two
  // replacements and keeps the z, because neither byte is part of a complete character.
  const struct {
    const char* what;
    std::string bytes;
    bool valid;
    std::string replaced;
  } table[] = {
      {"ascii", "/home/me/a.com", true, "/home/me/a.com"},
      {"Cyrillic", "/дом/файл.com", true, "/дом/файл.com"},
      {"four bytes", "/\xf0\x9f\x98\x80", true, "/\xf0\x9f\x98\x80"},
      {"control bytes are valid UTF-8", "a\x1b[31m\n", true, "a\x1b[31m\n"},
      {"a Latin-1 byte", "caf\xe9.txt", false, "caf" + fffd + ".txt"},
      {"two bad bytes", "\xff\xfe", false, fffd + fffd},
      {"a lone continuation byte", "a\x80z", false, "a" + fffd + "z"},
      {"a sequence cut short", "\xe2\x82z", false, fffd + fffd + "z"},
      {"cut at the end", "z\xf0\x9f\x98", false, "z" + fffd + fffd + fffd},
      {"an overlong slash", "\xc0\xaf", false, fffd + fffd},
      {"an overlong three-byte form", "\xe0\x80\xaf", false, fffd + fffd + fffd},
      {"a surrogate", "\xed\xa0\x80", false, fffd + fffd + fffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", false, fffd + fffd + fffd + fffd + fffd + fffd},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.replaced);
    // The replaced text must itself be valid, since it goes into a JSON string.
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.bytes)));
  }
}

TEST(Base64, TheStandardVectorsAndEveryByte) {
  // The rows cover each padding length: one byte left over gives "==", two give "=", none gives no
  // padding. The last row reaches '/', which tells the standard alphabet from the URL one.
  const std::pair<std::string, std::string> table[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [bytes, text] : table) EXPECT_EQ(base64(bytes), text) << text;
  std::string all;
  // The counter is an int because an eight-bit one would wrap before reaching 256 and never end
  // the loop.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(decode_base64(base64(all)), all);
}

// A check under /f over a tree with a file of each outcome, both reports attached as main
// attaches them.
class BothReports : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // The fake engine reports the name between "INFECTED:" and the semicolon as the signature.
    tree.write("scan/a.com", "INFECTED:One;");
    tree.write("scan/файл.com", "INFECTED:Two;");
    // These two bytes are not UTF-8, so this finding needs path_base64 in its event.
    tree.write(std::string("scan/bad\xff\xfe") + "name.com", "INFECTED:Three;");
    // The zip head makes this finding an archive, which is left in place while the other three are
    // moved.
    tree.write("scan/pack.zip", std::string("PK\x03\x04", 4) + " INFECTED:Four;");
    tree.write("scan/broken.bin", "BROKEN");
    tree.write("scan/clean.txt", "nothing");
  }
  // TZ belongs to the whole process, so it is cleared and read again to keep later tests from
  // running in this zone.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // Under /f, or with --move into the folder "moved".
  void check(Treatment treatment = Treatment::quarantine) {
    // The quarantine and the move folder lie beside scan/, not inside it, so the walk does not
    // meet files it has just moved.
    auto opened = Quarantine::open(tree.path("quarantine"));
    Quarantine quarantine = std::move(std::get<Quarantine>(opened));
    std::filesystem::create_directories(tree.path("moved"));
    auto opened_folder = MoveFolder::open(tree.path("moved"));
    ASSERT_TRUE(std::holds_alternative<MoveFolder>(opened_folder));
    // This refers into opened_folder, which therefore has to outlive the run.
    MoveFolder& moved = std::get<MoveFolder>(opened_folder);
    std::time_t now = 1797683400;  // 2026-12-19 12:30 UTC
    // The clock reads now by reference, so moving now forward later changes the end time but not
    // the start already taken. json is declared before report, which holds a pointer to it, and so
    // is destroyed after it.
    JsonReport json(json_out, [&] { return now; });
    ConsoleReport report(screen, &copy, Language::english, false, 80);
    report.set_events(&json);
    RunSettings settings;
    settings.all_files = true;
    settings.treatment = treatment;
    // With three workers the order of findings is not fixed; the tests look them up by path
    // instead of by position.
    settings.jobs = 3;
    settings.user = ::geteuid();
    std::atomic<bool> stop{false};
    // Both destinations are used through their common base, so the treatment alone decides where
    // findings go.
    FindingDestination* destination = &quarantine;
    if (treatment == Treatment::move) destination = &moved;
    ScanRun run(engine, settings, report, asker, destination, stop);
    // A failed ASSERT leaves only this method, which is why the tests wrap check() in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(run.check(tree.path("scan"), WalkRules{}), std::nullopt);
    totals = run.totals();
    DatabaseInfo database;
    database.path = "/var/lib/clamav";
    DatabaseFile daily;
    daily.name = "daily.cld";
    daily.has_header = true;
    daily.version = 27480;
    // Taken before now moves on: 12:30 less 3600 seconds is the 11:30 UTC that the summary test
    // expects.
    daily.build_time = now - 3600;
    daily.signatures = 2073000;
    database.files.push_back(daily);
    // The database and engine appear in the summary event, so both must be set before
    // report.summary is called.
    json.set_database(database);
    json.set_engine(engine.description());
    // The JSON times come from the clock, while the text report is handed its duration, so the
    // same 75 seconds are given twice.
    now += 75;
    report.summary(totals, std::chrono::seconds(75), 0);
    events = parse_lines(json_out.text);
  }

  // GoogleTest builds a new fixture for each test, so the tree and the outputs start empty every
  // time.
  TempTree tree;
  FakeEngine engine;
  TextOutput screen, copy, json_out;
  NoAsker asker;
  Totals totals;
  std::vector<Json> events;
};

TEST_F(BothReports, EveryFindingAndEveryFileNotCheckedIsInBothWithTheSameOutcome) {
  ASSERT_NO_FATAL_FAILURE(check());
  ASSERT_FALSE(events.empty());
  std::map<std::string, Json> found, not_checked;
  // The last event is the summary and is left out. Writing i + 1 < size() also avoids the wrap
  // that size() - 1 would have on an empty list.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const Json& e = events[i];
    ASSERT_TRUE(e.at("event") == "found" || e.at("event") == "not_checked") << e;
    (e.at("event") == "found" ? found : not_checked)[path_bytes(e)] = e;
  }
  const std::string bad = tree.path(std::string("scan/bad\xff\xfe") + "name.com");
  ASSERT_EQ(found.size(), 4u) << json_out.text;
  const struct {
    std::string path;
    const char* signature;
    const char* action;
  } expected[] = {
      {tree.path("scan/a.com"), "One", "quarantined"},
      {tree.path("scan/файл.com"), "Two", "quarantined"},
      {bad, "Three", "quarantined"},
      {tree.path("scan/pack.zip"), "Four", "left"},
  };
  for (const auto& x : expected) {
    SCOPED_TRACE(x.path);
    // Checked before the lookup below, because operator[] would quietly add a null entry for a
    // missing path.
    ASSERT_EQ(found.count(x.path), 1u);
    const Json& e = found[x.path];
    EXPECT_EQ(e.at("signature"), x.signature);
    EXPECT_EQ(e.at("action"), x.action);
    // The same finding, in the same words, for people.
    EXPECT_THAT(screen.text,
                HasSubstr(escape_path(x.path) + ": infected with " + x.signature + "\n"));
    EXPECT_THAT(copy.text,
                HasSubstr(escape_path(x.path) + ": infected with " + x.signature + "\n"));
  }
  // The readable path carries replacements; the key used to find this event came from path_base64.
  EXPECT_EQ(found[bad]["path"], replace_invalid_utf8(bad));
  EXPECT_FALSE(found[tree.path("scan/файл.com")].contains("path_base64"))
      << "valid UTF-8 is written as it is";
  // A reason is given for a finding left in place; a quarantined one has null here.
  EXPECT_TRUE(found[tree.path("scan/a.com")]["reason"].is_null());
  EXPECT_EQ(found[tree.path("scan/pack.zip")]["reason"],
            "an archive, moved whole only after a yes to /q");
  EXPECT_THAT(screen.text, HasSubstr("  left in place: an archive, moved whole only after a yes"));
  EXPECT_THAT(found[tree.path("scan/a.com")]["entry"].get<std::string>(), HasSubstr("a.com"));

  ASSERT_EQ(not_checked.size(), 1u);
  const Json& broken = not_checked[tree.path("scan/broken.bin")];
  // A failure in the engine has the kind "other", apart from "unreadable" for a file that could
  // not be opened or read.
  EXPECT_EQ(broken.at("kind"), "other");
  EXPECT_EQ(broken.at("reason"), "broken");
  EXPECT_THAT(screen.text, HasSubstr(tree.path("scan/broken.bin") + ": not checked (broken)\n"));
}

TEST_F(BothReports, TheSummaryIsLastAndCountsWhatTheEventsShow) {
  ASSERT_NO_FATAL_FAILURE(check());
  const Json& s = events.back();
  ASSERT_EQ(s.at("event"), "summary");
  // Agreement with totals shows that the report copies the count; the literal 5 shows that the
  // count is right. broken.bin is not among the five.
  EXPECT_EQ(s.at("files"), totals.files);
  EXPECT_EQ(s.at("files"), 5u) << "the four infected files and the clean one";
  EXPECT_EQ(s.at("bytes"), totals.bytes);
  EXPECT_EQ(s.at("found"), 4u);
  // Four found but three quarantined: the difference is pack.zip.
  EXPECT_EQ(s.at("quarantined"), 3u);
  EXPECT_EQ(s.at("not_checked"), 1u);
  EXPECT_EQ(s.at("interrupted"), false);
  EXPECT_EQ(s.at("engine"), "fake");
  EXPECT_EQ(s.at("database").at("path"), "/var/lib/clamav");
  EXPECT_EQ(s.at("database").at("version"), 27480);
  // The build time is written in UTC, the start and end in local time with their offset: 12:30 UTC
  // becomes 07:30 at -05:00, and 75 seconds later 07:31:15.
  EXPECT_EQ(s.at("database").at("built"), "2026-12-19T11:30:00Z");
  EXPECT_EQ(s.at("database").at("files").at(0).at("name"), "daily.cld");
  EXPECT_EQ(s.at("database").at("files").at(0).at("signatures"), 2073000);
  EXPECT_EQ(s.at("started"), "2026-12-19T07:30:00-05:00");
  EXPECT_EQ(s.at("ended"), "2026-12-19T07:31:15-05:00");
  EXPECT_THAT(screen.text, HasSubstr("Files checked: 5,"));
  EXPECT_THAT(copy.text, HasSubstr("Infected: 4, quarantined: 3, deleted: 0\n"));
}

// Under --move both reports name where each finding went, and count it.
TEST_F(BothReports, MovedFindingsNameTheirNewPlaceInBoth) {
  ASSERT_NO_FATAL_FAILURE(check(Treatment::move));
  const std::string moved = tree.path("moved/a.com");
  bool seen = false;
  for (const Json& e : events) {
    if (e.at("event") != "found" || path_bytes(e) != tree.path("scan/a.com")) continue;
    seen = true;
    EXPECT_EQ(e.at("action"), "moved");
    EXPECT_EQ(e.at("moved_to"), moved);
    // An entry names a place in the quarantine, so a moved finding has moved_to instead.
    EXPECT_FALSE(e.contains("entry"));
  }
  // Without this the test would pass when no event matched and the loop checked nothing.
  EXPECT_TRUE(seen) << json_out.text;
  EXPECT_EQ(TempTree::read(moved), "INFECTED:One;");
  // The finding's line, then what became of it: other workers' lines may come between the two.
  const std::size_t found_at = screen.text.find(tree.path("scan/a.com") + ": infected with One\n");
  ASSERT_NE(found_at, std::string::npos) << screen.text;
  // The search starts at the finding's own line, so a match earlier in the text does not count.
  EXPECT_NE(screen.text.find("\n  moved to " + moved + "\n", found_at), std::string::npos)
      << screen.text;
  EXPECT_THAT(copy.text, HasSubstr("  moved to " + moved + "\n"));
  // The moved count ends this line only when something was moved; under /f the line stops after
  // the deleted count. The archive stays in place here too, hence 3 of 4.
  EXPECT_THAT(copy.text, HasSubstr("Infected: 4, quarantined: 0, deleted: 0, moved: 3\n"));
  EXPECT_EQ(events.back().at("moved"), 3u);
  EXPECT_EQ(events.back().at("quarantined"), 0u);
}

TEST(JsonReport, AnInterruptedCheckSaysSoAndADaemonHasNoFolder) {
  TextOutput out;
  JsonReport json(out, [] { return std::time_t{0}; });
  Totals t;
  t.unreadable = 2;
  t.not_checked = 3;
  json.set_engine("clamd 1.4.6 (database 27480) at /run/clamav/clamd.ctl");
  // A signal number other than zero marks the check as interrupted. set_database was not called,
  // so database is null, and the counts left at zero are still written.
  json.summary(t, SIGINT);
  const Json s = Json::parse(out.text);
  EXPECT_EQ(s.at("interrupted"), true);
  EXPECT_EQ(s.at("not_checked"), 5u) << "unreadable files are not checked too";
  EXPECT_TRUE(s.at("database").is_null());
  EXPECT_EQ(s.at("left_out"), Json::parse(R"({"not_programs": 0, "quarantine": 0})"));
}

TEST(JsonReport, WhatIsLeftOutOnPurposeIsCountedApartFromWhatWasNotChecked) {
  TextOutput out;
  JsonReport json(out, [] { return std::time_t{0}; });
  Totals t;
  t.not_programs = 4;
  t.own_folders = 2;
  json.summary(t, 0);
  const Json s = Json::parse(out.text);
  // own_folders appears under the name "quarantine", and neither count adds to not_checked.
  EXPECT_EQ(s.at("left_out"), Json::parse(R"({"not_programs": 4, "quarantine": 2})"));
  EXPECT_EQ(s.at("not_checked"), 0u);
}

TEST(ConsoleReport, AnUnreadableFileIsANotCheckedEvent) {
  TextOutput screen, out;
  JsonReport json(out);
  // A null copy is allowed: the report then writes to the screen alone.
  ConsoleReport report(screen, nullptr, Language::russian, false, 80);
  report.set_events(&json);
  report.unreadable("/a/\xff", EACCES);
  // Parsing the whole text as one value also proves that exactly one event was written.
  const Json e = Json::parse(out.text);
  EXPECT_EQ(e.at("event"), "not_checked");
  EXPECT_EQ(e.at("kind"), "unreadable");
  EXPECT_EQ(e.at("reason"), "cannot be read: Permission denied") << "always in English";
  // The bad byte survives in the event as base64, while the screen shows it as the four characters
  // \xff.
  EXPECT_EQ(decode_base64(e.at("path_base64")), "/a/\xff");
  EXPECT_EQ(screen.text, "/a/\\xff: не читается (Permission denied)\n");
}

TEST(ConsoleReport, TheHeaderGoesToTheCopyAlone) {
  TextOutput screen, copy;
  ConsoleReport report(screen, &copy, Language::english, false, 80);
  const Texts& texts = report.texts();
  // The command ends in an escape byte, which must reach the copy as visible text, as it could
  // otherwise control a terminal showing the file.
  report.copy_only(texts.copy_header("2026-12-25 12:05:31 +0100", "vexatron c:/f/g/p/tmp/r\x1b",
                                     "libclamav 1.4.6, 2 signatures; database: folder"));
  EXPECT_EQ(screen.text, "");
  EXPECT_EQ(copy.text,
            "=== vexatron report of 2026-12-25 12:05:31 +0100: vexatron c:/f/g/p/tmp/r\\x1b; "
            "engine: libclamav 1.4.6, 2 signatures; database: folder\n");
  EXPECT_THAT(Texts(Language::russian).copy_header("d", "c", "e"),
              HasSubstr("=== отчёт vexatron от d: c; движок: e"));
}

TEST(ReportTexts, OldSignaturesGetOneWarningThatNamesFreshclam) {
  DatabaseInfo database;
  DatabaseFile main, daily, local;
  main.name = "main.cvd";
  main.has_header = true;
  main.build_time = 1631795520;  // 2021-09-16
  daily.name = "daily.cld";
  daily.has_header = true;
  daily.build_time = 1797683400;  // 2026-12-19
  local.name = "local.hdb";
  // daily stands first and the much older main last, so the age has to come from the newest build
  // time and not from the position in the list.
  database.files = {daily, local, main};
  const std::time_t day = 24 * 60 * 60;
  const Texts en(Language::english), ru(Language::russian);
  // Age is counted in whole days, rounded down: 30 days and 60 seconds are still 30 days.
  EXPECT_EQ(en.stale_signatures(database, daily.build_time + 30 * day + 60),
            "WARNING: the signatures are 30 days old (the newest, daily.cld, was built on "
            "2026-12-19): run freshclam to bring them up to date");
  EXPECT_THAT(ru.stale_signatures(database, daily.build_time + 30 * day),
              HasSubstr("сигнатурам 30 дн. (самый новый файл, daily.cld, собран 2026-12-19): "
                        "запустите freshclam"));
  EXPECT_EQ(en.stale_signatures(database, daily.build_time + 2 * day), "");
  database.files = {local};
  EXPECT_EQ(en.stale_signatures(database, daily.build_time + 300 * day), "")
      << "a folder of plain signature files has no build time to be old by";
  EXPECT_EQ(en.stale_daemon_signatures(daily.build_time, daily.build_time + 9 * day),
            "WARNING: the signatures are 9 days old (the daemon's database was built on "
            "2026-12-19): run freshclam to bring them up to date");
  // Six days give no warning and nine do; the exact limit between them is not fixed by these
  // cases.
  EXPECT_EQ(en.stale_daemon_signatures(daily.build_time, daily.build_time + 6 * day), "");
  EXPECT_EQ(ru.stale_daemon_signatures(0, daily.build_time), "") << "no date: no warning";
}

}  // namespace
}  // namespace vexatron
