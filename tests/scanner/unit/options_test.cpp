// The command line: the DOS form as the menu composes it (drive, colon, switches), plain paths,
// and the GNU options that mix with both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "scanner/options.hpp"

namespace vexatron {
namespace {

// Feeds word lists to parse_command_line and checks which alternative of its result comes back:
// Options with the fields read, or UsageError with a message and the wait-for-key setting. Most
// tests are tables whose rows hold the words and what is expected, run in a loop that names the
// row in a trace. The first table is written as whole lines and goes through split; the later ones
// give the words directly, so they can hold empty words and blanks. switch_hint, which words
// advice for a path that looks like switches, is tested by itself. The tests share no state except
// the process environment, which one of them changes and restores.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ') {
      // Blanks in a row, or at the start, leave word empty, and nothing is pushed, so split never
      // yields an empty word.
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no blank after it and would be lost without this push: "d: /g /s" gives "d:"
  // and "/g" in the loop and "/s" here.
  if (!word.empty()) words.push_back(word);
  return words;
}

// One row for a command line in the DOS form, given as a single string and cut at blanks before
// parsing. Two later tests declare a Case of their own, which hides this one inside them.
struct Case {
  std::string line;
  // Upper case whatever was typed, or 0 when the text before the colon is a path; path is then
  // filled instead.
  char letter;
  std::string path;
  // Set by /g, /s and /q in this order.
  bool all_files, thorough, ask;
  Treatment treatment;
  ReportCopy::Kind copy;
  // Filled for a copy to a file only; it stays empty for none and for the printer.
  std::string copy_file;
  Language language;
};

// Every row must parse, and every field of Case is compared, so a switch that also changed a
// neighbouring field would fail its row.
TEST(ScannerOptions, MenuCommandLinesParse) {
  // Short names keep each row on one line. In the DOS form /f gives Q and /x gives X; R is what
  // remains when neither is given.
  const auto R = Treatment::report_only, Q = Treatment::quarantine, X = Treatment::erase;
  const auto none = ReportCopy::Kind::none, file = ReportCopy::Kind::file,
             printer = ReportCopy::Kind::printer;
  const auto ru = Language::russian, en = Language::english;
  // "c:/f/g" is one word: drive C, /f for quarantine, /g for all files. The name after /p normally
  // ends at the next slash, so "/preport.txt/g" gives "report.txt" and then /g. In "/p/tmp/r.txt
  // /g" the name itself starts with a slash and runs to the blank, giving "/tmp/r.txt". A bare /p
  // and /pLPT1 both mean the printer. The row with /m, /e, /Z12345 and /A07 expects the same
  // values as "a:" apart from the letter.
  const std::vector<Case> cases = {
      {"c:/f/g", 'C', "", true, false, false, Q, none, "", ru},
      {"a:", 'A', "", false, false, false, R, none, "", ru},
      {"C:/F/G", 'C', "", true, false, false, Q, none, "", ru},
      {"d: /g /s", 'D', "", true, true, false, R, none, "", ru},
      {"c:/f /x/q", 'C', "", false, false, true, X, none, "", ru},  // /x wins over /f
      {"c:/l/g", 'C', "", true, false, false, R, none, "", en},
      {"c:/preport.txt/g", 'C', "", true, false, false, R, file, "report.txt", ru},
      {"c:/p/tmp/r.txt /g", 'C', "", true, false, false, R, file, "/tmp/r.txt", ru},
      {"c:/p", 'C', "", false, false, false, R, printer, "", ru},
      {"c:/pLPT1/g", 'C', "", true, false, false, R, printer, "", ru},
      {"c:/m/e/Z12345/A07", 'C', "", false, false, false, R, none, "", ru},
      {"/home/me/Downloads:/g", 0, "/home/me/Downloads", true, false, false, R, none, "", ru},
      {"e :/g", 'E', "", true, false, false, R, none, "", ru},  // the menu keeps a typed blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_command_line(split(c.line));
    // The streamed message is evaluated only when the assertion fails, that is, when parsed does
    // hold a UsageError. On success std::get<UsageError> would throw, but it is not reached.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
    // Refers into parsed, which lives until the end of this pass of the loop.
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.drive_letter, c.letter);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.all_files, c.all_files);
    EXPECT_EQ(o.thorough, c.thorough);
    EXPECT_EQ(o.ask, c.ask);
    EXPECT_EQ(o.treatment, c.treatment);
    EXPECT_EQ(o.report_copy.kind, c.copy);
    EXPECT_EQ(o.report_copy.file, c.copy_file);
    EXPECT_EQ(o.language, c.language);
  }
}

