// The plain-words line after an unhandled-error report: chosen by where the failure happened and
// by the failure that started it, so that one number reported at one place can mean different
// faults with different fixes.
#include "shell/error_explanation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/scan_launcher.hpp"
#include "shell/settings_file.hpp"

namespace vexa {
namespace {

using E = ErrorNumber;
using D = FailureDetail;
using S = SettingsFile;

// Both lists hold exact, case-sensitive pieces of the line, so the wording around them may change
// freely. The second list mostly names the advice for a neighbouring fault, so a mixed-up choice
// fails even when the right words also appear.
struct ExplanationCase {
  const char* label;
  TrappedFailure reported;  // what the report on the screen shows
  TrappedFailure cause;     // what went wrong first
  std::vector<std::string> says;
  std::vector<std::string> never_says;
};

TEST(ErrorExplanation, NamesTheFaultWhereItHappenedAndItsFix) {
  // The recovery's open is where most settings failures end up being reported.
  const TrappedFailure recovery_busy{E::channel_already_open, S::recover_open_location};
  // Same number and place as a plain refusal to create the file, but with the detail that the name
  // is taken. Many cases share this report, which leaves the cause to tell them apart.
  const TrappedFailure recovery_found_name{E::access_denied, S::recover_open_location,
                                           D::name_taken};
  // Neighbouring cases differ in one input. Under one shared report, access_denied at
  // store_open_location means a read-only file with the read_only_file detail and an unwritable
  // directory without it. For file_not_found at read_open_location the causes are equal and the
  // report decides: with name_taken it is a dangling link, without it the file could not be
  // created. For input_past_end the place decides: read_field_location gives "no line end",
  // editor_field_location gives "empty". Location 0 belongs to no step and ends in the internal
  // fault, which names the number, 14.
  const std::vector<ExplanationCase> cases = {
      {"store met a full disk",
       recovery_busy,
       {E::disk_full, S::store_write_location},
       {"disk is full", "old one is kept"},
       {"repair", "delete it"}},
      {"store met a full disk at fsync",
       recovery_busy,
       {E::disk_full, S::store_commit_location},
       {"disk is full", "old one is kept"},
       {"repair"}},
      {"file without a line end, read by a scan",
       recovery_busy,
       {E::input_past_end, S::read_field_location},
       {"no line end", "delete it"},
       {"disk is full"}},
      {"empty file, read by the editor",
       recovery_busy,
       {E::input_past_end, S::editor_field_location},
       {"empty", "printf"},
       {"disk is full"}},
      {"file of another user",
       recovery_found_name,
       {E::access_denied, S::read_open_location, D::untrusted_owner},
       {"another user", "chown"},
       {"chmod u+w"}},
      {"file writable by others",
       recovery_found_name,
       {E::access_denied, S::editor_open_location, D::untrusted_mode},
       {"other users", "chmod go-w"},
       {"chown"}},
      {"a FIFO of the name",
       recovery_found_name,
       {E::access_denied, S::read_open_location, D::not_regular_file},
       {"not a regular file"},
       {"chmod"}},
      {"a dangling link",
       recovery_found_name,
       {E::file_not_found, S::read_open_location},
       {"link"},
       {"could not be created"}},
      {"missing file in a directory that may not be written",
       {E::access_denied, S::recover_open_location},
       {E::file_not_found, S::read_open_location},
       {"could not be created", "error 75"},
       {"link"}},
      {"read-only file",
       recovery_found_name,
       {E::access_denied, S::store_open_location, D::read_only_file},
       {"read-only", "chmod u+w", "old one is kept"},
       {"directory"}},
      {"directory that may not be written",
       recovery_found_name,
       {E::access_denied, S::store_open_location},
       {"directory", "old one is kept"},
       {"read-only"}},
      {"rename refused: an immutable file or another user's in a sticky directory",
       recovery_found_name,
       {E::access_denied, S::store_commit_location},
       {"may not be replaced", "old one is kept"},
       {"directory may not be written"}},
      {"no COMSPEC",
       {E::invalid_request, ScanLauncher::run_location},
       {E::invalid_request, ScanLauncher::run_location},
       {"COMSPEC is not set", "export COMSPEC=/bin/sh"},
       {}},
      {"interpreter missing",
       {E::file_not_found, ScanLauncher::run_location},
       {E::file_not_found, ScanLauncher::run_location},
       {"does not exist", "COMSPEC"},
       {"vexamenu.ini"}},
      {"interpreter not executable",
       {E::access_denied, ScanLauncher::run_location},
       {E::access_denied, ScanLauncher::run_location},
       {"may not be run", "COMSPEC"},
       {"vexamenu.ini"}},
      {"disk count too large",
       {E::overflow, ScanLauncher::disk_count_location},
       {E::overflow, ScanLauncher::disk_count_location},
       {"number of disks is too large"},
       {}},
      {"a failure that escaped every step",
       {E::out_of_string_space, 0},
       {E::out_of_string_space, 0},
       {"internal fault", "error 14"},
       {}},
  };
  for (const ExplanationCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The explanation depends on the pair, so both failures go in even where the case gives the
    // same one twice, as when the launch itself failed and no recovery followed.
    const std::string line = explain_unhandled_error(UnhandledError{c.reported, c.cause});
    // The text has to stay a single line, so even advice that contains a command may not break it.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    for (const std::string& part : c.says) {
      EXPECT_NE(line.find(part), std::string::npos) << "missing \"" << part << "\" in: " << line;
    }
    // An empty list checks nothing here; those cases rest on the required pieces alone.
    for (const std::string& part : c.never_says) {
      EXPECT_EQ(line.find(part), std::string::npos) << "unexpected \"" << part << "\" in: " << line;
    }
  }
}

}  // namespace
}  // namespace vexa
