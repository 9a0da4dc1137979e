// The error trap's state machine, driven by a small scripted shell: which steps run, in which
// order, and how a run ends (normally, or with the report and ProgramEndSignal).
#include "system/error_trap.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/shell_fixture.hpp"

namespace vexa {

// Scripts built from lambdas go through the trap as numbered steps, and the tests compare what
// ran, what the trap still holds and what the fake display shows. A failure raised in a step goes
// to the armed handler, after which the step is run again; with no handler, or with a second
// failure inside the handler, the report is written and ProgramEndSignal unwinds the script.
// Numeric helpers work differently: they leave a pending error that the enclosing step raises when
// it ends. PrintTo stands outside the unnamed namespace so that GoogleTest can find it by
// argument-dependent lookup and print a readable failure.
void PrintTo(const TrappedFailure& failure, std::ostream* out) {
  *out << "{" << to_int(failure.number) << " at " << failure.location << ", detail "
       << static_cast<int>(failure.detail) << "}";
}

namespace {

using testing::ShellFixture;

class ErrorTrapTest : public ::testing::Test {
 protected:
  // Runs `script` and tells how it ended: "done", or "report" when the program was ended.
  std::string run(const std::function<void()>& script) {
    try {
      script();
      // Reached when the script returns normally. Other exceptions, RestartSignal among them, are
      // not caught here and would fail the test.
      return "done";
    } catch (const ProgramEndSignal&) {
      return "report";
    }
  }
  std::string report_row(int row) const { return f.display.text(row, 1, 30); }