// Each line with what it must be read as: the DOS form only when an operand holds a colon
// before "--", plain paths otherwise, the long options the same as their switches in either.
TEST(ScannerOptions, PlainPathsAndLongOptionsParse) {
  // One row of words with the result for both forms. letter and path describe the DOS form, paths
  // the plain operands; a row can fill both, as "c:/g" followed by "--" and "x:y" does.
  struct Line {
    std::vector<std::string> words;
    char letter;
    // The text before the colon when it is no drive letter, without the colon. It is separate from
    // paths, which holds operands taken literally.
    std::string path;
    std::vector<std::string> paths;
    bool all_files, thorough, ask;
    Treatment treatment;
    // A whole ReportCopy, but its kind and file are compared separately below.
    ReportCopy report;
    Language language;
  };
  const auto R = Treatment::report_only, Q = Treatment::quarantine, X = Treatment::erase;
  // The printer copy has an empty file name, so --report=LPT1 must not leave "LPT1" in file.
  const ReportCopy none{}, printer{ReportCopy::Kind::printer, {}};
  const auto ru = Language::russian, en = Language::english;
  using V = std::vector<std::string>;
  // "/home/me/My" and "Files:/g" show that the colon may stand in a later operand: joined they
  // read "/home/me/My Files:/g", which gives the path "/home/me/My Files" and /g. In "--report
  // r.txt /tmp" the word r.txt belongs to the option, so only /tmp is left in paths. A lone "-" is
  // an operand, not an option.
  const std::vector<Line> lines = {
      {{"/tmp/x"}, 0, "", V{"/tmp/x"}, false, false, false, R, none, ru},
      {{"/tmp/x", "rel", "/tmp/y"},
       0,
       "",
       V{"/tmp/x", "rel", "/tmp/y"},
       false,
       false,
       false,
       R,
       none,
       ru},
      {{"tree"}, 0, "", V{"tree"}, false, false, false, R, none, ru},
      // one operand with a colon makes them all the DOS form, joined with blanks
      {{"c:", "/f/g"}, 'C', "", V{}, true, false, false, Q, none, ru},
      {{"/home/me/My", "Files:/g"}, 0, "/home/me/My Files", V{}, true, false, false, R, none, ru},
      {{"--all-files", "--thorough", "/tmp/x"}, 0, "", V{"/tmp/x"}, true, true, false, R, none, ru},
      {{"/tmp/x", "--ask", "--english", "/tmp/y", "--quarantine"},
       0,
       "",
       V{"/tmp/x", "/tmp/y"},
       false,
       false,
       true,
       Q,
       none,
       en},
      {{"--english", "c:/g"}, 'C', "", V{}, true, false, false, R, none, en},
      // --delete wins over /f and /x over --quarantine, in either order
      {{"--delete", "c:/f"}, 'C', "", V{}, false, false, false, X, none, ru},
      {{"c:/x", "--quarantine"}, 'C', "", V{}, false, false, false, X, none, ru},
      {{"--quarantine", "c:/g"}, 'C', "", V{}, true, false, false, Q, none, ru},
      {{"--report", "r.txt", "/tmp"},
       0,
       "",
       V{"/tmp"},
       false,
       false,
       false,
       R,
       ReportCopy{ReportCopy::Kind::file, "r.txt"},
       ru},
      {{"--report=LPT1", "d:"}, 'D', "", V{}, false, false, false, R, printer, ru},
      // after "--" every word is a path, colons and dashes and all
      {{"--", "a:b", "-c", "--help"},
       0,
       "",
       V{"a:b", "-c", "--help"},
       false,
       false,
       false,
       R,
       none,
       ru},
      {{"--all-files", "/tmp/x", "--", "a:b"},
       0,
       "",
       V{"/tmp/x", "a:b"},
       true,
       false,
       false,
       R,
       none,
       ru},
      {{"c:/g", "--", "x:y"}, 'C', "", V{"x:y"}, true, false, false, R, none, ru},
      {{"-"}, 0, "", V{"-"}, false, false, false, R, none, ru},
  };
  for (const Line& l : lines) {
    std::string shown;
    // The brackets keep the word boundaries visible in a failure: "a b" as one word shows as [a
    // b], as two words as [a][b], and an empty word as [].
    for (const auto& w : l.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    auto parsed = parse_command_line(l.words);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.drive_letter, l.letter);
    EXPECT_EQ(o.path, l.path);
    // Compares the order as well, so operands must come out as typed even with options between
    // them.
    EXPECT_EQ(o.paths, l.paths);
    EXPECT_EQ(o.all_files, l.all_files);
    EXPECT_EQ(o.thorough, l.thorough);
    EXPECT_EQ(o.ask, l.ask);
    EXPECT_EQ(o.treatment, l.treatment);
    EXPECT_EQ(o.report_copy.kind, l.report.kind);
    EXPECT_EQ(o.report_copy.file, l.report.file);
    EXPECT_EQ(o.language, l.language);
  }
}

