// The history of checks with the real vexatron: every check leaves its report (for people, and
// as the same JSON events as --json) in the history folder, the summary's last line names it,
// --history lists the checks and --history-show prints one; a history that cannot be written is
// one warning and changes no exit status; on a terminal the end recaps what was found, by hand
// and on the menu's result screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "menu_c_action.hpp"
#include "scanner_process.hpp"
#include "support/pty_session.hpp"
#include "temp_tree.hpp"

namespace vexatron {
namespace {

using testing::eicar;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::run_scanner;
using testing::RunOptions;
using testing::screen_has;
using testing::TempTree;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// The files in `folder` (none when it is not there).
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "2026-12-25T12:05:31+01:00": ISO 8601 to the second, with the local offset.
bool is_local_iso_time(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd+dd:dd";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    const bool fits = shape[i] == 'd'   ? digit
                      : shape[i] == '+' ? text[i] == '+' || text[i] == '-'
                                        : text[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

int lines_holding(const std::string& text, const std::string& part) {
  int n = 0;
  for (const std::string& line : lines_of(text))
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tree.root().c_str(), 0755);
    infected = tree.write("t/found/eicar.com", eicar());
    tree.write("t/found/readme.txt", "nothing here");
    tree.write("clean/readme.txt", "nothing here either");
    env["XDG_DATA_HOME"] = tree.path("data");
    env["XDG_CONFIG_HOME"] = tree.path("config");
    env["XDG_STATE_HOME"] = tree.path("state");
    env["HOME"] = tree.path("home");
    std::filesystem::create_directories(tree.path("home"));
    folder = tree.path("state/vexatron/history");
  }

  Ran vexatron(std::vector<std::string> arguments, RunOptions run = {}) {
    run.environment = env;
    for (const auto& [k, v] : extra_env) run.environment[k] = v;
    return run_scanner(arguments, run);
  }
  Ran check(const std::string& target, std::vector<std::string> extra = {}, RunOptions run = {}) {
    std::vector<std::string> args = {"--database", VEXATRON_TEST_SIGNATURES, "--no-wait"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    return vexatron(args, run);
  }

  TempTree tree;
  std::string infected, folder;
  std::map<std::string, std::string> env, extra_env;
};

TEST_F(History, EveryCheckLeavesItsReportWhichTheHistoryListsAndShows) {
  const std::string json = tree.path("check.json");
  const Ran ran = check(tree.path("t") + ":/g/l", {"--json", json});
  ASSERT_EQ(ran.exit_code, 1) << ran.err;

  // The summary's last line names the report for people, which holds what the screen said.
  const std::vector<std::string> out = lines_of(ran.out);
  ASSERT_FALSE(out.empty());
  const std::string said = "Report saved: ";
  ASSERT_TRUE(out.back().starts_with(said + folder + "/") && out.back().ends_with(".txt"))
      << ran.out;
  const std::string report = out.back().substr(said.size());
  const std::string id = report.substr(folder.size() + 1, report.size() - folder.size() - 5);
  ASSERT_EQ(id.find_first_not_of("0123456789-"), std::string::npos) << id;
  const std::string text = TempTree::read(report);
  EXPECT_TRUE(text.starts_with("=== vexatron report of ")) << text;
  EXPECT_THAT(text, HasSubstr(infected + ": infected with Vexatron.Test.Eicar"));
  EXPECT_THAT(text, HasSubstr("Files checked: 2, data: "));
  EXPECT_THAT(text, HasSubstr("Infected: 1, quarantined: 0, deleted: 0"));

  // The JSON beside it holds the very events --json got.
  EXPECT_EQ(TempTree::read(folder + "/" + id + ".json"), TempTree::read(json));

  // Private: the folder 0700, every file 0600.
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  for (const std::string& name : names_in(folder)) {
    ASSERT_EQ(::stat((folder + "/" + name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
  }

  const Ran listed = vexatron({"--history"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const std::vector<std::string> rows = lines_of(listed.out);
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  const std::vector<std::string> fields = fields_of(rows[0]);
  ASSERT_EQ(fields.size(), 7u) << rows[0];
  EXPECT_EQ(fields[0], id);
  EXPECT_TRUE(is_local_iso_time(fields[1])) << fields[1];
  EXPECT_EQ(fields[2], tree.path("t"));
  EXPECT_EQ(fields[3], "1");  // the exit status
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 4, fields.end()),
            (std::vector<std::string>{"2", "1", "0"}));  // checked, found, not checked

  const Ran shown = vexatron({"--history-show", id});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, text);

  const Ran unknown = vexatron({"--history-show", "19990101-000000-1"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, HasSubstr("19990101-000000-1"));
}

// Which runs leave a record: every check, by its plain paths or the DOS form, whatever it found;
// neither one under --no-history nor the commands that check nothing.
TEST_F(History, EveryCheckAndNothingElseLeavesARecord) {
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    bool check;  // a check, given the signatures and --no-wait
    std::size_t records;
  } table[] = {
      {"a check of plain paths", {tree.path("clean")}, true, 1},
      {"a check in the DOS form", {tree.path("t") + ":/g"}, true, 1},
      {"two paths, one check", {tree.path("clean"), tree.path("t")}, true, 1},
      {"--no-history", {"--no-history", tree.path("t") + ":/g"}, true, 0},
      {"--list-drives", {"--list-drives"}, false, 0},
      {"--quarantine-list", {"--quarantine-list"}, false, 0},
      {"--cache-clear", {"--cache-clear"}, false, 0},
      {"--history", {"--history"}, false, 0},
      {"a usage error", {"c:/k"}, false, 0},
      {"a path that is not there", {tree.path("none")}, true, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(tree.path("state"));
    const Ran ran = row.check ? [&] {
      std::vector<std::string> extra(row.arguments.begin(), row.arguments.end() - 1);
      return check(row.arguments.back(), extra);
    }()
                              : vexatron(row.arguments);
    EXPECT_FALSE(ran.timed_out);
    std::size_t reports = 0;
    for (const std::string& name : names_in(folder)) reports += name.ends_with(".txt") ? 1 : 0;
    EXPECT_EQ(reports, row.records) << ran.out << ran.err;
    if (row.records == 0) {
      EXPECT_THAT(ran.out + ran.err, Not(HasSubstr(folder))) << "no report named";
    }
  }
}

// Without XDG_STATE_HOME the history is under ~/.local/state.
TEST_F(History, WithoutXdgStateHomeTheHistoryIsInTheHomeFolder) {
  env.erase("XDG_STATE_HOME");
  const Ran ran = check(tree.path("clean"));
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const std::string home_folder = tree.path("home/.local/state/vexatron/history");
  EXPECT_THAT(lines_of(ran.out).back(), HasSubstr(home_folder + "/")) << ran.out;
  EXPECT_EQ(lines_of(vexatron({"--history"}).out).size(), 1u);
}

// A history folder others could write, one that is a link, a full disk: the check runs as it would
// without a history, says so in one line, and ends with the status of what it found, never 2;
// nothing is left half-written.
TEST_F(History, AHistoryThatCannotBeWrittenIsOneWarningAndChangesNoStatus) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime writes a file of its own before main, and "
                  "the file-size limit ends it there";
#endif
  const auto open_folder = [&] {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
  };
  const auto linked_folder = [&] {
    std::filesystem::create_directories(tree.path("elsewhere"));
    ::chmod(tree.path("elsewhere").c_str(), 0700);
    std::filesystem::create_directories(tree.path("state/vexatron"));
    std::filesystem::create_symlink(tree.path("elsewhere"), folder);
  };
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::optional<rlim_t> file_size_limit;
    std::string why;
  } table[] = {
      {"a folder others could write", open_folder, std::nullopt, "open to other users"},
      {"a folder that is a link", linked_folder, std::nullopt, "link"},
      {"a full disk", [] {}, 0, "File too large"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(tree.path("state"));
    std::filesystem::remove_all(tree.path("elsewhere"));
    extra_env.clear();
    row.prepare();
    for (const std::string& target : {tree.path("clean"), tree.path("t") + ":/g/l"}) {
      SCOPED_TRACE(target);
      RunOptions run;
      run.file_size_limit = row.file_size_limit;
      const Ran ran = check(target, {"--english"}, run);
      EXPECT_EQ(ran.signal, 0);
      EXPECT_EQ(ran.exit_code, target.ends_with("/l") ? 1 : 0) << ran.out << ran.err;
      const std::string all = ran.out + ran.err;
      EXPECT_EQ(lines_holding(all, "no record of this check is kept"), 1) << all;
      EXPECT_THAT(all, HasSubstr(row.why));
      EXPECT_THAT(all, Not(HasSubstr("Report saved:")));
      EXPECT_THAT(ran.out, HasSubstr("Files checked: "));
      std::vector<std::string> left = names_in(folder);
      if (row.why == "link") left = names_in(tree.path("elsewhere"));
      EXPECT_EQ(left, std::vector<std::string>{}) << "nothing written or left half-written";
    }
  }
}

// The last 100 checks are kept: the 101st takes the place of the oldest.
TEST_F(History, KeepsTheLastHundredChecks) {
  std::string first;
  for (int n = 1; n <= 101; ++n) {
    const Ran ran = check(tree.path("clean"));
    ASSERT_EQ(ran.exit_code, 0) << n << ": " << ran.err;
    if (n == 1) first = fields_of(lines_of(vexatron({"--history"}).out).at(0)).at(0);
  }
  const std::vector<std::string> rows = lines_of(vexatron({"--history"}).out);
  EXPECT_EQ(rows.size(), 100u);
  for (const std::string& row : rows) EXPECT_NE(fields_of(row).at(0), first);
  EXPECT_EQ(names_in(folder).size(), 3u * 100) << "each check's files, and nothing else";
}

// On a terminal, the end of a check recaps at most 20 of its findings and files not checked,
// then how many more there were and how to read them all.
class HistoryOnATerminal : public History {
 protected:
  vexa::e2e::SessionOptions on_terminal(std::vector<std::string> arguments, int rows = 60) {
    vexa::e2e::SessionOptions o;
    o.program = VEXATRON_BINARY;
    o.rows = rows;
    o.columns = 200;
    o.arguments = std::move(arguments);
    for (const auto& [k, v] : env) o.environment_changes.emplace_back(k, v);
    o.environment_changes.emplace_back("VEXATRON_DATABASE", VEXATRON_TEST_SIGNATURES);
    o.environment_changes.emplace_back("VEXAMENU", "1");  // the end waits for a key
    return o;
  }
  // A folder of `infected_files` findings and `locked_files` encrypted archives, which are not
  // checked.
  std::string make_tree(int infected_files, int locked_files) {
    const std::string name =
        "many-" + std::to_string(infected_files) + "-" + std::to_string(locked_files);
    std::filesystem::create_directories(tree.path(name));
    for (int i = 0; i < infected_files; ++i)
      tree.write(name + "/v" + std::to_string(100 + i) + ".com", eicar());
    for (int i = 0; i < locked_files; ++i)
      tree.write(name + "/locked" + std::to_string(i) + ".zip",
                 testing::zip_archive({{"a.txt", "x"}}, "secret"));
    return tree.path(name);
  }
  static std::vector<std::string> rows_of(const vexa::e2e::PtySession& s) {
    std::vector<std::string> rows;
    for (int row = 1; row <= s.rows(); ++row) rows.push_back(s.row_text(row));
    return rows;
  }
};

TEST_F(HistoryOnATerminal, TheEndRecapsAtMostTwentyFindings) {
  const struct {
    int infected;
    int locked;
    std::size_t recapped;
    std::string more;
    int status;
  } table[] = {
      {22, 3, 20, " and 5 more: vexatron --history-show ", 1},
      {2, 1, 3, "", 1},
      {0, 2, 2, "", 3},
      {0, 0, 0, "", 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::to_string(row.infected) + " found, " + std::to_string(row.locked) +
                 " locked");
    const std::string root = make_tree(row.infected, row.locked);
    vexa::e2e::PtySession session(on_terminal({root + ":/g/l"}));
    session.start();
    ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
        << session.dump();
    const std::vector<std::string> rows = rows_of(session);
    const auto heading = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
      return r.starts_with("Found or not checked:");
    });
    if (row.recapped == 0) {
      EXPECT_EQ(heading, rows.end()) << session.dump();
    } else {
      ASSERT_NE(heading, rows.end()) << session.dump();
      std::size_t recapped = 0;
      auto at = heading + 1;
      for (; at != rows.end() &&
             (at->find(": infected with Vexatron.Test.Eicar") != std::string::npos ||
              at->find(": not checked (encrypted") != std::string::npos);
           ++at)
        ++recapped;
      EXPECT_EQ(recapped, row.recapped) << session.dump();
      ASSERT_NE(at, rows.end());
      if (row.more.empty()) {
        EXPECT_THAT(*at, HasSubstr("Press any key")) << session.dump();
      } else {
        EXPECT_THAT(*at, HasSubstr(row.more)) << session.dump();
        const std::string id = fields_of(lines_of(vexatron({"--history"}).out).back()).at(0);
        EXPECT_THAT(*at, HasSubstr("--history-show " + id)) << session.dump();
      }
    }
    session.send(" ");
    EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::exited_with(row.status));
  }
}

// A check cut short by Ctrl+C is a check too: its record holds the interrupted summary, listed
// with the status a shell sees for SIGINT.
TEST_F(HistoryOnATerminal, ACheckCutByCtrlCLeavesItsRecord) {
  vexa::e2e::PtySession session(on_terminal({tree.path("t") + ":/f/g/q/l"}));
  session.start();
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "(y/n)"); })) << session.dump();
  session.send("\x03");
  ASSERT_TRUE(session.wait_until([&] { return screen_has(session, "Press any key"); }))
      << session.dump();
  EXPECT_TRUE(screen_has(session, "Report saved: " + folder + "/")) << session.dump();
  session.send(" ");
  EXPECT_EQ(session.wait_for_exit(), vexa::e2e::ExitStatus::killed_by(SIGINT));
  const std::vector<std::string> rows = lines_of(vexatron({"--history"}).out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(fields_of(rows[0]).at(3), std::to_string(128 + SIGINT));
  const Ran shown = vexatron({"--history-show", fields_of(rows[0]).at(0)});
  EXPECT_THAT(shown.out, HasSubstr("Check interrupted by Ctrl+C."));
  EXPECT_TRUE(std::filesystem::exists(infected));
}

// The menu's result screen shows what was found, not only what scrolled by last.
TEST_F(HistoryOnATerminal, TheMenusResultScreenShowsWhatWasFound) {
  const std::string root = make_tree(25, 0);
  tree.write("config/vexatron/drives", "C: " + root + "\n");
  vexa::e2e::PtySession session;
  std::map<std::string, std::string> environment = env;
  environment["VEXATRON_DATABASE"] = VEXATRON_TEST_SIGNATURES;
  ASSERT_TRUE(testing::scan_c_from_menu(session, environment));
  EXPECT_TRUE(screen_has(session, "Found or not checked:")) << session.dump();
  EXPECT_TRUE(screen_has(session, " and 5 more: vexatron --history-show ")) << session.dump();
  int findings = 0;
  for (const std::string& row : rows_of(session))
    findings += row.find(": infected with Vexatron.Test.Eicar") != std::string::npos ? 1 : 0;
  EXPECT_EQ(findings, 20) << session.dump();
}

}  // namespace
}  // namespace vexatron
