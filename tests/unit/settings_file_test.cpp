// SettingsFile through the real error trap and the real file channels, in a fresh temporary
// directory: what each read, recovery and store leaves in the file, the value it yields, and the
// unhandled-error report that ends the program when the recovery cannot help.
#include "shell/settings_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/shell_fixture.hpp"

namespace vexa {
namespace {

using testing::ShellFixture;

// The row that begins with "Error", up to its last non-blank byte and the blank behind it; none
// when no report was written. The report is light grey on black.
std::optional<std::string> report_row(const ShellFixture& shell) {
  for (int row = 1; row <= screen_rows; ++row) {
    const std::string text = shell.display.text(row);
    if (text.rfind("Error", 0) != 0) continue;
    EXPECT_EQ(shell.display.grid.at(row, 1).attribute, CellAttribute::of(7, 0));
    return text.substr(0, text.find_last_not_of(' ') + 2);
  }
  return std::nullopt;
}

std::string report_of(int error, int location) {
  return "Error " + std::to_string(error) + "  at pgm-ctr: " + std::to_string(location) + " ";
}

// What a procedure came to: its value, or the report row it ended the program with.
struct Outcome {
  std::optional<std::string> value;
  std::optional<std::string> report;
};

Outcome run(const ShellFixture& shell, const std::function<std::string()>& procedure) {
  Outcome outcome;
  try {
    outcome.value = procedure();
  } catch (const ProgramEndSignal&) {
    outcome.report = report_row(shell).value_or("(ended without a report)");
  }
  return outcome;
}

ErrorNumber failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.number();
  }
  return ErrorNumber::none;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  Outcome run(const std::function<std::string()>& procedure) { return vexa::run(shell, procedure); }
  Outcome read() {
    return run([&] { return settings.read_settings(); });
  }
  Outcome store(const std::string& value) {
    return run([&] {
      settings.store_settings(value);
      return std::string();
    });
  }

  ShellFixture shell;
  SettingsFile settings{shell.services};
};

TEST_F(SettingsFileTest, NamesAndDefaultHaveTheirLengths) {
  EXPECT_EQ(SettingsFile::file_name.size(), 12u);
  EXPECT_EQ(SettingsFile::default_options.size(), 4u);
}

// nullopt in `content` stands for a missing file; nullopt in `after` for "unchanged".
struct ReadCase {
  const char* label;
  std::optional<std::string> content;
  std::optional<std::string> value;
  std::optional<std::string> report;
  std::optional<std::string> after;
};

const std::vector<ReadCase>& read_cases() {
  static const std::vector<ReadCase> cases = {
      {"missing file is created with the default", std::nullopt, "/f/g", std::nullopt,
       std::string("/f/g\r\n")},
      {"first line", "/f/g/s\r\n", "/f/g/s", std::nullopt, std::nullopt},
      {"leading blanks dropped", "   /f\r\n", "/f", std::nullopt, std::nullopt},
      {"trailing blank kept", "/f \r\n", "/f ", std::nullopt, std::nullopt},
      {"comma ends the value", "/f,/g\r\n", "/f", std::nullopt, std::nullopt},
      {"quoted value keeps its comma", "\"/f,/g\"\r\n", "/f,/g", std::nullopt, std::nullopt},
      {"only the first line counts", "/a\r\n/b\r\n", "/a", std::nullopt, std::nullopt},
      {"empty first line", "\r\n/f\r\n", "", std::nullopt, std::nullopt},
      {"300-byte line", std::string(300, 's') + "\r\n", std::string(255, 's'), std::nullopt,
       std::nullopt},
      // The recovery meets channel 1 still open for reading, so its own open fails.
      {"no line end", "/f/g", std::nullopt, report_of(55, 321), std::nullopt},
      {"empty file", "", std::nullopt, report_of(55, 321), std::nullopt},
      {"blanks only", "    ", std::nullopt, report_of(55, 321), std::nullopt},
      {"Ctrl-Z inside the value", "/f\x1A/g\r\n", std::nullopt, report_of(55, 321), std::nullopt},
      {"unterminated quote", "\"/f/g\r\n", std::nullopt, report_of(55, 321), std::nullopt},
  };
  return cases;
}