  ShellFixture f;
  // Bound to the fixture's own trap, so f has to be declared first. GoogleTest builds a new
  // fixture for each test, so no handler or error carries over.
  ErrorTrap& trap = f.trap;
  std::vector<std::string> log;
};

TEST_F(ErrorTrapTest, FailedStepRunsAgainFromItsBeginningAfterTheHandlerResumes) {
  int attempts = 0;
  const std::string ended = run([&] {
    trap.arm_handler([&] {
      log.push_back("handler");
      trap.step(900, [&] { log.push_back("repair"); });
      // The resume is itself made from a step of the handler, so it has to unwind step 901 before
      // step 11 can start again.
      trap.step(901, [&] { trap.resume_failed_step(); });
    });
    trap.step(10, [&] { log.push_back("before"); });
    trap.step(11, [&] {
      // Logged ahead of the raise, so a second entry proves that the step restarted at its top and
      // not just after the raise.
      log.push_back("open attempt " + std::to_string(++attempts));
      if (attempts == 1) raise(ErrorNumber::file_not_found);
      log.push_back("opened");
    });
    trap.step(12, [&] { log.push_back("after"); });
  });
  EXPECT_EQ(ended, "done");
  EXPECT_EQ(log, (std::vector<std::string>{"before", "open attempt 1", "handler", "repair",
                                           "open attempt 2", "opened", "after"}));
  // Recovery ends the handling and resets the error number, but the handler stays armed for a
  // later failure.
  EXPECT_FALSE(trap.in_handler());
  EXPECT_EQ(trap.error_number(), ErrorNumber::none);
  EXPECT_TRUE(trap.armed());
}

TEST_F(ErrorTrapTest, HandlerSeesTheFailureItHandles) {
  ErrorNumber seen = ErrorNumber::none;
  int seen_location = 0;
  bool failed_once = false;
  run([&] {
    trap.arm_handler([&] {
      // Copied while the handler runs, because the error number is back to none once the step has
      // recovered.
      seen = trap.error_number();
      seen_location = trap.failing_location();
      EXPECT_TRUE(trap.in_handler());
      trap.resume_failed_step();
    });
    trap.step(42, [&] {
      if (!failed_once) {
        // Set before the raise, which leaves the lambda at once; otherwise each rerun would fail
        // again and the test would not end.
        failed_once = true;
        raise(ErrorNumber::input_past_end);
      }
    });
  });
  EXPECT_EQ(seen, ErrorNumber::input_past_end);
  EXPECT_EQ(seen_location, 42);
}

struct UnhandledCase {
  const char* name;
  // Takes the trap as a parameter because the cases are built before any fixture exists, so there
  // is no trap to capture.
  std::function<void(ErrorTrap&)> script;
  const char* report;  // the report row from column 1
  // The failure that started it all, which chooses the explanation printed after the report.
  TrappedFailure cause;
};

class UnhandledErrorTest : public ErrorTrapTest,
                           public ::testing::WithParamInterface<UnhandledCase> {};

TEST_P(UnhandledErrorTest, EndsWithTheReportOfThatFailure) {
  // Column 33 lies right of the 30 columns read back, and the report is expected from column 1 of
  // the next row, 11.
  f.screen.move_cursor(10, 33);
  EXPECT_EQ(run([&] { GetParam().script(trap); }), "report");
  // Pads the expected text to the 30 columns that report_row reads, so stray characters after the
  // report fail too. The expected text may not exceed 30 characters, or the unsigned subtraction
  // would wrap.
  EXPECT_EQ(report_row(11), std::string(GetParam().report) +
                                std::string(30 - std::string(GetParam().report).size(), ' '));
  ASSERT_TRUE(trap.unhandled_error().has_value());
  EXPECT_EQ(trap.unhandled_error()->cause, GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnhandledErrorTest,
    ::testing::Values(
        UnhandledCase{
            "NoHandlerArmed",
            [](ErrorTrap& t) { t.step(993, [] { raise(ErrorNumber::channel_already_open); }); },
            "Error 55  at pgm-ctr: 993 ",
            {ErrorNumber::channel_already_open, 993}},
        UnhandledCase{"FailureInsideTheHandler",
                      [](ErrorTrap& t) {
                        t.arm_handler([&t] {
                          // Fails while step 310 is being handled, so the run ends here and step
                          // 302 is not reached. The report names 55 at 301, while the cause stays
                          // the first failure, input_past_end at 310.
                          t.step(301, [] { raise(ErrorNumber::channel_already_open); });
                          t.step(302, [&t] { t.resume_failed_step(); });
                        });
                        t.step(310, [] { raise(ErrorNumber::input_past_end); });
                      },
                      "Error 55  at pgm-ctr: 301 ",
                      {ErrorNumber::input_past_end, 310}},
        UnhandledCase{"ResumeWithoutFailure",
                      [](ErrorTrap& t) {
                        t.arm_handler([] {});
                        // Nothing has failed yet, so the resume is itself the error. It ends the
                        // run although a handler is armed.
                        t.step(7, [&t] { t.resume_failed_step(); });
                      },
                      "Error 20  at pgm-ctr: 7 ",
                      {ErrorNumber::resume_without_failure, 7}},
        UnhandledCase{"DisarmedByRestart",
                      [](ErrorTrap& t) {
                        t.arm_handler([&t] { t.resume_failed_step(); });
                        // Without this the handler would resume step 120, which fails on every
                        // run, and the script would loop.
                        t.disarm();
                        t.step(120, [] { raise(ErrorNumber::file_not_found); });
                      },
                      "Error 53  at pgm-ctr: 120 ",
                      {ErrorNumber::file_not_found, 120}},
        UnhandledCase{"ReportedStepBypassesTheArmedHandler",
                      [](ErrorTrap& t) {
                        t.arm_handler([] { ADD_FAILURE() << "the handler ran"; });
                        t.reported_step(493, [] { raise(ErrorNumber::file_not_found); });
                      },
                      "Error 53  at pgm-ctr: 493 ",
                      {ErrorNumber::file_not_found, 493}},
        UnhandledCase{"OutOfMemoryIsOutOfStringSpace",
                      [](ErrorTrap& t) { t.step(5, [] { throw std::bad_alloc(); }); },
                      "Error 14  at pgm-ctr: 5 ",
                      {ErrorNumber::out_of_string_space, 5}},
        // A handler that gives up on the failure it handles reports it with the
        // reason it came with.
        UnhandledCase{"HandlerReportsTheFailureItHandles",
                      [](ErrorTrap& t) {
                        // Only number and location are passed on, yet the expected cause also has
                        // untrusted_mode, so the trap must take the detail from the failure in
                        // hand.
                        t.arm_handler([&t] { t.report(t.error_number(), t.failing_location()); });
                        t.step(302, [] {
                          raise(ErrorNumber::access_denied, FailureDetail::untrusted_mode);
                        });
                      },
                      "Error 75  at pgm-ctr: 302 ",
                      {ErrorNumber::access_denied, 302, FailureDetail::untrusted_mode}},
        // A failure handled earlier is no cause of a later, separate one.
        UnhandledCase{"EarlierRecoveredFailureIsNotTheCause",
                      [](ErrorTrap& t) {
                        t.arm_handler([&t] { t.resume_failed_step(); });
                        // Lives outside the step because a rerun starts the lambda afresh: the
                        // first run fails, the second passes.
                        bool failed = false;
                        t.step(11, [&failed] {
                          if (!failed) {
                            failed = true;
                            raise(ErrorNumber::file_not_found);
                          }
                        });
                        // Makes the next failure unhandled. The cause must then be disk_full at
                        // 12, with nothing left of the recovered failure at 11.
                        t.disarm();
                        t.step(12, [] { raise(ErrorNumber::disk_full); });
                      },
                      "Error 61  at pgm-ctr: 12 ",
                      {ErrorNumber::disk_full, 12}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ErrorTrapTest, ReportIsLightGreyOnBlackOnTheRowBelowTheCursor) {
  // Differs from the report's 7 on 0, so a report written in the current colours would be caught.
  f.screen.set_colour(15, 4);
  f.screen.move_cursor(5, 40);
  run([&] { trap.step(993, [] { raise(ErrorNumber::channel_already_open); }); });
  const std::string expected = "Error 55  at pgm-ctr: 993 ";
  EXPECT_EQ(f.display.text(6, 1, static_cast<int>(expected.size())), expected);
  for (int column = 1; column <= static_cast<int>(expected.size()); ++column) {
    EXPECT_EQ(f.display.grid.at(6, column).attribute, CellAttribute::of(7, 0)) << column;
  }
  EXPECT_EQ(f.display.grid.at(6, 27).character, ' ');
  EXPECT_EQ(f.display.cursor.row, 6);
  // The text is 26 characters with its trailing space, so the cursor rests in column 27.
  EXPECT_EQ(f.display.cursor.column, static_cast<int>(expected.size()) + 1);
}

TEST_F(ErrorTrapTest, ReportOnTheLastRowScrollsFirst) {
  // The report would belong on row 25, but the text scrolls up instead: the marker moves from row
  // 24 to 23 and the report takes row 24.
  f.screen.move_cursor(24, 1);
  f.screen.write_chars("marker");
  run([&] { trap.step(1, [] { raise(ErrorNumber::invalid_request); }); });
  EXPECT_EQ(f.display.text(23, 1, 6), "marker");
  EXPECT_EQ(f.display.text(24, 1, 21), "Error 5  at pgm-ctr: ");
}

TEST_F(ErrorTrapTest, OverflowIsRaisedAtTheEndOfItsStepAsThatStepsFailure) {
  float disk_count = 7;
  bool rest_of_step_ran = false;
  const std::string ended = run([&] {
    trap.step(433, [&] {
      // 1e39 is beyond the largest float, about 3.4e38, so single returns its second argument, the
      // old 7, and notes an overflow without throwing. The next line therefore still runs.
      disk_count = trap.single(1e39, disk_count);
      rest_of_step_ran = true;
    });
    // Must not run: the overflow is raised as step 433 ends, before control returns to the script.
    log.push_back("next step");
  });
  EXPECT_EQ(ended, "report");
  EXPECT_TRUE(rest_of_step_ran);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(disk_count, 7) << "a failed assignment keeps the old value";
  EXPECT_EQ(f.display.text(2, 1, 21), "Error 6  at pgm-ctr: ");
  EXPECT_EQ(trap.failing_location(), 433);
}

TEST_F(ErrorTrapTest, PendingNumericErrorWinsOverTheOperationsOwnFailure) {
  run([&] {
    trap.step(9, [&] {
      // Leaves division_by_zero pending and goes on, so the raise below is a second error in the
      // same step. The earlier one is kept.
      trap.divide(1, 0);
      raise(ErrorNumber::input_past_end);
    });
  });
  EXPECT_EQ(trap.error_number(), ErrorNumber::division_by_zero);
}

struct NumericCase {
  double value;
  ErrorNumber pending;
};

TEST_F(ErrorTrapTest, SingleFlagsExactlyTheValuesNoFloatHolds) {
  // Range decides, not precision: 16777217 is 2^24 + 1 and gets rounded, and -3.4028235e38 rounds
  // to the lowest float, so both pass. Infinity counts as overflow, NaN as an invalid request.
  const NumericCase cases[] = {
      {0.0, ErrorNumber::none},
      {16777217.0, ErrorNumber::none},
      {static_cast<double>(std::numeric_limits<float>::max()), ErrorNumber::none},
      {-3.4028235e38, ErrorNumber::none},
      {3.5e38, ErrorNumber::overflow},
      {-1e300, ErrorNumber::overflow},
      {std::numeric_limits<double>::infinity(), ErrorNumber::overflow},
      {std::numeric_limits<double>::quiet_NaN(), ErrorNumber::invalid_request},
  };
  for (const auto& c : cases) {
    // Drops the error left by the case before. No step runs here, so nothing else would take it
    // up.
    trap.disarm();
    trap.single(c.value, 0);
    EXPECT_EQ(trap.pending_numeric_error(), c.pending) << c.value;
  }
  trap.disarm();
  EXPECT_EQ(trap.integer16(32767.0, 0), 32767);
  EXPECT_EQ(trap.integer16(-32768.0, 0), -32768);
  EXPECT_EQ(trap.pending_numeric_error(), ErrorNumber::none);
  // One past the upper bound: the old value 3 comes back and the overflow is left pending.
  EXPECT_EQ(trap.integer16(32768.0, 3), 3);
  EXPECT_EQ(trap.pending_numeric_error(), ErrorNumber::overflow);
}

TEST_F(ErrorTrapTest, ArmingWhileHandlingReplacesTheHandlerAndStaysHandling) {
  bool second_ran = false;
  int attempts = 0;
  const std::string ended = run([&] {
    trap.arm_handler([&] {
      // Takes effect for the next failure; the running handler carries on to its resume. Attempt 1
      // goes to the first handler and attempt 2 to the second, which just returns, and the step
      // still runs a third time and passes.
      trap.arm_handler([&] { second_ran = true; });
      EXPECT_TRUE(trap.in_handler());
      trap.resume_failed_step();
    });
    trap.step(1, [&] {
      if (++attempts <= 2) raise(ErrorNumber::file_not_found);
    });
  });
  EXPECT_EQ(ended, "done");
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(attempts, 3);
}

TEST_F(ErrorTrapTest, RestartAndProgramEndPassThroughSteps) {
  trap.arm_handler([&] { log.push_back("handler"); });
  // Called without run(), which would swallow ProgramEndSignal. Both signals are control flow
  // rather than failures, so they leave the step unchanged and the armed handler stays idle.
  EXPECT_THROW(trap.step(1, [] { throw RestartSignal{}; }), RestartSignal);
  EXPECT_THROW(trap.step(2, [] { throw ProgramEndSignal{}; }), ProgramEndSignal);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace vexa
