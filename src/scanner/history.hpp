// The history of checks: every check leaves its report in a private folder,
// $XDG_STATE_HOME/vexatron/history (by default ~/.local/state/vexatron/history), as three files
// named by the check's ID:
//   ID.txt    the report for people, as the /p copy has it: its header, the findings, what was
//             done to them and the summary;
//   ID.json   the same events as --json;
//   ID.check  what --history lists of it: its start, its targets, its exit status, its counts.
// - The folder is made 0700, each missing folder above it too and only inside a folder of the
//   user's own, so that root never leaves a folder in another user's home; its files are 0600.
//   A folder that is a link, is not the user's or others could write is refused: the check goes
//   on without a record.
// - A record is written as the other files are: under names of its own while the check runs
//   (ID.txt.partial, ...; each held by an flock, so that a killed check's can be told from a
//   running one's), synced, and renamed into place, ID.check last, so that a check is listed
//   only once its files are whole. What a killed check left is tidied by the next one kept.
// - Keeping a record prunes the oldest checks: at most 100 checks and 100 MB are kept, whichever
//   is reached first, and the newest check always whole.
// Everything works relative to the folder opened once. Making a record's names, its renames and
// the pruning hold the folder's flock alone; a listing shares it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/descriptors.hpp"
#include "linux/fd_output.hpp"
#include "scanner/options.hpp"
#include "scanner/report.hpp"

namespace vexatron {

// The history's folder: the history in the user's state folder (user_folders.hpp),
// $XDG_STATE_HOME/vexatron/history or ~/.local/state/vexatron/history, under root's own home
// for root with another user's; empty when there is none, and no history is kept then.
std::string history_folder();

// How much the history keeps: whichever limit is reached first prunes the oldest checks.
struct HistoryLimits {
  std::size_t checks = 100;
  std::uint64_t bytes = std::uint64_t{100} << 20;
};

// How a check ended, as --history lists it.
struct CheckEnd {
  std::vector<std::string> targets;  // as they were checked, raw bytes
  int status = 0;  // the exit status; 128 + its number for a check that a signal ended
  std::uint64_t files = 0;
  std::uint64_t found = 0;
  std::uint64_t not_checked = 0;  // unreadable or not examined to the end
};

// One check's record, from before the check starts to its end.
class HistoryRecord {
 public:
  // Opens the folder (making it when it is not there) and begins a record under a new ID for a
  // check that starts at `started`. The failure is the message for the user.
  [[nodiscard]] static std::variant<std::unique_ptr<HistoryRecord>, std::string> begin(
      const std::string& folder, uid_t user, std::time_t started, HistoryLimits limits = {});
  // A record that was not kept leaves nothing behind.
  ~HistoryRecord();
  HistoryRecord(const HistoryRecord&) = delete;
  HistoryRecord& operator=(const HistoryRecord&) = delete;

  // Where the check writes its report for people and its JSON events.
  Output& text() { return text_output_; }
  Output& json() { return json_output_; }

  const std::string& id() const { return id_; }
  // The report for people, once the record is kept.
  std::string text_path() const;

  // Syncs the record, puts it in place and prunes the oldest checks. Why it could not be kept,
  // in which case nothing of it is left; nothing when it was.
  [[nodiscard]] std::optional<std::string> keep(const CheckEnd& end);

 private:
  struct Partial {
    std::string name;
    vexa::UniqueFd fd;
  };
  HistoryRecord(std::string folder, vexa::UniqueFd folder_fd, std::string id, std::time_t started,
                HistoryLimits limits, Partial text, Partial json);
  void remove_partials();

  std::string folder_;
  vexa::UniqueFd folder_fd_;
  std::string id_;
  std::time_t started_ = 0;
  HistoryLimits limits_;
  Partial text_;
  Partial json_;
  vexa::FdOutput text_output_;
  vexa::FdOutput json_output_;
  bool kept_ = false;
};

// --history: one line per check, oldest first, tab-separated: the ID, the start (ISO 8601 with
// the local offset), the targets (escaped, parted by blanks), the exit status, and the counts of
// files checked, found and not checked. A record that cannot be read is a problem line instead
// ("ID: why"). A folder that is not there yet is an empty history.
struct HistoryListing {
  std::vector<std::string> lines;
  std::vector<std::string> problems;
};
[[nodiscard]] std::variant<HistoryListing, std::string> list_history(const std::string& folder,
                                                                     uid_t user);

// --history-show ID (or the report's file name, ID.txt): the check's report for people, onto
// `out` as it was written. Why not, when it cannot be.
[[nodiscard]] std::optional<std::string> show_history(const std::string& folder, uid_t user,
                                                      std::string_view id, Output& out);

// What the check says about its record, in Russian or English like the rest of the report.
class HistoryTexts {
 public:
  explicit HistoryTexts(Language language) : english_(language == Language::english) {}
  // The summary's last line.
  std::string kept(std::string_view path) const;
  // The one warning for a record that cannot be written; the check goes on as it would.
  std::string not_kept(std::string_view why) const;

 private:
  bool english_;
};

}  // namespace vexatron
