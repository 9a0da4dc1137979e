// The plain-words line after an unhandled-error report, chosen by where and how the failure began.
#include "shell/error_explanation.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/scan_launcher.hpp"
#include "shell/settings_file.hpp"

namespace vexa {

namespace {

using S = SettingsFile;

// An empty list matches nothing, so a location finds its branch only by being listed there.
bool one_of(int location, std::initializer_list<int> locations) {
  return std::find(locations.begin(), locations.end(), location) != locations.end();
}

// Callers add a colon and error_meaning after this, which gives text such as (error N: access
// denied), so the number still identifies the failure where the words are general.
std::string with_number(ErrorNumber number) {
  return "error " + std::to_string(to_int(number));
}

// Numbers with a remedy of their own get a fixed text. All others reach the default, which builds
// its line from the number and error_meaning, so that too_many_files, for example, still says "too
// many open files".
std::string interpreter_line(ErrorNumber number) {
  switch (number) {
    case ErrorNumber::invalid_request:
      return "COMSPEC is not set, so there is no command interpreter to run the scanner: set it, "
             "for example export COMSPEC=/bin/sh";
    case ErrorNumber::file_not_found:
      return "the command interpreter that COMSPEC names does not exist: set COMSPEC to the full "
             "path of a shell, for example export COMSPEC=/bin/sh";
    case ErrorNumber::path_not_found:
      return "a directory in the path that COMSPEC names does not exist: set COMSPEC to the full "
             "path of a shell, for example export COMSPEC=/bin/sh";
    case ErrorNumber::access_denied:
      return "the command interpreter that COMSPEC names may not be run (no execute permission, "
             "or a directory): set COMSPEC to a shell, for example export COMSPEC=/bin/sh";
    case ErrorNumber::out_of_memory:
      return "there was not enough memory to start the command interpreter: close other "
             "programs and try again";
    // This one number covers two different failures, so the line has to name both.
    case ErrorNumber::device_io:
      return "the command interpreter could not be started: COMSPEC does not name a program this "
             "system can run, or the command held a zero byte (retype the setting with F)";
    default:
      return "the command interpreter that COMSPEC names could not be started (" +
             with_number(number) + ": " + std::string(error_meaning(number)) +
             "): set COMSPEC to a shell, for example export COMSPEC=/bin/sh";
  }
}

// The settings file could not be opened for reading; the recovery then found it there (or could
// not make it).
std::string unreadable_line(const UnhandledError& error) {
  // The cause is the failed open itself, while error.reported is what went wrong last, in the
  // recovery. The detail is examined before the number because it separates cases that need
  // different remedies, such as chown and chmod.
  const TrappedFailure& cause = error.cause;
  switch (cause.detail) {
    case FailureDetail::untrusted_owner:
      return "vexamenu.ini belongs to another user, so its options are not run (they could be "
             "anyone's commands): make it yours (chown $USER vexamenu.ini) or delete it";
    case FailureDetail::untrusted_mode:
      return "vexamenu.ini may be written by other users, so its options are not run (they could "
             "be anyone's commands): chmod go-w vexamenu.ini";
    case FailureDetail::not_regular_file:
      return "vexamenu.ini is not a regular file (a directory, a pipe or a device): rename or "
             "remove it, and the default /f/g is used";
    // Any other detail is left to the number tests below the switch.
    default:
      break;
  }
  // When the file is simply missing, the open explains little. What matters is why it could not be
  // created, so both answers in this branch are chosen and worded from error.reported and not from
  // the cause.
  if (cause.number == ErrorNumber::file_not_found) {
    // Opening found no file, yet creating one found the name taken: a link whose target is missing
    // accounts for both.
    if (error.reported.detail == FailureDetail::name_taken) {
      return "vexamenu.ini is a link to a file that does not exist, and no file is ever written "
             "through a link: remove the link or make it point at a file";
    }
    return "vexamenu.ini does not exist and could not be created (" +
           with_number(error.reported.number) + ": " +
           std::string(error_meaning(error.reported.number)) +
           "): make the current directory writable, or start the program in another one";
  }
  // Files refused for their owner or mode have already returned from the switch, so plain read
  // permission is the advice left to give here.
  if (cause.number == ErrorNumber::access_denied) {
    return "vexamenu.ini may not be read: chmod u+r vexamenu.ini, or delete it to get the "
           "default /f/g";
  }
  return "vexamenu.ini could not be opened (" + with_number(cause.number) + ": " +
         std::string(error_meaning(cause.number)) + "); the file was left as it is";
}

// Words a failed store from the cause alone: first the two details that have their own remedy,
// then the number. The location matters only for access_denied, where it decides whether the file
// or its directory is to blame.
std::string store_line(const TrappedFailure& cause) {
  // It starts with a semicolon and ends without punctuation, so it can stand between a reason and
  // a remedy or close the line, as it does for write_protected.
  const std::string kept = "; the new setting was not stored and the old one is kept";
  // This must come before the switch: a read-only file that arrived with access_denied would
  // otherwise be blamed on its directory or its owner.
  if (cause.detail == FailureDetail::read_only_file) {
    return "vexamenu.ini is read-only (it has no write permission bit)" + kept +
           ": chmod u+w vexamenu.ini to allow changes";
  }
  if (cause.detail == FailureDetail::not_regular_file) {
    return "vexamenu.ini is not a regular file" + kept + ": rename or remove it";
  }
  switch (cause.number) {
    case ErrorNumber::disk_full:
      return "the disk is full (or a quota or file size limit was reached)" + kept +
             ": free some space and enter it again";
    case ErrorNumber::write_protected:
      return "the file system is read-only" + kept;
    case ErrorNumber::access_denied:
      // The new file is made in the directory first; only the rename meets the old file.
      if (cause.location == SettingsFile::store_commit_location) {
        return "vexamenu.ini may not be replaced (it is immutable, or another user's file in a "
               "shared directory)" +
               kept + ": make it your own file, or start the program in another directory";
      }
      // Reached from the other two store locations the caller lets through, open and write.
      return "vexamenu.ini could not be replaced, as its directory may not be written" + kept +
             ": make the directory writable";
    default:
      return "the new setting could not be written (" + with_number(cause.number) + ": " +
             std::string(error_meaning(cause.number)) + ")" + kept;
  }
}

}  // namespace

// The location is tested before the number, because one number means different things in different
// places: file_not_found is a missing interpreter at run_location but a missing vexamenu.ini at
// read_open_location. Place and number come from the cause; error.reported is used only by
// unreadable_line and by the last line here.
std::string explain_unhandled_error(const UnhandledError& error) {
  const TrappedFailure& cause = error.cause;
  const int where = cause.location;
  if (where == ScanLauncher::run_location) return interpreter_line(cause.number);
  // Only an overflow is explained here; another number at this location goes on to the tests
  // below.
  if (where == ScanLauncher::disk_count_location && cause.number == ErrorNumber::overflow) {
    return "the number of disks is too large for the program's counter: type a smaller number";
  }
  if (one_of(where, {S::read_field_location, S::editor_field_location})) {
    if (cause.number == ErrorNumber::input_past_end) {
      // The doubled backslashes print as single ones, so the user can paste the command and printf
      // itself writes the carriage return and line feed that end the line.
      return "vexamenu.ini is empty, holds only blanks, or its first line has no line end; it "
             "was left as it is: repair it (printf '/f/g\\r\\n' >vexamenu.ini) or delete it to "
             "get the default /f/g";
    }
    return "vexamenu.ini could not be read (" + with_number(cause.number) + ": " +
           std::string(error_meaning(cause.number)) + "); it was left as it is";
  }
  // The whole error is passed on, not just its cause, since a missing file is explained by the
  // failure reported after it.
  if (one_of(where, {S::read_open_location, S::editor_open_location})) {
    return unreadable_line(error);
  }
  if (one_of(where, {S::store_open_location, S::store_write_location, S::store_commit_location})) {
    return store_line(cause);
  }
  if (where == 0) {
    return "an internal fault of the program (" + with_number(cause.number) + ": " +
           std::string(error_meaning(cause.number)) + "); please report it";
  }
  // No place matched, so the meaning of the reported number stands alone.
  return std::string(error_meaning(error.reported.number));
}

// The view returned points at string literals, so it stays valid after the call. Callers that join
// it with + wrap it in std::string first.
std::string_view error_meaning(ErrorNumber number) {
  // The count must match the entries: one entry too many does not compile, while a count too large
  // leaves pairs with an empty text at the end. The phrases have no capital or full stop because
  // they are set inside other sentences.
  static constexpr std::array<std::pair<ErrorNumber, std::string_view>, 24> meanings{{
      {ErrorNumber::invalid_request, "an invalid request or argument"},
      {ErrorNumber::overflow, "a number too large"},
      {ErrorNumber::out_of_memory, "not enough memory"},
      {ErrorNumber::division_by_zero, "division by zero"},
      {ErrorNumber::out_of_string_space, "no room for a text"},
      {ErrorNumber::resume_without_failure, "an internal fault: resume without a failure"},
      {ErrorNumber::printer_out_of_paper, "the printer is out of paper"},
      {ErrorNumber::device_io, "a refusal of the system or a device"},
      {ErrorNumber::channel_not_open, "an internal fault: the file channel is not open"},
      {ErrorNumber::file_not_found, "no such file"},
      {ErrorNumber::wrong_mode, "an internal fault: the file channel is open the other way"},
      {ErrorNumber::channel_already_open, "the file channel is already open"},
      {ErrorNumber::device_failure, "a device failure"},
      {ErrorNumber::disk_full, "the disk is full, or a quota or file size limit was reached"},
      {ErrorNumber::input_past_end, "the file ended before its first field"},
      {ErrorNumber::empty_file_name, "an empty file name"},
      {ErrorNumber::too_many_files, "too many open files"},
      {ErrorNumber::write_protected, "the file system is read-only"},
      {ErrorNumber::drive_not_ready, "the drive is not ready"},
      {ErrorNumber::media_error, "a read or write error of the disk"},
      {ErrorNumber::cross_device, "an operation across two file systems"},
      {ErrorNumber::access_denied, "access denied"},
      {ErrorNumber::path_not_found, "a directory in the path does not exist"},
      {ErrorNumber::none, "no error"},
  }};
  // The search runs from the top, so if a number were listed twice its first entry would win.
  const auto* it = std::find_if(meanings.begin(), meanings.end(),
                                [number](const auto& entry) { return entry.first == number; });
  return it == meanings.end() ? std::string_view("an unknown error") : it->second;
}

}  // namespace vexa
