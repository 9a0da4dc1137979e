// What becomes of an infected file, decided before anything is asked, moved or deleted. /f and
// /x are kept safe with the default option string "/f/g" by a guard: system files, other users'
// files and archives are only reported unless /q asked and the user said yes for that file.
// decide() reads nothing but its arguments; ScanRun carries its decision out and reports the
// outcome, a Treated, which the report's lines and the JSON event both tell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "scanner/options.hpp"

namespace vexatron {

// Why a finding is left where it is unless the user says yes to it; an entry of a quarantine,
// the user's own or another's, and standard input, which is no entry of a folder, are left
// whatever the answer would be.
enum class Guard {
  none,
  system_file,
  not_owner,
  archive,
  own_quarantine,
  users_quarantine,
  standard_input
};

// `quarantine_of`: whose quarantine holds the file as one of its entries, if one does.
Guard guard_for(std::string_view path, uid_t owner, uid_t user, bool archive,
                std::optional<uid_t> quarantine_of = std::nullopt);

// Why an infected file was not moved or deleted. `stopped`: the check stopped (a signal, or no
// daemon left) before the file's turn came or before its question was answered.
enum class LeftBecause {
  report_only,
  system_file,
  not_owner,
  archive,
  answered_no,
  failed,
  stopped,
  in_quarantine,        // an entry of the user's own quarantine
  in_users_quarantine,  // an entry of another user's quarantine, the user's name the detail
  standard_input,
};

// What became of an infected file, once it was dealt with.
struct Treated {
  enum class Action { reported, quarantined, deleted, left, moved };
  Action action = Action::reported;
  LeftBecause why = LeftBecause::report_only;  // left
  // quarantined: the entry's name; moved: its path in --move's folder; left because it failed:
  // the error; in another user's quarantine: that user's name
  std::string detail;
};

struct Decision {
  enum class Act {
    report,      // neither /f nor /x: the finding is only reported
    leave,       // guarded and no /q: left in place, for `why`
    quarantine,  // moved to the quarantine (/f)
    erase,       // deleted (/x)
    move,        // moved into the folder of --move
  };
  Act act = Act::report;
  LeftBecause why = LeftBecause::report_only;  // leave
  bool ask = false;  // quarantine, erase: only after a yes to the /q question
  bool operator==(const Decision&) const = default;
};

// The action for an infected file under `guard`, by the choices /f, /x or --move (or none) and
// /q: /q asks about every finding, guarded or not; without it a guarded file stays. A
// quarantine's entry and standard input stay without a question.
Decision decide(Guard guard, const CheckChoices& choices);

}  // namespace vexatron
