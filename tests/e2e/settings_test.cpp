// The settings file and its editor in the real program: the editor's screen, answers that leave
// the file alone, answers that replace it and are used by the next scan, a read-only file, and a
// file whose first field cannot be read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>

#include "console/cp866.hpp"
#include "support/menu_screen.hpp"
#include "support/program_texts.hpp"
#include "support/pty_session.hpp"

namespace vexa::e2e {
namespace {

const CellLook white_on_cyan{15, 3, false};

// Presses F and waits for the editor's prompt with the cursor shown behind it.
::testing::AssertionResult open_editor(PtySession& session) {
  session.send("f");
  const bool shown = session.wait_until([&] {
    return session.text(2, 1, 49) == new_setting_prompt && session.cursor_visible() &&
           session.cursor_row() == 2 && session.cursor_column() == 50;
  });
  if (shown) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no editor prompt" << session.dump();
}

std::string padded(const std::string& text) {
  return text + std::string(80 - text.size(), ' ');
}

struct EditorCase {
  const char* name;
  std::optional<std::string> file_before;  // nullopt: no settings file
  std::string shown;                       // the current setting behind the label
  const char* answer;                      // an answer that changes nothing
  std::string file_after;
};

class SettingsEditor : public ::testing::TestWithParam<EditorCase> {};

TEST_P(SettingsEditor, ShowsTableAndCurrentSettingAndAnEmptyAnswerKeepsTheFile) {
  const EditorCase& c = GetParam();
  PtySession session;
  if (c.file_before) write_file(session.settings_path(), *c.file_before);
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(open_editor(session));

  for (int row = 1; row <= 25; ++row) {
    std::string expected(80, ' ');
    if (row == 2) expected = padded(new_setting_prompt);
    if (row >= 7 && row <= 17) expected = padded(option_table[row - 7]);
    if (row == 23) expected.replace(22, 20 + c.shown.size(), current_setting_label + c.shown);
    EXPECT_EQ(session.row_text(row), expected)
        << "row " << row << ": " << cp866_to_utf8(session.row_text(row));
    EXPECT_EQ("", session.cells_unlike(row, 1, 80, white_on_cyan));
  }

  session.send(c.answer);
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
  EXPECT_EQ(read_file(session.settings_path()), c.file_after);
}

INSTANTIATE_TEST_SUITE_P(
    CurrentSettings, SettingsEditor,
    ::testing::Values(
        EditorCase{"NoFileIsCreatedWithTheDefault", std::nullopt, "/f/g", "\r", "/f/g\r\n"},
        EditorCase{"PlainValue", "/f/g/x\r\nmore\r\n", "/f/g/x", "\r", "/f/g/x\r\nmore\r\n"},
        EditorCase{"BlanksOnlyAnswer", "/f/g/x\r\n", "/f/g/x", "   \r", "/f/g/x\r\n"},
        EditorCase{"QuotedValueKeepsItsComma", "\"/a,/b\"\r\n", "/a,/b", "\r", "\"/a,/b\"\r\n"},
        EditorCase{"EmptyFirstLineShowsTheLabelAlone", "\r\n/z\r\n", "", "\r", "\r\n/z\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StoreCase {
  const char* name;
  const char* typed;
  const char* stored;
  std::vector<std::string> next_scan;
};

class StoredSetting : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoredSetting, IsWrittenWithCrLfAndUsedByTheNextScan) {
  const StoreCase& c = GetParam();
  PtySession session;
  write_file(session.settings_path(), "/old\r\n");
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(open_editor(session));
  session.send(c.typed);
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
  EXPECT_EQ(read_file(session.settings_path()), c.stored);

  session.send("c");
  ASSERT_TRUE(session.wait_until([&] { return session.text(18, 20, 39) == when_ready_prompt; }))
      << session.dump();
  session.send(" ");
  ASSERT_TRUE(session.wait_until([&] { return session.scan_log().size() == c.next_scan.size(); }));
  ASSERT_TRUE(session.wait_until([&] { return start_screen_shown(session); })) << session.dump();
  EXPECT_EQ(session.scan_log(), c.next_scan);
}

INSTANTIATE_TEST_SUITE_P(
    TypedSettings, StoredSetting,
    ::testing::Values(StoreCase{"Plain", "/f/g/s\r", "/f/g/s\r\n", {"[c:/f/g/s]"}},
                      StoreCase{"CommaEndsTheAnswer", "/f, /g\r", "/f\r\n", {"[c:/f]"}},
                      StoreCase{"LeadingBlanksDroppedInnerAndTrailingKept",
                                "  /q /r \r",
                                "/q /r \r\n",
                                {"[c:/q][/r]"}},
                      StoreCase{"QuotesAreNotStored", "\"/a,/b\"\r", "/a,/b\r\n", {"[c:/a]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, ReadOnlyFileIsShownButANewSettingEndsWithReport75) {
  PtySession session;
  write_file(session.settings_path(), "/x\r\n");
  // No write bit at all: the program counts the file as read-only even for root.
  std::filesystem::permissions(session.settings_path(), std::filesystem::perms(0444));
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(open_editor(session));
  EXPECT_EQ(session.text(23, 23, 22), current_setting_label + "/x");
  session.send("/s\r");
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  // The prompt's line end leaves the cursor on row 3; the report starts a row below.
  EXPECT_GT(report_length(session, 4, 75), 0) << session.dump();
  EXPECT_EQ(read_file(session.settings_path()), "/x\r\n");
  EXPECT_TRUE(same_modes(session.modes_before_start(), session.modes_now()));
}

// A rename succeeds over most files, but not over an immutable one (nor another user's file in a
// sticky directory): the store is refused with report 75 and the file keeps its bytes, where the
// recovery once cut it and wrote the default before the report appeared.
TEST(SettingsFile, FileThatCannotBeReplacedKeepsItsBytesAndEndsWithReport75) {
  SessionOptions options;
  options.capture_stderr = true;
  PtySession session(options);
  write_file(session.settings_path(), "/mine\r\n");
  const std::string attribute = "chattr +i '" + session.settings_path().string() + "' 2>/dev/null";
  if (std::system(attribute.c_str()) != 0) {
    GTEST_SKIP() << "an immutable file needs root and a file system with attributes";
  }
  ASSERT_TRUE(start_menu(session)) << session.dump();
  ASSERT_TRUE(open_editor(session));
  session.send("/new\r");
  const ExitStatus status = session.wait_for_exit();
  std::system(("chattr -i '" + session.settings_path().string() + "'").c_str());
  ASSERT_EQ(status, ExitStatus::exited_with(0)) << session.dump();
  EXPECT_GT(report_length(session, 4, 75), 0) << session.dump();
  EXPECT_EQ(read_file(session.settings_path()), "/mine\r\n");
  for (const auto& entry : std::filesystem::directory_iterator(session.work_dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".vexamenu.ini.", 0), std::string::npos)
        << "temporary file left: " << entry.path();
  }
  EXPECT_NE(session.captured_stderr().find("may not be replaced"), std::string::npos)
      << session.captured_stderr();
}

// Tells when a file whose name starts with a given prefix is made in a folder.
class CreationWatch {
 public:
  explicit CreationWatch(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0)
      ADD_FAILURE() << "inotify on " << folder;
  }
  ~CreationWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  // Waits up to `limit` for the creation.
  bool wait_for(std::string_view prefix, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, 10) <= 0) continue;
      alignas(inotify_event) char events[4096];
      const ssize_t got = ::read(fd_, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::string_view(event->name).substr(0, prefix.size()) == prefix)
          return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// A kill -9 at any moment of a store leaves the old value or the new one, each whole, never a
// missing, empty or cut file. One run in three kills at a random time in the first few hundred
// microseconds after the answer's Enter, where the store begins; the others as soon as the store's
// temporary file appears, or a little later, within the write and the fsync that take most of a
// store's time. A temporary file left behind proves that the kill fell between the start of the
// store and its rename, and enough runs must have done so; the loop goes on (up to a bound) until
// they have, so a fast disk does not make the test pass without proving anything.
TEST(SettingsFile, KillDuringAStoreLeavesTheOldOrTheNewValueWhole) {
  constexpr int least_runs = 24;
  constexpr int most_runs = 240;
  constexpr int least_kills_within_the_store = 8;
  constexpr int early_kill_us = 300;
  constexpr int latest_kill_in_store_us = 2000;
  const std::string temporary_prefix = ".vexamenu.ini.";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> early_delay_us(0, early_kill_us);
  std::uniform_int_distribution<int> in_store_delay_us(0, latest_kill_in_store_us);
  int runs = 0;
  int old_kept = 0;
  int new_stored = 0;
  int within_the_store = 0;
  for (; runs < most_runs && (runs < least_runs || within_the_store < least_kills_within_the_store);
       ++runs) {
    SCOPED_TRACE("run " + std::to_string(runs) + ", seed " + std::to_string(seed));
    PtySession session;
    write_file(session.settings_path(), "/old\r\n");
    ASSERT_TRUE(start_menu(session)) << session.dump();
    ASSERT_TRUE(open_editor(session));
    CreationWatch watch(session.work_dir());
    session.send("/new/value\r");
    if (runs % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(early_delay_us(random)));
    } else {
      ASSERT_TRUE(watch.wait_for(temporary_prefix, std::chrono::seconds(20)))
          << "the store made no temporary file" << session.dump();
      // Half of these at once, the others spread over the store's later steps.
      if (runs % 3 == 2)
        std::this_thread::sleep_for(std::chrono::microseconds(in_store_delay_us(random)));
    }
    session.send_signal(SIGKILL);
    ASSERT_EQ(session.wait_for_exit(), ExitStatus::killed_by(SIGKILL));
    const std::string bytes = read_file(session.settings_path());
    if (bytes == "/old\r\n") {
      ++old_kept;
    } else if (bytes == "/new/value\r\n") {
      ++new_stored;
    } else {
      ADD_FAILURE() << "the settings file holds \"" << bytes << "\"";
    }
    for (const auto& entry : std::filesystem::directory_iterator(session.work_dir())) {
      if (entry.path().filename().string().rfind(temporary_prefix, 0) == 0) {
        ++within_the_store;
        // Killed before the rename, the store cannot have replaced the file.
        EXPECT_EQ(bytes, "/old\r\n");
        break;
      }
    }
  }
  std::printf(
      "kill loop (seed %u): %d kills, old value kept %d, new value stored %d, "
      "killed between the start of the store and its rename %d\n",
      seed, runs, old_kept, new_stored, within_the_store);
  EXPECT_GE(within_the_store, least_kills_within_the_store)
      << "too few kills fell within a store to prove anything, in " << runs << " runs";
  RecordProperty("old_kept", old_kept);
  RecordProperty("new_stored", new_stored);
  RecordProperty("within_the_store", within_the_store);
}

struct UnreadableCase {
  const char* name;
  const char* key;
  const char* after_prompt;  // nullptr: the action reads the settings without a prompt
  int report_row;
  std::string file;
};

class UnreadableSettings : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableSettings, EndTheProgramWithReport55AndStayAsTheyWere) {
  const UnreadableCase& c = GetParam();
  // Standard error apart, so that the explanation after the report does not move the cursor.
  SessionOptions options;
  options.capture_stderr = true;
  PtySession session(options);
  write_file(session.settings_path(), c.file);
  ASSERT_TRUE(start_menu(session)) << session.dump();
  session.send(c.key);
  if (c.after_prompt != nullptr) {
    ASSERT_TRUE(session.wait_until([&] { return session.text(18, 20, 39) == when_ready_prompt; }))
        << session.dump();
    session.send(c.after_prompt);
  }
  ASSERT_EQ(session.wait_for_exit(), ExitStatus::exited_with(0)) << session.dump();
  const int length = report_length(session, c.report_row, 55);
  EXPECT_GT(length, 0) << session.dump();
  // Once the terminal is given back, the cursor starts a fresh line below the report.
  EXPECT_TRUE(session.cursor_visible());
  EXPECT_EQ(session.cursor_row(), c.report_row + 1);
  EXPECT_EQ(session.cursor_column(), 1);
  EXPECT_EQ(read_file(session.settings_path()), c.file);
  EXPECT_TRUE(session.scan_log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableSettings,
    ::testing::Values(
        // The prompt's line end puts the cursor on row 19; the report goes one row lower.
        UnreadableCase{"ScanWithoutLineEnd", "c", " ", 20, "/f/g"},
        // The table's last line end leaves the cursor on row 18.
        UnreadableCase{"EditorWithoutLineEnd", "f", nullptr, 19, "/f/g"},
        UnreadableCase{"EditorEmptyFile", "F", nullptr, 19, ""},
        UnreadableCase{"ScanCtrlZInsideTheValue", "C", "x", 20, "/f\x1a/g\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa::e2e
