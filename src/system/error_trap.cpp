// ErrorTrap: the steps, the armed handler, the rerun of a failed step and the unhandled error.
#include "system/error_trap.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace vexa {

ErrorTrap::ErrorTrap(TextScreen& screen, ToneGenerator& tones) : screen_(screen), tones_(tones) {}

void ErrorTrap::step(int location, const std::function<void()>& body) {
  run_step(location, body, OnFailure::dispatch);
}

void ErrorTrap::reported_step(int location, const std::function<void()>& body) {
  run_step(location, body, OnFailure::report);
}

void ErrorTrap::run_step(int location, const std::function<void()>& body, OnFailure on_failure) {
  for (;;) {
    std::optional<ErrorNumber> failed;
    FailureDetail detail = FailureDetail::none;
    try {
      body();
      raise_pending_numeric();
      return;
    } catch (const Failure& failure) {
      failed = failure.number();
      detail = failure.detail();
    } catch (const std::bad_alloc&) {
      failed = ErrorNumber::out_of_string_space;
    } catch (const std::length_error&) {
      failed = ErrorNumber::out_of_string_space;
    }
    // Handled outside the catch block, so that the handler routine runs with no exception active.
    dispatch(*failed, detail, location, on_failure);
  }
}

bool ErrorTrap::test(int location, const std::function<bool()>& condition) {
  bool result = false;
  step(location, [&] { result = condition(); });
  return result;
}

void ErrorTrap::arm_handler(Routine handler) {
  handler_ = std::move(handler);
}

void ErrorTrap::resume_failed_step() {
  if (!in_handler_) {
    // Entering "handling" first makes the dispatch of error 20 end with its report.
    in_handler_ = true;
    raise(ErrorNumber::resume_without_failure);
  }
  in_handler_ = false;
  error_number_ = ErrorNumber::none;
  handled_ = {};
  throw ResumeSignal{};
}

void ErrorTrap::disarm() {
  handler_ = nullptr;
  in_handler_ = false;
  error_number_ = ErrorNumber::none;
  failing_location_ = 0;
  pending_numeric_ = ErrorNumber::none;
  handled_ = {};
}

void ErrorTrap::dispatch(ErrorNumber number, FailureDetail detail, int location,
                         OnFailure on_failure) {
  if (pending_numeric_ != ErrorNumber::none) {
    number = pending_numeric_;
    pending_numeric_ = ErrorNumber::none;
    detail = FailureDetail::none;
  }
  error_number_ = number;
  failing_location_ = location;
  if (on_failure == OnFailure::report || in_handler_ || !handler_) {
    report(number, location, detail);
  }
  in_handler_ = true;
  handled_ = TrappedFailure{number, location, detail};
  // A copy: the routine may arm another handler while it runs.
  const Routine handler = handler_;
  try {
    handler();
  } catch (const ResumeSignal&) {
    return;
  }
  // A routine that ends without resuming is taken as resuming.
  in_handler_ = false;
  error_number_ = ErrorNumber::none;
  handled_ = {};
}

void ErrorTrap::report(ErrorNumber number, int location, FailureDetail detail) {
  const TrappedFailure reported{number, location, detail};
  // Inside the handler the failure being handled is what went wrong first; a report made there
  // for that same failure keeps the detail it came with. A resume without a failure is handling
  // nothing, and is its own cause.
  const bool handling = in_handler_ && handled_.number != ErrorNumber::none;
  if (handling && handled_.number == number && handled_.location == location) {
    unhandled_ = UnhandledError{handled_, handled_};
  } else {
    unhandled_ = UnhandledError{reported, handling ? handled_ : reported};
  }
  tones_.finish_tones();
  screen_.set_attribute(CellAttribute::of(7, 0));
  screen_.end_line();
  screen_.write_chars("Error");
  screen_.write_chars(" " + std::to_string(to_int(number)) + " ");
  screen_.write_chars(" at pgm-ctr:");
  screen_.write_chars(" " + std::to_string(location) + " ");
  throw ProgramEndSignal{};
}

void ErrorTrap::raise_pending_numeric() {
  if (pending_numeric_ != ErrorNumber::none) raise(pending_numeric_);
}

void ErrorTrap::note_numeric_error(ErrorNumber number) {
  if (pending_numeric_ == ErrorNumber::none) pending_numeric_ = number;
}

float ErrorTrap::single(double value, float fallback) {
  if (std::isnan(value)) {
    note_numeric_error(ErrorNumber::invalid_request);
    return fallback;
  }
  // The smallest magnitude that rounds to infinity: FLT_MAX plus half its last place.
  constexpr double float_overflow_threshold = 3.4028235677973366e38;
  if (std::fabs(value) >= float_overflow_threshold) {
    note_numeric_error(ErrorNumber::overflow);
    return fallback;
  }
  return static_cast<float>(value);
}

int ErrorTrap::integer16(double value, int fallback) {
  if (std::isnan(value)) {
    note_numeric_error(ErrorNumber::invalid_request);
    return fallback;
  }
  const double rounded = std::nearbyint(value);
  if (rounded < std::numeric_limits<short>::min() || rounded > std::numeric_limits<short>::max()) {
    note_numeric_error(ErrorNumber::overflow);
    return fallback;
  }
  return static_cast<int>(rounded);
}

double ErrorTrap::divide(double dividend, double divisor) {
  if (divisor == 0.0) {
    note_numeric_error(ErrorNumber::division_by_zero);
    return 0.0;
  }
  return dividend / divisor;
}

}  // namespace vexa