// The options a ClamAV user types, each with ClamAV's meaning: what every line sets beyond the
// defaults of a check of its operands.
TEST(ScannerOptions, ClamavUsersOptionsParse) {
  using V = std::vector<std::string>;
  using Set = void (*)(Options&);
  // A row states only its difference from default Options, so most rows need a single assignment.
  // The lambdas capture nothing, which lets them convert to the plain function pointer Set.
  struct Line {
    V words;
    V paths;
    Set expect;  // applied to the default options; then compared with what was read
  };
  // Rows with an empty lambda show options that change none of the compared fields: -r,
  // --recursive and --stdout are accepted and leave the defaults. Giving the same folder twice, as
  // -d/db with --database=/db, is accepted too; two different ones are an error in the table of
  // bad lines.
  const std::vector<Line> lines = {
      {{"-r", "/tmp"}, V{"/tmp"}, [](Options&) {}},
      {{"--recursive", "--stdout", "/tmp"}, V{"/tmp"}, [](Options&) {}},
      {{"-d", "/db", "/tmp"}, V{"/tmp"}, [](Options& o) { o.database = "/db"; }},
      {{"-d/db", "--database=/db", "/tmp"}, V{"/tmp"}, [](Options& o) { o.database = "/db"; }},
      {{"-l", "scan.log", "/tmp"},
       V{"/tmp"},
       [](Options& o) {
         // The same kind and field that --report and /p fill, so there is one report copy however
         // it was asked for.
         o.report_copy = {ReportCopy::Kind::file, "scan.log"};
       }},
      {{"--log=scan.log", "c:/g"},
       V{},
       [](Options& o) {
         o.report_copy = {ReportCopy::Kind::file, "scan.log"};
         o.drive_letter = 'C';
         o.all_files = true;
       }},
      // the DOS form's /l stays English beside -l
      {{"-l", "r.txt", "c:/l"},
       V{},
       [](Options& o) {
         o.report_copy = {ReportCopy::Kind::file, "r.txt"};
         o.drive_letter = 'C';
         // Comes from the /l inside "c:/l". The separate word -l took "r.txt" as its value and has
         // no say in the language.
         o.language = Language::english;
       }},
      {{"-i", "/tmp"}, V{"/tmp"}, [](Options& o) { o.screen.shows = Shows::findings; }},
      {{"--infected", "--no-summary", "/tmp"},
       V{"/tmp"},
       [](Options& o) {
         o.screen.shows = Shows::findings;
         o.screen.summary = false;
       }},
      // --quiet wins over -i, in either order
      {{"--quiet", "-i", "/tmp"}, V{"/tmp"}, [](Options& o) { o.screen.shows = Shows::errors; }},
      {{"-i", "--quiet", "/tmp"}, V{"/tmp"}, [](Options& o) { o.screen.shows = Shows::errors; }},
      {{"--bell", "/tmp"}, V{"/tmp"}, [](Options& o) { o.screen.bell = true; }},
      {{"--remove", "/tmp"}, V{"/tmp"}, [](Options& o) { o.treatment = Treatment::erase; }},
      {{"--remove", "c:/f"},
       V{},
       [](Options& o) {
         o.treatment = Treatment::erase;
         o.drive_letter = 'C';
       }},
      {{"--move", "/tmp/found", "/tmp"},
       V{"/tmp"},
       [](Options& o) {
         // --move sets two fields, the folder and the treatment; a row that expected only one of
         // them would fail.
         o.move_to = "/tmp/found";
         o.treatment = Treatment::move;
       }},
      {{"--move=/tmp/found", "c:/g/q"},
       V{},
       [](Options& o) {
         o.move_to = "/tmp/found";
         o.treatment = Treatment::move;
         o.drive_letter = 'C';
         // /g and /q keep their effect beside --move; it is /f and /x that cannot be combined with
         // it.
         o.all_files = true;
         o.ask = true;
       }},
      {{"--exclude", "\\.txt$", "--exclude=^/tmp/a", "--exclude-dir", "/\\.git$", "/tmp"},
       V{"/tmp"},
       [](Options& o) {
         // A repeated option adds to its list in the order given, whether the value is its own
         // word or follows "=".
         o.patterns.exclude = {"\\.txt$", "^/tmp/a"};
         o.patterns.exclude_folders = {"/\\.git$"};
       }},
      {{"--include", "(exe|com)$", "--include-dir", "home", "--include-dir=srv", "/"},
       V{"/"},
       [](Options& o) {
         o.patterns.include = {"(exe|com)$"};
         o.patterns.include_folders = {"home", "srv"};
       }},
      {{"--max-filesize", "10M", "--max-scansize=2g", "--max-files", "500", "--max-recursion=4",
        "/tmp"},
       V{"/tmp"},
       [](Options& o) {
         // The order is file size, scan size, files, recursion. 10M is 10 * 2^20 = 10485760 bytes
         // and 2g is 2 * 2^30 = 2147483648, so the suffix may be in either case. The ull matters,
         // as 2 << 30 does not fit in a 32-bit int.
         o.limits = {10ull << 20, 2ull << 30, 500, 4};
       }},
      {{"--max-filesize", "1k", "--max-scansize=300", "/tmp"},
       V{"/tmp"},
       [](Options& o) {
         // 1k is 1024 bytes, and a number without a suffix counts bytes, so 300 stays 300. The
         // limits not given are 0, a value that cannot be typed: the next test has 0 refused for
         // the file size and the number of files.
         o.limits = {1024, 300, 0, 0};
       }},
      {{"--max-filesize=2047M", "--max-files=4294967295", "--max-recursion=255", "/tmp"},
       V{"/tmp"},
       [](Options& o) {
         // The largest accepted values: 2047M is 2146435072 bytes. One step more in each, 2048M,
         // 4294967296 or 256, is among the bad lines.
         o.limits = {2047ull << 20, 0, 4294967295ull, 255};
       }},
      // the limits go with libclamav, and with a daemon's address in the environment
      {{"--max-files", "9", "--no-clamd", "/tmp"},
       V{"/tmp"},
       [](Options& o) {
         o.limits.files = 9;
         o.no_clamd = true;
       }},
      {{"-", "/tmp"}, V{"-", "/tmp"}, [](Options&) {}},
      {{"--", "-"}, V{"-"}, [](Options&) {}},
  };
  for (const Line& l : lines) {
    std::string shown;
    for (const auto& w : l.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    auto parsed = parse_command_line(l.words);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
    const Options& o = std::get<Options>(parsed);
    // Starts from default Options, then takes the row's paths, then the lambda's changes. The
    // order lets a lambda have the last word on any field.
    Options expected;
    expected.paths = l.paths;
    l.expect(expected);
    // The fields are compared one by one, and those without a line here, such as jobs or
    // wait_for_key, go unchecked. A row that sets another field needs its own EXPECT_EQ below.
    EXPECT_EQ(o.paths, expected.paths);
    EXPECT_EQ(o.drive_letter, expected.drive_letter);
    EXPECT_EQ(o.all_files, expected.all_files);
    EXPECT_EQ(o.ask, expected.ask);
    EXPECT_EQ(o.language, expected.language);
    EXPECT_EQ(o.database, expected.database);
    EXPECT_EQ(o.report_copy.kind, expected.report_copy.kind);
    EXPECT_EQ(o.report_copy.file, expected.report_copy.file);
    EXPECT_EQ(o.screen, expected.screen);
    EXPECT_EQ(o.treatment, expected.treatment);
    EXPECT_EQ(o.move_to, expected.move_to);
    EXPECT_EQ(o.patterns, expected.patterns);
    EXPECT_EQ(o.limits, expected.limits);
    EXPECT_EQ(o.no_clamd, expected.no_clamd);
    // Expected empty for every row, including those that do name a log file with -l or --log.
    EXPECT_EQ(o.log_hint, "");
  }
}

// Each line must be refused, and for the right reason, which is why fragments of the message are
// compared. Options are checked for their value before the lack of a target is reported: "--jobs"
// alone complains about the number, while "--no-wait" alone has nothing to check. In "-l C:/f" the
// option takes the only operand as its value, so the message must explain where the target went.
// Limits are tried just outside their range, for example 0 and 256.
TEST(ScannerOptions, BadCommandLinesNameTheFault) {
  // Each message must hold every one of the texts beside it.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"ab:/f"},
       {"malformed drive \"ab:\"", "vexatron C:/g", "vexatron /home/me:/g",
        "vexatron --all-files /home/me"}},
      {{"tree:"},
       {"malformed drive \"tree:\": neither a drive letter nor a path", "vexatron C:/g",
        "vexatron /home/me:/g", "--all-files /home/me"}},
      {{":/f"}, {"no drive given before the colon", "vexatron C:/g"}},
      {{}, {"nothing to check", "vexatron C:/g", "vexatron --all-files /home/me"}},
      {{"--no-wait"}, {"nothing to check"}},
      {{"c:/k"}, {"unknown switch /k"}},
      {{"/tmp/x", "c:/k"}, {"unknown switch /k"}},  // a colon anywhere: the DOS form
      {{"c:/fg"}, {"unknown switch /fg"}},
      {{"c:/Zabc"}, {"unknown switch /Zabc"}},
      {{"c:f"}, {"switches begin with /"}},
      {{"c:/"}, {"a / without a switch letter"}},
      {{"c:", "-j", "0"}, {"-j needs a number of threads from 1 to 1024"}},
      {{"c:", "-jx"}, {"-j needs a number of threads from 1 to 1024, not \"x\""}},
      {{"c:", "-j"}, {"-j needs a number of threads"}},
      {{"c:", "--jobs"}, {"--jobs needs a number of threads"}},
      {{"--jobs"}, {"--jobs needs a number of threads"}},  // the first word as well
      {{"c:", "--colour"}, {"unrecognized option --colour"}},
      {{"c:", "--database"}, {"--database needs a directory"}},
      {{"c:", "--database="}, {"--database needs a directory"}},
      // no prefix matching: a longer word is not the option it begins with
      {{"--databasefoo", "c:"}, {"unrecognized option --databasefoo"}},
      {{"--clamdx=/s", "c:"}, {"unrecognized option --clamdx=/s"}},
      {{"--jobsx", "3", "c:"}, {"unrecognized option --jobsx"}},
      {{"--no", "c:"}, {"ambiguous option --no (", "--no-wait", "--no-clamd"}},
      {{"--no-wait=3", "c:"}, {"--no-wait takes no value"}},
      {{"--all-files=yes", "/tmp"}, {"--all-files takes no value"}},
      {{"-x", "c:"}, {"unknown option -x"}},
      {{"--report", "", "/tmp"}, {"--report needs a file name"}},
      {{"c:", "--json"}, {"--json needs a file name, or - for standard output"}},
      {{"--json=", "c:"}, {"--json needs a file name"}},
      {{"c:", "--clamd-timeout", "0"}, {"--clamd-timeout needs a number of seconds"}},
      {{"--list-drives", "c:"}, {"--list-drives checks nothing; leave out \"c:\""}},
      {{"--list-drives", "--", "/tmp"}, {"--list-drives checks nothing"}},
      {{"--quarantine-list", "/tmp"}, {"--quarantine-list checks nothing"}},
      {{"--quarantine-restore"}, {"--quarantine-restore needs an entry's ID"}},
      {{"--quarantine-restore", "id", "--to"}, {"--to needs a path"}},
      {{"--quarantine-list", "--to", "/tmp/x"}, {"--to goes with --quarantine-restore only"}},
      {{"--to", "/tmp/x", "/tmp"}, {"--to goes with --quarantine-restore only"}},
      {{"--quarantine-delete", "all", "--quarantine-list"}, {"cannot be given together"}},
      {{"--cache-clear", "c:/g"}, {"--cache-clear checks nothing"}},
      {{"--cache-clear", "--list-drives"}, {"cannot be given together"}},
      {{"--no-cache=1", "c:"}, {"--no-cache takes no value"}},
      {{"--history", "/tmp"}, {"--history checks nothing; leave out \"/tmp\""}},
      {{"--history-show", "id", "c:/g"}, {"--history-show checks nothing"}},
      {{"--history-show"}, {"--history-show needs a check's ID"}},
      {{"--history-show="}, {"--history-show needs a check's ID"}},
      {{"--history", "--quarantine-list"}, {"cannot be given together"}},
      {{"--history", "--history-show", "id"}, {"cannot be given together"}},
      {{"--no-history=1", "c:"}, {"--no-history takes no value"}},
      {{"--", ""}, {"an empty path"}},
      // the options a ClamAV user types
      {{"-l"}, {"-l needs a file name"}},
      {{"--log", "", "/tmp"}, {"--log needs a file name"}},
      {{"-l", "C:/f"},
       {"nothing to check", "\"C:/f\" was taken as the log file of -l", "vexatron C:/f/l"}},
      {{"-l", "d:"}, {"\"d:\" was taken as the log file of -l", "vexatron d:/l"}},
      {{"-d", "/a", "-d", "/b", "/tmp"},
       {"-d and --database take one signature folder or file, not a second (\"/b\")"}},
      {{"--recursive=yes", "/tmp"}, {"--recursive takes no value"}},
      {{"--move", "/q", "--quarantine", "/tmp"}, {"--move and /f (--quarantine)"}},
      {{"c:/f", "--move", "/q"}, {"--move and /f"}},
      {{"--move=/q", "c:/x"}, {"--move and /x (--delete, --remove)"}},
      {{"--remove", "--move", "/q", "/tmp"}, {"--move and /x"}},
      {{"--move", "/q", "--delete", "/tmp"}, {"--move and /x"}},
      {{"--move", "", "/tmp"}, {"--move needs a folder"}},
      {{"--max-filesize", "0", "/tmp"}, {"--max-filesize needs a size from 1 byte to 2047M"}},
      {{"--max-filesize", "2048M", "/tmp"}, {"--max-filesize needs a size", "not \"2048M\""}},
      {{"--max-filesize=1.5M", "/tmp"}, {"--max-filesize needs a size"}},
      {{"--max-filesize=M", "/tmp"}, {"--max-filesize needs a size"}},
      {{"--max-filesize=10KB", "/tmp"}, {"--max-filesize needs a size"}},
      {{"--max-scansize=-1", "/tmp"}, {"--max-scansize needs a size from 1 byte to 4095M"}},
      {{"--max-files", "0", "/tmp"}, {"--max-files needs a number of files from 1 to 4294967295"}},
      {{"--max-files", "4294967296", "/tmp"}, {"--max-files needs a number of files"}},
      {{"--max-recursion", "256", "/tmp"},
       {"--max-recursion needs a number of levels from 1 to 255"}},
      {{"--max-recursion"}, {"--max-recursion needs a number of levels"}},
      {{"--max-filesize", "1M", "--clamd", "/s", "/tmp"},
       {"--max-filesize cannot go with --clamd", "carry no scan options"}},
      {{"--clamd=/s", "--max-recursion", "3", "/tmp"}, {"--max-recursion cannot go with --clamd"}},
      {{"--exclude", "(", "/tmp"}, {"--exclude: \"(\" is no regular expression"}},
      {{"--include-dir=a{2", "/tmp"}, {"--include-dir: \"a{2\" is no regular expression"}},
      {{"--exclude"}, {"--exclude needs a regular expression"}},
      {{"-", "-"}, {"standard input (-) can be checked once"}},
  };
  for (const auto& [words, texts] : cases) {
    std::string shown;
    for (const auto& w : words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    auto parsed = parse_command_line(words);
    // Must come before the std::get calls below, which throw when parsed holds Options.
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    // Each text is searched for separately from the start of the message, so neither their order
    // nor the wording between them is fixed.
    for (const std::string& text : texts)
      EXPECT_NE(std::get<UsageError>(parsed).message.find(text), std::string::npos)
          << std::get<UsageError>(parsed).message;
  }
}

