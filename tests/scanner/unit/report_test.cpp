// The lines the user reads, in both languages, and the progress line on a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <vector>

#include "scanner/escape.hpp"
#include "scanner/report.hpp"

namespace vexatron {
namespace {

using namespace std::chrono_literals;

TEST(ReportTexts, LinesInBothLanguages) {
  const Texts ru(Language::russian), en(Language::english);
  Totals t;
  t.files = 12;
  t.bytes = 3 * 1024 * 1024 / 2;
  t.infected = 2;
  t.quarantined = 1;
  t.unreadable = 3;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {en.finding("/a/\x1b"
                  "b",
                  "Eicar"),
       "/a/\\x1bb: infected with Eicar"},
      {ru.finding("/a/b", "Eicar"), "/a/b: заражён вирусом Eicar"},
      {en.not_ready('D'), "drive D: not ready"},
      {ru.not_ready('D'), "Диск D: не готов"},
      {en.left(LeftBecause::archive, {}),
       "  left in place: an archive, moved whole only after a yes to /q"},
      {en.left(LeftBecause::failed, "no\nway"), "  left in place: no\\x0away"},
      {en.question("/a", Treatment::erase), "/a: delete it? (y/n) "},
      {ru.question("/a", Treatment::quarantine), "/a: переместить в карантин? (y/n) "},
      {en.summary(t, 75s, 0),
       "Files checked: 12, data: 1.5 MB\nInfected: 2, quarantined: 1, deleted: 0\n"
       "Unreadable: 3, not checked: 0\nTime: 1:15"},
      {en.summary(t, 3725s, SIGINT).substr(0, 29), "Check interrupted by Ctrl+C.\n"},
      {en.summary(t, 3725s, SIGTERM).substr(0, 29), "Check interrupted by SIGTERM."},
      {ru.summary(t, 5s, 0),
       "Проверено файлов: 12, данных: 1.5 МБ\nЗаражено: 2, в карантине: 1, удалено: 0\n"
       "Не читается: 3, не проверено: 0\nВремя: 0:05"},
      {en.left(LeftBecause::in_quarantine, {}), "  left in place: already in the quarantine"},
      {en.left(LeftBecause::in_users_quarantine, "me\n"),
       "  left in place: in the quarantine of user me\\x0a"},
      {ru.left(LeftBecause::in_users_quarantine, "me"),
       "  оставлен на месте: в карантине пользователя me"},
      {en.no_signatures("/var/lib/clamav"),
       "no virus signatures in /var/lib/clamav: run freshclam to fetch them"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(line, expected);
}

// What a check leaves out on purpose is said under the files checked, with the switch that
// checks the files the program filter left out; it is no file unexamined.
TEST(ReportTexts, WhatIsLeftOutOnPurposeIsCounted) {
  const Texts ru(Language::russian), en(Language::english);
  struct Case {
    const char* name;
    std::uint64_t not_programs, own_folders;
    std::string english, russian;  // the lines between the files checked and the infected
  };
  const std::vector<Case> cases = {
      {"nothing left out", 0, 0, "", ""},
      {"not programs", 2, 0, "  not programs, left out: 2 (/g checks every file)\n",
       "  не программы, пропущено: 2 (/g проверяет все файлы)\n"},
      {"the quarantine", 0, 1, "  the quarantine, left out: 1\n", "  карантин, пропущено: 1\n"},
      {"both", 3, 2,
       "  not programs, left out: 3 (/g checks every file)\n  the quarantine, left out: 2\n",
       "  не программы, пропущено: 3 (/g проверяет все файлы)\n  карантин, пропущено: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Totals t;
    t.files = 2;
    t.not_programs = c.not_programs;
    t.own_folders = c.own_folders;
    EXPECT_EQ(en.summary(t, 1s, 0), "Files checked: 2, data: 0 B\n" + c.english +
                                        "Infected: 0, quarantined: 0, deleted: 0\n"
                                        "Unreadable: 0, not checked: 0\nTime: 0:01");
    EXPECT_EQ(ru.summary(t, 1s, 0), "Проверено файлов: 2, данных: 0 Б\n" + c.russian +
                                        "Заражено: 0, в карантине: 0, удалено: 0\n"
                                        "Не читается: 0, не проверено: 0\nВремя: 0:01");
    EXPECT_EQ(t.unexamined(), 0u);
    EXPECT_EQ(en.incomplete(t, false), "");
  }
}

// A file not examined is named with the reason in words, and the summary counts each reason on
// a line of its own.
TEST(ReportTexts, NotCheckedFilesSayWhy) {
  const Texts ru(Language::russian), en(Language::english);
  Verdict large = Verdict::unchecked(Unchecked::too_large);
  large.limit_bytes = 100ull << 20;
  large.thorough_raises = true;
  // Limits the user chose, in the unit they were given in.
  Verdict kilobyte = Verdict::unchecked(Unchecked::too_large), odd = kilobyte;
  kilobyte.limit_bytes = 10 * 1024;
  odd.limit_bytes = 3001;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {en.not_checked("/a", kilobyte), "/a: not checked (too large for the limit of 10 KB)"},
      {en.not_checked("/a", odd), "/a: not checked (too large for the limit of 3001 bytes)"},
      {ru.not_checked("/a", odd), "/a: не проверен (больше предела в 3001 байт)"},
      {en.not_checked("/a", large),
       "/a: not checked (too large for the limit of 100 MB; /s raises the limit)"},
      {ru.not_checked("/a", large),
       "/a: не проверен (больше предела в 100 МБ; /s поднимает предел)"},
      {en.not_checked("/a", Verdict::unchecked(Unchecked::encrypted)),
       "/a: not checked (encrypted)"},
      {en.not_checked("/a", Verdict::unchecked(Unchecked::too_many_files)),
       "/a: not checked (too many files in the archive)"},
      {en.not_checked("/a", Verdict::unchecked(Unchecked::read_error, en.shrank(10, 4))),
       "/a: not checked (read error: shrank from 10 to 4 bytes while it was read)"},
      {en.not_checked("/a", Verdict::unchecked(Unchecked::other, "odd\x01")),
       "/a: not checked (odd\\x01)"},
      {ru.not_checked("/a", Verdict::unchecked(Unchecked::interrupted)),
       "/a: не проверен (проверка прервана)"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(line, expected);

  Totals t;
  t.files = 2;
  t.not_checked = 3;
  t.not_checked_by[static_cast<std::size_t>(Unchecked::too_large)] = 2;
  t.not_checked_by[static_cast<std::size_t>(Unchecked::encrypted)] = 1;
  EXPECT_EQ(en.summary(t, 1s, 0),
            "Files checked: 2, data: 0 B\nInfected: 0, quarantined: 0, deleted: 0\n"
            "Unreadable: 0, not checked: 3\n  over a size limit: 2\n  encrypted: 1\nTime: 0:01");
  EXPECT_NE(ru.summary(t, 1s, 0).find("\n  больше предела размера: 2\n  зашифрованы: 1\n"),
            std::string::npos);
  EXPECT_NE(en.incomplete(t, true).find("not every file was examined"), std::string::npos);
  EXPECT_EQ(en.incomplete(t, false).find("root"), std::string::npos);  // none unreadable
  t.unreadable = 1;
  EXPECT_NE(en.incomplete(t, false).find("Run the check as root"), std::string::npos);
  EXPECT_EQ(en.incomplete(t, true).find("root"), std::string::npos);
  t.infected = 1;
  EXPECT_EQ(en.incomplete(t, false), "");  // a finding says more than an incomplete check
  EXPECT_EQ(en.incomplete(Totals{}, false), "");
}

// In a locale of another character set a path's bytes are read in that set: what it decodes is
// shown as its letters (control characters still escaped), what it cannot is escaped by byte.
TEST(ReportTexts, PathsAreReadInTheLocalesCharacterSet) {
  struct Latin1Like final : PathDecoder {
    std::size_t decode(std::string_view bytes, std::string& utf8) const override {
      std::size_t taken = 0;
      for (unsigned char c : bytes) {
        if (c == 0xff) break;  // no character of this set
        if (c < 0x80) {
          utf8 += static_cast<char>(c);
        } else {
          utf8 += static_cast<char>(0xc0 | (c >> 6));
          utf8 += static_cast<char>(0x80 | (c & 0x3f));
        }
        ++taken;
      }
      return taken;
    }
  } decoder;
  set_path_decoder(&decoder);
  const std::string shown = escape_path("/a\xe9\x01\xff\\b");
  const std::string line = Texts(Language::english).finding("/\xe9", "X");
  set_path_decoder(nullptr);
  EXPECT_EQ(shown, "/a\u00e9\\x01\\xff\\\\b");
  EXPECT_EQ(line, "/\u00e9: infected with X");
  EXPECT_EQ(escape_path("/a\xe9"), "/a\\xe9");  // as UTF-8 again: broken, so escaped
}

// Sizes in the report's language, the point kept as the decimal sign in both.
TEST(ReportTexts, SizesAndTimes) {
  const struct {
    std::uint64_t bytes;
    const char* english;
    const char* russian;
  } sizes[] = {
      {0, "0 B", "0 Б"},
      {1023, "1023 B", "1023 Б"},
      {1536, "1.5 KB", "1.5 КБ"},
      {10ull << 20, "10.0 MB", "10.0 МБ"},
      {5ull << 30, "5.00 GB", "5.00 ГБ"},
  };
  for (const auto& size : sizes) {
    EXPECT_EQ(format_size(size.bytes, Language::english), size.english);
    EXPECT_EQ(format_size(size.bytes, Language::russian), size.russian);
  }
  EXPECT_EQ(format_elapsed(0s), "0:00");
  EXPECT_EQ(format_elapsed(59s), "0:59");
  EXPECT_EQ(format_elapsed(3600s + 62s), "1:01:02");
}

TEST(ReportTexts, ProgressLineFitsTheWidthAndShowsTheFileEnd) {
  const Texts ru(Language::russian);
  Totals t;
  t.files = 1234;
  t.bytes = 10 * 1024 * 1024;
  const std::string path = "/home/me/" + std::string(200, 'x') + "/файл.exe";
  for (std::size_t columns : {80u, 40u, 132u, 20u}) {
    SCOPED_TRACE(columns);
    const std::string line = ru.progress(t, path, 65s, columns);
    EXPECT_LT(count_columns(line), columns);  // never wraps
    EXPECT_TRUE(line.starts_with("1234 файлов 10.0 МБ 1:05") || columns < 30) << line;
    if (columns >= 40) {
      EXPECT_TRUE(line.ends_with("/файл.exe")) << line;
    }
  }
  EXPECT_EQ(ru.progress(t, "/a\x07", 1s, 80), "1234 файлов 10.0 МБ 0:01  /a\\x07");
}

struct TextOutput final : Output {
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

TEST(ConsoleReport, FindingsWipeTheProgressLineAndGoToTheCopy) {
  TextOutput screen, copy;
  ConsoleReport report(screen, &copy, Language::english, true, 80);
  report.progress(Totals{}, "/a", 0s);
  report.line("/a: infected with X", true);
  report.line("Engine: fake", false);
  EXPECT_EQ(screen.text, "\r0 files 0 B 0:00  /a\x1b[K\r\x1b[K/a: infected with X\nEngine: fake\n");
  EXPECT_EQ(copy.text, "/a: infected with X\n");

  TextOutput plain;
  ConsoleReport pipe(plain, nullptr, Language::english, false, 80);
  pipe.progress(Totals{}, "/a", 0s);  // no terminal: no progress line at all
  pipe.line("done", true);
  EXPECT_EQ(plain.text, "done\n");
}

// What the screen shows under -i, --quiet, --no-summary and --bell; the /p copy gets the same
// whatever they say, and the bell rings with each finding, on the screen only.
TEST(ConsoleReport, TheScreenShowsWhatTheUserChose) {
  enum Part { engine, checking, progress, finding, unreadable, not_checked, summary, note, last };
  struct Case {
    const char* name;
    ScreenChoices choices;
    std::vector<Part> shown;
    bool bell;
  };
  const std::vector<Part> all = {engine,      checking, progress, finding, unreadable,
                                 not_checked, summary,  note,     last};
  const std::vector<Case> cases = {
      {"everything", {}, all, false},
      {"-i",
       {Shows::findings, true, false},
       {finding, unreadable, not_checked, summary, note},
       false},
      {"--quiet", {Shows::errors, true, false}, {}, false},
      {"--no-summary",
       {Shows::everything, false, false},
       {engine, checking, progress, finding, unreadable, not_checked},
       false},
      {"-i --no-summary",
       {Shows::findings, false, false},
       {finding, unreadable, not_checked},
       false},
      {"--bell", {Shows::everything, true, true}, all, true},
      {"--quiet --bell", {Shows::errors, true, true}, {}, true},
  };
  const std::map<Part, std::string> texts = {{engine, "Engine: fake\n"},
                                             {checking, "Checking /t\n"},
                                             {progress, "0 files 0 B"},
                                             {finding, "/t/a.com: infected with Eicar\n"},
                                             {unreadable, "/t/b: cannot be read"},
                                             {not_checked, "/t/c: not checked (encrypted)\n"},
                                             {summary, "Files checked: 1,"},
                                             {note, "Nothing was found, but"},
                                             {last, "Engine: at the end\n"}};
  std::string whole_copy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextOutput screen, copy;
    ConsoleReport report(screen, &copy, Language::english, true, 80);
    report.show_on_screen(c.choices);
    report.line("Engine: fake", false);
    report.line("Checking /t", true);
    report.progress(Totals{}, "/a", 0s);
    report.finding("/t/a.com", "Eicar");
    report.treated("/t/a.com", "Eicar", Treated{});
    report.unreadable("/t/b", EACCES);
    report.not_checked("/t/c", Verdict::unchecked(Unchecked::encrypted));
    Totals totals;
    totals.files = 1;
    report.summary(totals, 1s, 0);
    report.summary_line("Nothing was found, but not every file was examined.", true, false);
    report.summary_line("Engine: at the end", false, true);
    for (const auto& [part, text] : texts) {
      const bool shown = std::find(c.shown.begin(), c.shown.end(), part) != c.shown.end();
      EXPECT_EQ(screen.text.find(text) != std::string::npos, shown) << text << " in\n"
                                                                    << screen.text;
    }
    EXPECT_EQ(std::count(screen.text.begin(), screen.text.end(), '\a'), c.bell ? 1 : 0);
    // The bell comes with the finding's line, not before a line of its own.
    if (c.bell && c.choices.shows != Shows::errors) {
      EXPECT_NE(screen.text.find("\a/t/a.com: infected"), std::string::npos) << screen.text;
    }
    if (c.choices.shows == Shows::errors) {
      EXPECT_EQ(screen.text, c.bell ? "\a" : "");
    }
    EXPECT_EQ(copy.text.find('\a'), std::string::npos);
    if (whole_copy.empty()) whole_copy = copy.text;
    EXPECT_EQ(copy.text, whole_copy);
  }
  EXPECT_NE(whole_copy.find("/t/a.com: infected with Eicar\n"), std::string::npos);
  EXPECT_NE(whole_copy.find("Files checked: 1,"), std::string::npos);
  EXPECT_NE(whole_copy.find("Nothing was found"), std::string::npos);
  EXPECT_EQ(whole_copy.find("Engine:"), std::string::npos);
}

// A window that goes from 80 to 50 columns and back: each progress line after a resize is cut to
// the width the window has then, read once per resize.
TEST(ConsoleReport, ProgressLineFollowsTheWindowWidth) {
  TextOutput screen;
  // Each draw a tenth of a second after the last, so that none is held back.
  std::chrono::steady_clock::time_point now{};
  ConsoleReport report(screen, nullptr, Language::english, true, 80, [&] { return now += 100ms; });
  std::atomic<bool> resized{false};
  std::size_t window = 80;
  int reads = 0;
  report.follow_width(&resized, [&] {
    ++reads;
    return window;
  });
  const std::string path = "/home/me/" + std::string(200, 'x') + "/file.exe";
  // The widest line drawn since the last look at the screen.
  const auto drawn = [&] {
    std::size_t widest = 0;
    std::string_view text = screen.text;
    for (std::size_t at = 0; (at = text.find('\r', at)) != std::string_view::npos; ++at) {
      const std::size_t end = text.find("\x1b[K", at);
      widest = std::max(widest, count_columns(text.substr(at + 1, end - at - 1)));
    }
    screen.text.clear();
    return widest;
  };
  report.progress(Totals{}, path, 0s);
  EXPECT_EQ(drawn(), 79u);
  window = 50;
  resized = true;
  report.progress(Totals{}, path, 0s);
  EXPECT_EQ(drawn(), 49u);
  report.progress(Totals{}, path, 0s);
  EXPECT_EQ(drawn(), 49u);
  window = 80;
  resized = true;
  report.progress(Totals{}, path, 0s);
  EXPECT_EQ(drawn(), 79u);
  EXPECT_EQ(reads, 2);  // only after a resize
  window = 0;           // a window that tells no width keeps the last one
  resized = true;
  report.progress(Totals{}, path, 0s);
  EXPECT_EQ(drawn(), 79u);
}

// Asked every 10 ms for a second, the progress line is drawn ten times, one every 100 ms, and a
// finding between two draws does not bring the next one forward.
TEST(ConsoleReport, ProgressLineIsDrawnAtMostTenTimesASecond) {
  TextOutput screen;
  std::chrono::steady_clock::time_point now{};
  ConsoleReport report(screen, nullptr, Language::english, true, 80, [&] { return now; });
  std::vector<int> drawn_at_ms;
  for (int ms = 0; ms < 1000; ms += 10, now += 10ms) {
    if (ms == 150) report.line("/a: infected with X", false);
    const std::size_t before = screen.text.size();
    report.progress(Totals{}, "/a", 0s);
    if (screen.text.size() > before) drawn_at_ms.push_back(ms);
  }
  EXPECT_EQ(drawn_at_ms, (std::vector<int>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));
}

// The summary of an interrupted check is the last thing said: whatever a worker still finishing a
// file reports afterwards adds nothing to the screen, the copy or the machine-readable events.
// After the summary of a check that ran to its end, its note and engine line still follow.
TEST(ConsoleReport, NothingFollowsTheSummaryOfAnInterruptedCheck) {
  struct Events final : EventSink {
    void found(std::string_view path, std::string_view, const Treated&, std::string_view) override {
      names.push_back("found " + std::string(path));
    }
    void not_checked(std::string_view path, std::string_view, std::string_view) override {
      names.push_back("not_checked " + std::string(path));
    }
    void summary(const Totals&, int) override { names.push_back("summary"); }
    std::vector<std::string> names;
  };
  const std::vector<std::pair<const char*, std::function<void(ConsoleReport&)>>> late = {
      {"a finding", [](ConsoleReport& r) { r.finding("/late", "X"); }},
      {"what became of it",
       [](ConsoleReport& r) {
         r.treated("/late", "X", {Treated::Action::deleted, {}, {}});
       }},
      {"a file not checked",
       [](ConsoleReport& r) {
         r.not_checked("/late", Verdict::unchecked(Unchecked::interrupted));
       }},
      {"an unreadable file", [](ConsoleReport& r) { r.unreadable("/late", EACCES); }},
      {"a line", [](ConsoleReport& r) { r.line("/late", true); }},
      {"the progress line", [](ConsoleReport& r) { r.progress(Totals{}, "/late", 0s); }},
      {"a second summary", [](ConsoleReport& r) { r.summary(Totals{}, 0s, SIGTERM); }},
  };
  for (const int stop_signal : {SIGINT, SIGTERM, 0}) {
    for (const auto& [what, report_it] : late) {
      SCOPED_TRACE(std::string(what) + " after the summary, signal " + std::to_string(stop_signal));
      TextOutput screen, copy;
      Events events;
      ConsoleReport report(screen, &copy, Language::english, true, 80);
      report.set_events(&events);
      report.summary(Totals{}, 0s, stop_signal);
      const std::string screen_then = screen.text, copy_then = copy.text;
      report_it(report);
      if (stop_signal != 0) {
        EXPECT_EQ(screen.text, screen_then);
        EXPECT_EQ(copy.text, copy_then);
        EXPECT_EQ(events.names, std::vector<std::string>{"summary"});
      } else {
        EXPECT_NE(screen.text, screen_then);  // the end of a whole check goes on being said
      }
    }
  }
}

// The end of a check on a terminal repeats its findings and files not examined, at most 20,
// each cut to the window's width, and says how many more there were and where they all are.
TEST(ConsoleReport, TheRecapRepeatsAtMostTwentyOfWhatWasFound) {
  const auto findings = [](int n, const std::string& words) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += "/a/" + std::to_string(i) + words + "\n";
    return lines;
  };
  const struct {
    const char* what;
    Language language;
    bool terminal;
    int found;
    std::size_t columns;
    std::string id;
    bool unicode;
    std::string recap;
  } table[] = {
      {"a few, with a file not read and one not checked", Language::english, true, 2, 80, "ID",
       true,
       "Found or not checked:\n/a/0: infected with X\n/a/1: infected with X\n"
       "/a/u: cannot be read (Permission denied)\n/a/e: not checked (encrypted)\n"},
      {"more than twenty", Language::russian, true, 20, 80, "20261225-110531-42", true,
       "Найдено или не проверено:\n" + findings(20, ": заражён вирусом X") +
           "… и ещё 2: vexatron --history-show 20261225-110531-42\n"},
      {"no record, no ellipsis in the screen's set", Language::english, true, 21, 80, "", false,
       "Found or not checked:\n" + findings(20, ": infected with X") + "... and 3 more\n"},
      // 15 columns of 16, the file's end kept
      {"cut to a narrow window", Language::english, true, 1, 16, "ID", true,
       "Found or not checked:\n...ected with X\n...sion denied)\n... (encrypted)\n"},
      {"not on a terminal", Language::english, false, 3, 80, "ID", true, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    TextOutput screen;
    ConsoleReport report(screen, nullptr, row.language, row.terminal, row.columns);
    for (int i = 0; i < row.found; ++i) report.finding("/a/" + std::to_string(i), "X");
    report.unreadable("/a/u", EACCES);
    report.not_checked("/a/e", Verdict::unchecked(Unchecked::encrypted));
    report.summary(Totals{}, 0s, 0);
    screen.text.clear();
    report.recap(row.id, row.unicode);
    EXPECT_EQ(screen.text, row.recap);
  }
}

}  // namespace
}  // namespace vexatron
