// ErrorTrap: the one error model of the program. The shell's code is a sequence of steps, each
// run through `step` with its location number. A failure of any operation inside a step goes to
// the armed handler routine, which ends with `resume_failed_step` and so runs the failed step
// again from its beginning; with no handler armed, or inside the handler, it ends the program
// with the one-line report "Error n  at pgm-ctr: l ".
//
// Numeric failures (overflow, division by zero, invalid operations on the shell's
// single-precision numbers) do not fail at once: they leave a pending error that the end of the
// step raises as a failure of that step.
#pragma once

#include <functional>
#include <optional>

#include "base/error_number.hpp"
#include "console/text_screen.hpp"
#include "console/tone_generator.hpp"

namespace vexa {

// One trapped failure: its number, the location of the step it happened in, and why a file was
// refused when the number alone does not say.
struct TrappedFailure {
  ErrorNumber number = ErrorNumber::none;
  int location = 0;
  FailureDetail detail = FailureDetail::none;
  friend bool operator==(const TrappedFailure&, const TrappedFailure&) = default;
};

// What ended the program with the unhandled-error report: the failure it shows and the one that
// started it. They differ when the failure happened inside the handler routine (a failed store
// shows 55 from the recovery's open, but was caused by the full disk of the store's write).
struct UnhandledError {
  TrappedFailure reported;
  TrappedFailure cause;
};

class ErrorTrap {
 public:
  using Routine = std::function<void()>;

  ErrorTrap(TextScreen& screen, ToneGenerator& tones);

  // Runs one step. A failure inside it is dispatched; when a handler resumes, the step runs again
  // from its beginning, as often as it fails and is resumed.
  void step(int location, const std::function<void()>& body);
  // A step whose failure is never handed to the armed handler: it goes straight to the report,
  // for a step whose failures the handler was not written for.
  void reported_step(int location, const std::function<void()>& body);
  // A step that is the test of a loop or a branch.
  bool test(int location, const std::function<bool()>& condition);

  // Makes `handler` the routine that failures continue at, in place of any earlier one.
  void arm_handler(Routine handler);
  // The last statement of a handler routine: leaves the handler and runs the failed step again.
  // Called with no failure being handled it raises error 20.
  [[noreturn]] void resume_failed_step();
  // The restart's reset: no handler, not handling, no error recorded or pending.
  void disarm();

  // The unhandled-error report followed by the program's end; also used for a failure that
  // escaped every step.
  [[noreturn]] void report(ErrorNumber number, int location,
                           FailureDetail detail = FailureDetail::none);
  // The failure the report showed, once one has been written.
  [[nodiscard]] const std::optional<UnhandledError>& unhandled_error() const { return unhandled_; }

  // Numeric work on the shell's single-precision numbers. A value that no float can hold sets the
  // pending error 6 (5 for NaN) and `fallback` is returned, so the variable keeps its value when
  // the caller passes it.
  float single(double value, float fallback);
  // A whole number for a signed 16-bit argument; 6 pending when out of range.
  int integer16(double value, int fallback);
  double divide(double dividend, double divisor);
  void note_numeric_error(ErrorNumber number);

  bool armed() const { return static_cast<bool>(handler_); }
  bool in_handler() const { return in_handler_; }
  ErrorNumber error_number() const { return error_number_; }
  int failing_location() const { return failing_location_; }
  ErrorNumber pending_numeric_error() const { return pending_numeric_; }

 private:
  struct ResumeSignal {};

  enum class OnFailure { dispatch, report };
  void run_step(int location, const std::function<void()>& body, OnFailure on_failure);
  void raise_pending_numeric();
  void dispatch(ErrorNumber number, FailureDetail detail, int location, OnFailure on_failure);

  TextScreen& screen_;
  ToneGenerator& tones_;
  Routine handler_;
  bool in_handler_ = false;
  ErrorNumber error_number_ = ErrorNumber::none;
  int failing_location_ = 0;
  ErrorNumber pending_numeric_ = ErrorNumber::none;
  // The failure being handled, while in the handler.
  TrappedFailure handled_{};
  std::optional<UnhandledError> unhandled_;
};

}  // namespace vexa