// The words come back in order whatever the environment asks of getopt, so that an option
// between the DOS form's words does not end the options.
TEST(ScannerOptions, OptionsMayStandBetweenOperandsEvenUnderPosixlyCorrect) {
  ::setenv("POSIXLY_CORRECT", "1", 1);
  // With POSIXLY_CORRECT set, getopt by its own rule stops at the first operand, here "c:", and
  // would leave "--no-wait" and "--english" as operands. The result must still have both options
  // applied and "c:" and "/g" read together as the drive text.
  auto parsed = parse_command_line({"c:", "--no-wait", "/g", "--english"});
  ::unsetenv("POSIXLY_CORRECT");
  // Stands after the variable is unset on purpose: a failing ASSERT leaves the test at once, and
  // the setting would stay for the tests that follow in the same process.
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  const Options& o = std::get<Options>(parsed);
  EXPECT_EQ(o.wait_for_key, WaitForKey::never);
  EXPECT_TRUE(o.all_files);
  EXPECT_EQ(o.language, Language::english);
  EXPECT_EQ(o.drive_letter, 'C');
}

// A request for information or an action is complete without operands, where a check would end in
// "nothing to check".
TEST(ScannerOptions, InformationAndActionsNeedNoTarget) {
  // "c:/k" by itself is an error for its unknown switch; with -h before it the line must still
  // parse, so a request for help is not lost to a fault in the rest.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h", "c:/k"}, {"--version"}}) {
    auto parsed = parse_command_line(words);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << words[0];
  }
  auto listed = parse_command_line({"--list-drives", "--english"});
  ASSERT_TRUE(std::holds_alternative<Options>(listed)) << std::get<UsageError>(listed).message;
  EXPECT_TRUE(std::get<Options>(listed).list_drives);
  // No target may be filled in by default for an action.
  EXPECT_TRUE(std::get<Options>(listed).paths.empty());
  auto cleared = parse_command_line({"--cache-clear"});
  ASSERT_TRUE(std::holds_alternative<Options>(cleared)) << std::get<UsageError>(cleared).message;
  EXPECT_TRUE(std::get<Options>(cleared).cache_clear);
}