TEST_F(SettingsFileTest, ReadSettingsYieldsTheFirstFieldOrEndsWithTheReport) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.label);
    ShellFixture fresh;
    SettingsFile reader(fresh.services);
    if (c.content) fresh.write_settings(*c.content);
    const Outcome outcome = vexa::run(fresh, [&] { return reader.read_settings(); });
    EXPECT_EQ(outcome.value, c.value);
    EXPECT_EQ(outcome.report, c.report);
    EXPECT_EQ(fresh.settings_bytes(), c.after.value_or(c.content.value_or("")));
    if (outcome.value) {
      // The channel is closed again, and the recovery stays armed for the rest of the action.
      EXPECT_EQ(failure_of([&] { fresh.files.read_field(SettingsFile::channel); }),
                ErrorNumber::channel_not_open);
      EXPECT_TRUE(fresh.trap.armed());
      EXPECT_FALSE(fresh.trap.in_handler());
    }
  }
}

TEST_F(SettingsFileTest, RecoveryRunsTheFailedOpenAgainNotTheStepAfterIt) {
  // Were the read skipped after the recovery, the value would be empty.
  const Outcome outcome = read();
  EXPECT_EQ(outcome.value, "/f/g");
  EXPECT_EQ(shell.settings_bytes(), "/f/g\r\n");
  EXPECT_EQ(shell.trap.error_number(), ErrorNumber::none);
}

TEST_F(SettingsFileTest, ExistingFileInOtherLettersIsTheSettingsFile) {
  std::filesystem::remove("vexamenu.ini");
  {
    std::ofstream out("VEXAMENU.INI", std::ios::binary);
    out << "/upper\r\n";
  }
  EXPECT_EQ(read().value, "/upper");
  EXPECT_FALSE(shell.settings_exist());  // nothing was created in small letters
}

TEST_F(SettingsFileTest, ReadOnlyFileIsReadButNotStored) {
  shell.write_settings("/f\r\n");
  ASSERT_EQ(::chmod("vexamenu.ini", 0444), 0);
  EXPECT_EQ(read().value, "/f");
  const Outcome outcome = store("/new");
  EXPECT_EQ(outcome.report, report_of(75, 321));
  EXPECT_EQ(shell.settings_bytes(), "/f\r\n");
}

TEST_F(SettingsFileTest, DirectoryOfTheNameEndsWithAccessDenied) {
  std::filesystem::create_directory("vexamenu.ini");
  EXPECT_EQ(read().report, report_of(75, 321));
  EXPECT_TRUE(std::filesystem::is_directory("vexamenu.ini"));
}

TEST_F(SettingsFileTest, EditorReadLeavesTheChannelOpen) {
  shell.write_settings("/a,/b\r\n");
  const Outcome outcome = run([&] { return settings.open_and_read_settings(); });
  EXPECT_EQ(outcome.value, "/a");
  EXPECT_EQ(shell.files.read_field(SettingsFile::channel), "/b");
  EXPECT_TRUE(shell.trap.armed());
}

TEST_F(SettingsFileTest, EditorReadCreatesAMissingFile) {
  const Outcome outcome = run([&] { return settings.open_and_read_settings(); });
  EXPECT_EQ(outcome.value, "/f/g");
  EXPECT_EQ(shell.settings_bytes(), "/f/g\r\n");
}

TEST_F(SettingsFileTest, EditorReadOfAnEmptyFileEndsWithChannelAlreadyOpen) {
  shell.write_settings("");
  const Outcome outcome = run([&] { return settings.open_and_read_settings(); });
  EXPECT_EQ(outcome.report, report_of(55, 321));
  EXPECT_EQ(shell.settings_bytes(), "");
}

