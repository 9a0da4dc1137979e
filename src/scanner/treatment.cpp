// What becomes of an infected file, decided from the options and the guard before anything is done.
#include "scanner/treatment.hpp"

#include <array>

namespace vexatron {

namespace {

// Turns facts about an infected file into a Guard, then a guard and the user's choices into a
// Decision, without touching the file system. guard_for() never yields standard_input, so a caller
// has to supply that guard itself. decide() lets the strictest cases return first, so the order of
// its tests is part of the rule.
bool under(std::string_view path, std::string_view folder) {
  // The size test keeps the index in range; "/usr" itself and "/usrlocal/x" are not under "/usr".
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

LeftBecause left_because(Guard guard) {
  switch (guard) {
    case Guard::system_file:
      return LeftBecause::system_file;
    case Guard::not_owner:
      return LeftBecause::not_owner;
    case Guard::archive:
      return LeftBecause::archive;
    case Guard::own_quarantine:
      return LeftBecause::in_quarantine;
    case Guard::users_quarantine:
      return LeftBecause::in_users_quarantine;
    case Guard::standard_input:
      return LeftBecause::standard_input;
    case Guard::none:
      break;
  }
  return LeftBecause::report_only;
}

}  // namespace

Guard guard_for(std::string_view path, uid_t owner, uid_t user, bool archive,
                std::optional<uid_t> quarantine_of) {
  // Tested before ownership, or an entry of another user's quarantine could come out as not_owner,
  // which /q may override.
  if (quarantine_of)
    return *quarantine_of == user ? Guard::own_quarantine : Guard::users_quarantine;
  static constexpr std::array<std::string_view, 5> system = {"/usr", "/bin", "/sbin", "/boot",
                                                             "/etc"};
  for (std::string_view folder : system)
    if (under(path, folder)) return Guard::system_file;
  if (path.starts_with("/lib")) {
    // /lib, /lib32, /lib64, /libx32 and the like
    const auto slash = path.find('/', 1);
    // For "/lib64/ld.so" the second slash is at 6, so top is "lib64"; with no second slash top is
    // empty.
    const std::string_view top = path.substr(1, slash == std::string_view::npos ? 0 : slash - 1);
    if (top.starts_with("lib") && slash != std::string_view::npos) return Guard::system_file;
  }
  if (owner != user) return Guard::not_owner;
  if (archive) return Guard::archive;
  return Guard::none;
}

Decision decide(Guard guard, const CheckChoices& choices) {
  using Act = Decision::Act;
  if (choices.treatment == Treatment::report_only) return {};
  if (guard == Guard::own_quarantine || guard == Guard::users_quarantine)
    return {Act::leave, left_because(guard), false};
  // Standard input has no folder to be moved or deleted from.
  if (guard == Guard::standard_input) return {Act::leave, LeftBecause::standard_input, false};
  // With ask set, a guarded file falls through to a real action that waits for the answer.
  if (guard != Guard::none && !choices.ask) return {Act::leave, left_because(guard), false};
  Act act = Act::quarantine;
  if (choices.treatment == Treatment::erase) act = Act::erase;
  if (choices.treatment == Treatment::move) act = Act::move;
  // The reason is only a filler here, since act is not leave.
  return {act, LeftBecause::report_only, choices.ask};
}

}  // namespace vexatron
