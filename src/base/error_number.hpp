// The numbered errors of the whole program, the one exception type that carries them, and the
// control signals that unwind to the top of MenuShell::run.
//
// No service returns an error code: an operation that cannot do its work throws `Failure` with
// its number. Only the step runner (ErrorTrap::step) catches it. `RestartSignal` and
// `ProgramEndSignal` are not failures: they abandon whatever is running and are caught by `run`
// alone, which is why they do not derive from std::exception.
#pragma once

#include <exception>

namespace vexa {

enum class ErrorNumber : int {
  none = 0,
  invalid_request = 5,
  overflow = 6,
  out_of_memory = 7,
  division_by_zero = 11,
  out_of_string_space = 14,
  resume_without_failure = 20,
  printer_out_of_paper = 27,
  device_io = 51,
  channel_not_open = 52,
  file_not_found = 53,
  wrong_mode = 54,
  channel_already_open = 55,
  device_failure = 57,
  disk_full = 61,
  input_past_end = 62,
  empty_file_name = 64,
  too_many_files = 67,
  write_protected = 70,
  drive_not_ready = 71,
  media_error = 72,
  cross_device = 74,
  access_denied = 75,
  path_not_found = 76,
};

constexpr int to_int(ErrorNumber n) {
  return static_cast<int>(n);
}

// Why a file was refused, where the error number alone does not say; it changes no report and
// serves only the plain-words explanation after the program has ended.
enum class FailureDetail {
  none,
  not_regular_file,  // a directory, a FIFO, a device
  untrusted_owner,   // owned by a user other than the one running the program, root or SUDO_UID
  untrusted_mode,    // writable by others, or by a group that is not the owner's private group
  read_only_file,    // no write permission bit at all
  name_taken,        // a name that was to be created exists already (a file or a link)
};

// A numbered failure of an operation.
class Failure : public std::exception {
 public:
  explicit Failure(ErrorNumber number, FailureDetail detail = FailureDetail::none)
      : number_(number), detail_(detail) {}
  ErrorNumber number() const { return number_; }
  FailureDetail detail() const { return detail_; }
  const char* what() const noexcept override { return "numbered failure"; }

 private:
  ErrorNumber number_ = ErrorNumber::none;
  FailureDetail detail_ = FailureDetail::none;
};

// Throws Failure(number); the one way services raise an error.
[[noreturn]] inline void raise(ErrorNumber number, FailureDetail detail = FailureDetail::none) {
  throw Failure(number, detail);
}

// The error a file-system or program-loader refusal (an errno value) stands for.
ErrorNumber error_from_errno(int errno_value);

// Abandons the running step and everything that called it; MenuShell::run restarts the shell.
struct RestartSignal {};

// Ends the program through program_end. `at_once` skips waiting for queued tones, for when the
// terminal has gone away.
struct ProgramEndSignal {
  bool at_once = false;
};

}  // namespace vexa