TEST_F(SettingsFileTest, StoredValueIsTheNextRead) {
  struct Case {
    const char* label;
    std::string stored;
    std::string bytes;
    std::string read_back;
  };
  const std::vector<Case> cases = {
      {"plain options", "/f/g/s", "/f/g/s\r\n", "/f/g/s"},
      {"trailing blank", "/f ", "/f \r\n", "/f "},
      // The editor hands over a quoted answer without its quotes, so the comma ends the next read.
      {"comma", "/f,/g", "/f,/g\r\n", "/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    shell.write_settings("/old\r\n");
    ASSERT_EQ(read().value, "/old");
    EXPECT_EQ(store(c.stored).value, "");
    EXPECT_EQ(shell.settings_bytes(), c.bytes);
    EXPECT_EQ(read().value, c.read_back);
  }
}

TEST_F(SettingsFileTest, StoreOfAVanishedFileCreatesIt) {
  shell.write_settings("/old\r\n");
  ASSERT_EQ(read().value, "/old");
  std::filesystem::remove("vexamenu.ini");
  EXPECT_EQ(store("/new").value, "");
  EXPECT_FALSE(shell.trap.in_handler());
  EXPECT_EQ(shell.settings_bytes(), "/new\r\n");
}

// A store that fails before the rename keeps the old value whole and leaves no temporary file.
// A failed write, fsync or close leaves channel 1 open, so the recovery's own open fails and the
// report is 55, as a failed write always gave. A refused rename (another user's file in a sticky
// directory, an immutable file) is a file that cannot be replaced: the channel is closed, the
// recovery finds the name taken and the report is 75, as a refused delete gave.
TEST_F(SettingsFileTest, FailedStoreKeepsTheOldValue) {
  struct Case {
    const char* label;
    int testing::FaultyFileOperations::*call;
    int error;
    int reported;
  };
  using Faulty = testing::FaultyFileOperations;
  const std::vector<Case> cases = {
      {"write, disk full", &Faulty::write_error, ENOSPC, 55},
      {"write, quota", &Faulty::write_error, EDQUOT, 55},
      {"fsync, device error", &Faulty::fsync_error, EIO, 55},
      {"fsync, disk full", &Faulty::fsync_error, ENOSPC, 55},
      {"close, device error", &Faulty::close_error, EIO, 55},
      {"rename not permitted", &Faulty::rename_error, EPERM, 75},
      {"rename, device error", &Faulty::rename_error, EIO, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ShellFixture fresh;
    SettingsFile file(fresh.services);
    fresh.write_settings("/old\r\n");
    ASSERT_EQ(vexa::run(fresh, [&] { return file.read_settings(); }).value, "/old");
    fresh.file_system.*c.call = c.error;
    const Outcome outcome = vexa::run(fresh, [&] {
      file.store_settings("/f/g/s");
      return std::string();
    });
    EXPECT_EQ(outcome.report, report_of(c.reported, 321));
    fresh.file_system.*c.call = 0;
    fresh.files.close_all();  // as the program's end does
    EXPECT_EQ(fresh.settings_bytes(), "/old\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fresh.directory.path()), {}), 1);
  }
}

TEST_F(SettingsFileTest, WritePastAFileSizeLimitKeepsTheOldValue) {
  shell.write_settings("/old\r\n");
  ASSERT_EQ(read().value, "/old");
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = previous;
  limited.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const Outcome outcome = store("/f/g/s");
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(outcome.report, report_of(55, 321));
  EXPECT_EQ(shell.settings_bytes(), "/old\r\n");
}

// In a directory the user may not write, the replacement cannot be made. The recovery must not
// then cut the still-writable file and write the default into it: the report appears and the
// file keeps its bytes.
TEST_F(SettingsFileTest, ReplaceThatCannotBeMadeKeepsTheOldValue) {
  shell.write_settings("/mine\r\n");
  ASSERT_EQ(read().value, "/mine");
  shell.file_system.create_error = EACCES;
  EXPECT_EQ(store("/new").report, report_of(75, 321));
  EXPECT_EQ(shell.settings_bytes(), "/mine\r\n");
}

// A store replaces the one file the read found; other letter-case variants stay as they are.
TEST_F(SettingsFileTest, StoreReplacesOnlyTheFileThatWasRead) {
  const auto write = [&](const char* name, const char* bytes) {
    std::ofstream(shell.directory.path() / name, std::ios::binary) << bytes;
  };
  const auto bytes_of = [&](const char* name) {
    std::ifstream in(shell.directory.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write("VEXAMENU.INI", "/upper\r\n");
  write("Vexamenu.Ini", "/mixed\r\n");
  shell.write_settings("/lower\r\n");
  ASSERT_EQ(read().value, "/lower");
  EXPECT_EQ(store("/new").value, "");
  EXPECT_EQ(shell.settings_bytes(), "/new\r\n");
  EXPECT_EQ(bytes_of("VEXAMENU.INI"), "/upper\r\n");
  EXPECT_EQ(bytes_of("Vexamenu.Ini"), "/mixed\r\n");

  // Without an exact match the lowest spelling is read, and that one is replaced.
  std::filesystem::remove("vexamenu.ini");
  ASSERT_EQ(read().value, "/upper");
  EXPECT_EQ(store("/newer").value, "");
  EXPECT_EQ(bytes_of("VEXAMENU.INI"), "/newer\r\n");
  EXPECT_EQ(bytes_of("Vexamenu.Ini"), "/mixed\r\n");
  EXPECT_FALSE(shell.settings_exist());
}

// A settings file that is a link (an unpacked archive can leave one) is never written through.
TEST_F(SettingsFileTest, LinkIsNeverWrittenThrough) {
  const std::filesystem::path outside = shell.directory.path() / "profile";
  std::ofstream(outside, std::ios::binary) << "export PATH\r\n";
  std::filesystem::create_directory("work");
  std::filesystem::current_path("work");
  std::filesystem::create_symlink("../profile", "vexamenu.ini");
  ASSERT_EQ(read().value, "export PATH");
  EXPECT_EQ(store("/new").value, "");
  EXPECT_FALSE(std::filesystem::is_symlink("vexamenu.ini"));
  std::ifstream in(outside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "export PATH\r\n");

  // A dangling link is not a missing file: the recovery creates nothing, anywhere.
  std::filesystem::remove("vexamenu.ini");
  std::filesystem::create_symlink("../elsewhere.ini", "vexamenu.ini");
  EXPECT_EQ(read().report, report_of(75, 321));
  EXPECT_FALSE(std::filesystem::exists(shell.directory.path() / "elsewhere.ini"));
  EXPECT_TRUE(std::filesystem::is_symlink("vexamenu.ini"));
}

// A FIFO with a writer or a link to a terminal would hold the program in read(); anything but a
// regular file is a file that cannot be read, refused at once.
TEST_F(SettingsFileTest, OnlyARegularFileIsReadAndNothingWaits) {
  ASSERT_EQ(::mkfifo("vexamenu.ini", 0644), 0);
  const int writer = ::open("vexamenu.ini", O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(read().report, report_of(75, 321));
  ::close(writer);
  std::filesystem::remove("vexamenu.ini");
  std::filesystem::create_symlink("/dev/null", "vexamenu.ini");
  EXPECT_EQ(read().report, report_of(75, 321));
  EXPECT_TRUE(std::filesystem::is_symlink("vexamenu.ini"));
}

// The option string is run by the interpreter, so a file another user could have written is not
// used, and nothing is written in its place.
TEST_F(SettingsFileTest, UntrustedFileIsNotUsed) {
  shell.write_settings("/f/g; touch pwned\r\n");
  ASSERT_EQ(::chmod("vexamenu.ini", 0666), 0);
  EXPECT_EQ(read().report, report_of(75, 321));
  EXPECT_EQ(shell.settings_bytes(), "/f/g; touch pwned\r\n");
  ASSERT_EQ(::chmod("vexamenu.ini", 0644), 0);
  EXPECT_EQ(read().value, "/f/g; touch pwned");
}

// The recovery writes the same bytes every time; a step that still fails straight after its own
// recovery must end the program instead of being recovered for ever.
TEST_F(SettingsFileTest, StepFailingAgainAfterItsRecoveryEndsWithItsReport) {
  shell.write_settings("/mine\r\n");
  ASSERT_EQ(read().value, "/mine");
  // The recovery creates only a missing file.
  std::filesystem::remove("vexamenu.ini");
  int runs = 0;
  const Outcome outcome = run([&] {
    shell.trap.step(998, [&] {
      // Bounds the test should the repetition not be caught.
      if (++runs > 5) throw ProgramEndSignal{};
      raise(ErrorNumber::file_not_found);
    });
    return std::string();
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(outcome.report, report_of(53, 998));
  EXPECT_EQ(shell.settings_bytes(), "/f/g\r\n");
}

TEST_F(SettingsFileTest, RecoveriesOfDifferentStepsInOneActionAllGoAhead) {
  // The editor's open recovers the missing file; a later read's open recovers again.
  ASSERT_EQ(run([&] { return settings.open_and_read_settings(); }).value, "/f/g");
  shell.files.close_all();
  std::filesystem::remove("vexamenu.ini");
  EXPECT_EQ(read().value, "/f/g");
  EXPECT_EQ(shell.settings_bytes(), "/f/g\r\n");
}

}  // namespace
}  // namespace vexa