TEST(ScannerOptions, NoCacheIsASettingOfACheck) {
  auto plain = parse_command_line({"c:/g"});
  ASSERT_TRUE(std::holds_alternative<Options>(plain));
  // The cache is on unless refused, so this default has to be checked before --no-cache can prove
  // anything.
  EXPECT_TRUE(std::get<Options>(plain).use_cache);
  auto parsed = parse_command_line({"--no-cache", "c:/g"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  EXPECT_FALSE(std::get<Options>(parsed).use_cache);
  EXPECT_EQ(std::get<Options>(parsed).drive_letter, 'C');
}

// A daemon's configuration file for each daemon of a list, in the order given.
TEST(ScannerOptions, ClamdConfigIsKeptEachTimeItIsGiven) {
  // Both spellings of the option are used, with --clamd between them, to show that the two files
  // end up in one list.
  auto parsed = parse_command_line({"--clamd-config", "/etc/a.conf", "--clamd", "/run/a.sock",
                                    "--clamd-config=/etc/b.conf", "/tmp"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  EXPECT_EQ(std::get<Options>(parsed).clamd_configs,
            (std::vector<std::string>{"/etc/a.conf", "/etc/b.conf"}));
  EXPECT_EQ(std::get<Options>(parsed).paths, std::vector<std::string>{"/tmp"});
  // The option is the last word, so there is no value to take. The message is compared whole here,
  // not by a fragment.
  auto missing = parse_command_line({"/tmp", "--clamd-config"});
  ASSERT_TRUE(std::holds_alternative<UsageError>(missing));
  EXPECT_EQ(std::get<UsageError>(missing).message, "--clamd-config needs a file");
}

// Covers the fields that the quarantine commands fill, and that --quarantine before a path remains
// a treatment and starts no command.
TEST(ScannerOptions, QuarantineCommandsTakeTheirEntryAndNoTarget) {
  using Action = QuarantineCommand::Action;
  struct Case {
    std::vector<std::string> words;
    Action action;
    std::string id;
    // Optional, so that "--to was not given" differs from any text given with it.
    std::optional<std::string> to;
    bool yes;
  };
  // --to may come before the command it belongs to. "all" arrives in id like any other entry, and
  // the parser does not turn it into a separate action.
  const std::vector<Case> cases = {
      {{"--quarantine-list"}, Action::list, "", std::nullopt, false},
      {{"--quarantine-restore", "20261222-1-x.exe"},
       Action::restore,
       "20261222-1-x.exe",
       std::nullopt,
       false},
      {{"--to=/tmp/back", "--quarantine-restore=id"}, Action::restore, "id", "/tmp/back", false},
      {{"--quarantine-delete", "all", "--yes"}, Action::erase, "all", std::nullopt, true},
      // --quarantine alone is still /f
      {{"--quarantine", "/tmp"}, Action::none, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Shows the first word only, which is enough to tell these rows apart.
    SCOPED_TRACE(c.words[0]);
    auto parsed = parse_command_line(c.words);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
    const QuarantineCommand& q = std::get<Options>(parsed).quarantine;
    EXPECT_EQ(q.action, c.action);
    EXPECT_EQ(q.id, c.id);
    EXPECT_EQ(q.to, c.to);
    EXPECT_EQ(q.yes, c.yes);
  }
}

// Follows the pattern of the quarantine commands, and adds whether a check leaves a record.
TEST(ScannerOptions, HistoryCommandsTakeTheirCheckAndNoTarget) {
  using Action = HistoryCommand::Action;
  struct Case {
    std::vector<std::string> words;
    Action action;
    std::string id;
    // True by default, also for the commands that only read the history; only --no-history turns
    // it off, before or after the operand.
    bool keep_history;
  };
  const std::vector<Case> cases = {
      {{"--history"}, Action::list, "", true},
      {{"--history-show", "20261225-110531-42"}, Action::show, "20261225-110531-42", true},
      {{"--history-show=x", "--english"}, Action::show, "x", true},
      // a check, and whether it leaves its record
      {{"c:/g"}, Action::none, "", true},
      {{"--no-history", "c:/g"}, Action::none, "", false},
      {{"/tmp", "--no-history"}, Action::none, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    auto parsed = parse_command_line(c.words);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.history.action, c.action);
    EXPECT_EQ(o.history.id, c.id);
    EXPECT_EQ(o.keep_history, c.keep_history);
  }
}

// What a missing plain path is told when it reads as switches.
TEST(ScannerOptions, SwitchLikePathsGetBothForms) {
  // The first text of a row can be advice in either form: "/f/g" is offered as "vexatron C:/f/g"
  // and as the long options. Switches are translated in the order typed, so "/x/q/l" becomes
  // "--delete --ask --english", and "/preport.txt" carries its file name over to --report.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/g",
       {"\"/g\" reads as a switch", "vexatron C:/g", "vexatron /home/me:/g",
        "with plain paths write --all-files"}},
      {"/f/g", {"vexatron C:/f/g", "write --all-files --quarantine"}},
      {"/x/q/l", {"--delete --ask --english"}},
      {"/s", {"--thorough"}},
      {"/preport.txt", {"--report report.txt"}},
      {"/m", {"no effect on Linux"}},
  };
  for (const auto& [operand, texts] : cases) {
    SCOPED_TRACE(operand);
    const std::string hint = switch_hint(operand);
    for (const std::string& text : texts) EXPECT_NE(hint.find(text), std::string::npos) << hint;
  }
  // The operand is judged as a whole: "/tmp/x" ends in what could be /x, but "tmp" is no switch,
  // so there is no hint. "/" has no switch letter at all. An empty string means no hint.
  for (const char* path : {"/tmp/x", "/home", "relative", "/"})
    EXPECT_EQ(switch_hint(path), "") << path;
}

TEST(ScannerOptions, GnuOptionsStandApartFromTheDriveText) {
  // Options stand on both sides of the drive text, and the "3" after -j must be taken as its value
  // and not joined to "c:/g".
  auto parsed = parse_command_line({"--no-wait", "-j", "3", "c:/g", "--database=/db"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options& o = std::get<Options>(parsed);
  EXPECT_EQ(o.wait_for_key, WaitForKey::never);
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_EQ(o.database, "/db");
  EXPECT_EQ(o.drive_letter, 'C');

  auto help = parse_command_line({"--help"});
  ASSERT_TRUE(std::holds_alternative<Options>(help));
  EXPECT_TRUE(std::get<Options>(help).help);  // no drive needed
  // The number may also be attached to the letter: "-j8" gives 8 threads.
  auto jobs = parse_command_line({"-j8", "x:"});
  ASSERT_TRUE(std::holds_alternative<Options>(jobs));
  EXPECT_EQ(std::get<Options>(jobs).jobs, 8u);
  // Neither --wait nor --no-wait was given, so the default stays.
  EXPECT_EQ(std::get<Options>(jobs).wait_for_key, WaitForKey::when_menu);
}

// Whether the result waits for a key is the scanner's own rule unless --wait or --no-wait says,
// the last of them winning. A command line with a fault still tells what its words before the
// fault asked, so that its message can wait for a key as well.
TEST(ScannerOptions, TheLastOfWaitAndNoWaitWins) {
  // In the row with "--bogus" the fault comes before "--no-wait", which is therefore not read, and
  // "--wait" stands: always. In "--no-wait", "c:/k" the fault is in the drive text, and the option
  // before it still counts: never. Rows with no fault follow the last of the two options.
  const std::pair<std::vector<std::string>, WaitForKey> table[] = {
      {{"c:/g"}, WaitForKey::when_menu},
      {{"--wait", "c:/g"}, WaitForKey::always},
      {{"c:/g", "--no-wait"}, WaitForKey::never},
      {{"--wait", "--no-wait", "c:/g"}, WaitForKey::never},
      {{"--no-wait", "c:/g", "--wait"}, WaitForKey::always},
      {{"--no-wait", "c:/k"}, WaitForKey::never},
      {{"--wait", ":/g"}, WaitForKey::always},
      {{"--wait", "--bogus", "--no-wait", "c:"}, WaitForKey::always},
      {{"c:/k"}, WaitForKey::when_menu},
  };
  for (const auto& [words, wait] : table) {
    std::string shown;
    for (const auto& w : words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    const auto parsed = parse_command_line(words);
    // Both alternatives carry wait_for_key, and the table does not say which one a row gives, so
    // the test follows whichever came back.
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
      EXPECT_EQ(error->wait_for_key, wait);
    } else {
      EXPECT_EQ(std::get<Options>(parsed).wait_for_key, wait);
    }
  }
  // If this line were accepted, std::get would throw and the test would fail by the exception.
  EXPECT_NE(std::get<UsageError>(parse_command_line({"--wait=1", "c:"}))
                .message.find("--wait takes no value"),
            std::string::npos);
}

TEST(ScannerOptions, JsonTakesAFileOrADashForStandardOutput) {
  // As the value of --json, "-" means standard output and is not counted as the operand "-". A
  // blank inside the file name is kept, because the words are not cut again.
  const std::pair<std::vector<std::string>, std::string> table[] = {
      {{"--json", "-", "c:/g"}, "-"},
      {{"--json=-", "/tmp"}, "-"},
      {{"c:/g", "--json", "out.json"}, "out.json"},
      {{"--json", "/tmp/a b.json", "--", "/tmp"}, "/tmp/a b.json"},
  };
  for (const auto& [words, file] : table) {
    SCOPED_TRACE(file);
    auto parsed = parse_command_line(words);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
    EXPECT_EQ(std::get<Options>(parsed).json, file);
  }
  auto without = parse_command_line({"c:/g"});
  ASSERT_TRUE(std::holds_alternative<Options>(without));
  // Without the option json holds no value, which a reader can tell apart from "-" or a file name.
  EXPECT_FALSE(std::get<Options>(without).json);
}

TEST(ScannerOptions, IgnoredSwitchesAreRememberedForTheNotice) {
  auto parsed = parse_command_line({"c:/m/Z12345"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  // Kept in the order typed, each with its slash, and with the digits that belong to /Z, so that
  // "/Z12345" is one entry.
  EXPECT_EQ(std::get<Options>(parsed).ignored, (std::vector<std::string>{"/m", "/Z12345"}));
}

}  // namespace
}  // namespace vexatron
