// What is done with an infected file: the guards of the paths and owners that need a yes, and
// the decision from the guard and the switches /f, /x and /q, every case of each.
#include <gtest/gtest.h>

#include <vector>

#include "scanner/treatment.hpp"

namespace vexatron {

void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{act " << static_cast<int>(d.act) << ", why " << static_cast<int>(d.why) << ", ask "
      << d.ask << "}";
}

namespace {

TEST(QuarantineGuard, SystemOthersAndArchivesNeedAYes) {
  struct Case {
    const char* path;
    uid_t owner;
    bool archive;
    Guard guard;
  };
  const uid_t me = 1000;
  const std::vector<Case> cases = {
      {"/home/me/a.exe", me, false, Guard::none},
      {"/usr/bin/ls", me, false, Guard::system_file},
      {"/bin/sh", me, false, Guard::system_file},
      {"/sbin/init", me, false, Guard::system_file},
      {"/lib/x.so", me, false, Guard::system_file},
      {"/lib64/ld.so", me, false, Guard::system_file},
      {"/libx32/ld.so", me, false, Guard::system_file},
      {"/boot/vmlinuz", me, false, Guard::system_file},
      {"/etc/passwd", me, false, Guard::system_file},
      {"/usrlocal/a", me, false, Guard::none},        // only the folders themselves
      {"/library/a", me, false, Guard::system_file},  // /lib* as the rule says
      {"/home/other/a", 0, false, Guard::not_owner},
      {"/home/me/a.zip", me, true, Guard::archive},
      {"/home/other/a.zip", 1001, true, Guard::not_owner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guard_for(c.path, c.owner, me, c.archive), c.guard);
  }
}

// An entry of a quarantine is told apart before anything else, by whose quarantine holds it and
// not by its path or its file's owner.
TEST(QuarantineGuard, AQuarantinesEntryIsGuardedByWhoseQuarantineItIs) {
  struct Case {
    const char* path;
    uid_t owner;
    bool archive;
    uid_t quarantine_of;
    Guard guard;
  };
  const uid_t me = 1000;
  const std::vector<Case> cases = {
      {"/home/me/q/1-a.com.data", me, false, me, Guard::own_quarantine},
      {"/home/me/q/1-a.zip.data", me, true, me, Guard::own_quarantine},
      {"/home/me/q/1-a.com.data", 0, false, me, Guard::own_quarantine},  // root's file taken in
      {"/home/other/q/1-a.com.data", 1001, false, 1001, Guard::users_quarantine},
      {"/home/other/q/1-a.com.data", me, false, 1001, Guard::users_quarantine},
      {"/usr/q/1-a.com.data", 0, false, 0, Guard::users_quarantine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guard_for(c.path, c.owner, me, c.archive, c.quarantine_of), c.guard);
  }
}

TEST(Decision, EveryGuardUnderEverySetOfSwitches) {
  using Act = Decision::Act;
  struct Case {
    Guard guard;
    Treatment treatment;
    bool ask;
    Decision decision;
  };
  const Decision report{Act::report, LeftBecause::report_only, false};
  const Decision move{Act::quarantine, LeftBecause::report_only, false};
  const Decision move_if_yes{Act::quarantine, LeftBecause::report_only, true};
  const Decision erase{Act::erase, LeftBecause::report_only, false};
  const Decision erase_if_yes{Act::erase, LeftBecause::report_only, true};
  const Decision move_out{Act::move, LeftBecause::report_only, false};
  const Decision move_out_if_yes{Act::move, LeftBecause::report_only, true};
  const auto leave = [](LeftBecause why) { return Decision{Act::leave, why, false}; };
  const std::vector<Case> cases = {
      // Neither /f nor /x: only reported, whatever the file and whether /q was given.
      {Guard::none, Treatment::report_only, false, report},
      {Guard::none, Treatment::report_only, true, report},
      {Guard::system_file, Treatment::report_only, false, report},
      {Guard::system_file, Treatment::report_only, true, report},
      {Guard::not_owner, Treatment::report_only, false, report},
      {Guard::not_owner, Treatment::report_only, true, report},
      {Guard::archive, Treatment::report_only, false, report},
      {Guard::archive, Treatment::report_only, true, report},
      // /f: an unguarded file moves; a guarded one stays for its reason, unless /q asks.
      {Guard::none, Treatment::quarantine, false, move},
      {Guard::none, Treatment::quarantine, true, move_if_yes},
      {Guard::system_file, Treatment::quarantine, false, leave(LeftBecause::system_file)},
      {Guard::system_file, Treatment::quarantine, true, move_if_yes},
      {Guard::not_owner, Treatment::quarantine, false, leave(LeftBecause::not_owner)},
      {Guard::not_owner, Treatment::quarantine, true, move_if_yes},
      {Guard::archive, Treatment::quarantine, false, leave(LeftBecause::archive)},
      {Guard::archive, Treatment::quarantine, true, move_if_yes},
      // /x: the same guards, with deletion for the move.
      {Guard::none, Treatment::erase, false, erase},
      {Guard::none, Treatment::erase, true, erase_if_yes},
      {Guard::system_file, Treatment::erase, false, leave(LeftBecause::system_file)},
      {Guard::system_file, Treatment::erase, true, erase_if_yes},
      {Guard::not_owner, Treatment::erase, false, leave(LeftBecause::not_owner)},
      {Guard::not_owner, Treatment::erase, true, erase_if_yes},
      {Guard::archive, Treatment::erase, false, leave(LeftBecause::archive)},
      {Guard::archive, Treatment::erase, true, erase_if_yes},
      // A quarantine's entry: reported, and under /f or /x left without a question, /q or not.
      {Guard::own_quarantine, Treatment::report_only, false, report},
      {Guard::own_quarantine, Treatment::report_only, true, report},
      {Guard::own_quarantine, Treatment::quarantine, false, leave(LeftBecause::in_quarantine)},
      {Guard::own_quarantine, Treatment::quarantine, true, leave(LeftBecause::in_quarantine)},
      {Guard::own_quarantine, Treatment::erase, false, leave(LeftBecause::in_quarantine)},
      {Guard::own_quarantine, Treatment::erase, true, leave(LeftBecause::in_quarantine)},
      {Guard::users_quarantine, Treatment::report_only, true, report},
      {Guard::users_quarantine, Treatment::quarantine, false,
       leave(LeftBecause::in_users_quarantine)},
      {Guard::users_quarantine, Treatment::quarantine, true,
       leave(LeftBecause::in_users_quarantine)},
      {Guard::users_quarantine, Treatment::erase, false, leave(LeftBecause::in_users_quarantine)},
      {Guard::users_quarantine, Treatment::erase, true, leave(LeftBecause::in_users_quarantine)},
      // --move DIR: the same guards, into the folder.
      {Guard::none, Treatment::move, false, move_out},
      {Guard::none, Treatment::move, true, move_out_if_yes},
      {Guard::system_file, Treatment::move, false, leave(LeftBecause::system_file)},
      {Guard::system_file, Treatment::move, true, move_out_if_yes},
      {Guard::not_owner, Treatment::move, false, leave(LeftBecause::not_owner)},
      {Guard::not_owner, Treatment::move, true, move_out_if_yes},
      {Guard::archive, Treatment::move, false, leave(LeftBecause::archive)},
      {Guard::archive, Treatment::move, true, move_out_if_yes},
      // Standard input is no entry of a folder: only reported, and no yes changes that.
      {Guard::standard_input, Treatment::report_only, false, report},
      {Guard::standard_input, Treatment::report_only, true, report},
      {Guard::standard_input, Treatment::quarantine, false, leave(LeftBecause::standard_input)},
      {Guard::standard_input, Treatment::quarantine, true, leave(LeftBecause::standard_input)},
      {Guard::standard_input, Treatment::erase, true, leave(LeftBecause::standard_input)},
      {Guard::standard_input, Treatment::move, true, leave(LeftBecause::standard_input)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "guard " << static_cast<int>(c.guard) << ", treatment "
                                    << static_cast<int>(c.treatment) << ", ask " << c.ask);
    EXPECT_EQ(decide(c.guard, CheckChoices{.treatment = c.treatment, .ask = c.ask}), c.decision);
  }
}

}  // namespace
}  // namespace vexatron
