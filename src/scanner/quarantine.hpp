// What /f and /x do to an infected file (treatment.hpp decides whether they may): the
// quarantine, its entries listed, restored and deleted, and the erasing of a found file.
//
// The quarantine is a folder of mode 0700 that the user owns; each entry ID is a file ID.data
// of mode 0600 beside a record ID.record of where it came from (the path as raw bytes, size,
// mode, owner, times in nanoseconds, SHA-256, signature). No entry ever replaces an earlier one.
// A move within the file system is one rename; across file systems the file is copied, synced
// and only then removed from its folder. Work in progress goes under names of its own
// (ID.record-new, ID.partial): a .record appears only once its .data is whole and synced, and
// what a killed run left behind is tidied away when the quarantine is next opened.
//
// A restore checks the SHA-256 first, never follows a link on the way to its target, never
// replaces a file, never gives back setuid, setgid or sticky bits, gives the file back to its
// owner only when run by root, and removes the entry only once the restored file is synced.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scanner/walker.hpp"

namespace vexatron {

struct QuarantineRecord {
  // 1: the records of the first version, without owner, group or nanoseconds, the path escaped.
  int version = 2;
  std::string original_path;  // raw bytes
  long long size = 0;
  unsigned mode = 0;
  std::optional<uid_t> owner;  // version 2
  std::optional<gid_t> group;  // version 2
  timespec modified{};
  std::optional<timespec> accessed;  // version 2
  std::time_t quarantined = 0;
  std::string sha256;
  std::string signature;  // raw bytes
};

// A record as it is stored: "key: value" lines, the path last as "path-bytes: N", a newline,
// then its N bytes unchanged and a newline.
std::string format_record(const QuarantineRecord& record);
// Reads either version; the text names what is wrong with a record that cannot be used.
[[nodiscard]] std::variant<QuarantineRecord, std::string> parse_record(std::string_view text);

// Success carries the entry's name (or what was done); failure a message.
struct Outcome {
  bool done = false;
  std::string text;
};

struct QuarantineEntry {
  std::string id;
  std::optional<QuarantineRecord> record;
  std::string problem;  // why the record cannot be read, when it cannot
};

// Where a finding is moved to: the quarantine (/f), or the folder of --move. `take` moves the
// scanned entry there; its Outcome carries the name it has there.
class FindingDestination {
 public:
  virtual ~FindingDestination() = default;
  [[nodiscard]] virtual Outcome take(const FoundFile& file, std::string_view signature,
                                     std::time_t now) = 0;
};

// One line of --quarantine-list: ID, date quarantined (ISO 8601), original path and signature,
// separated by tabs, the path and signature escaped so that neither holds a tab or newline.
std::string list_line(const QuarantineEntry& entry);

class Quarantine final : public FindingDestination {
 public:
  // Opens the folder, creating it (and its parents) when `create` is set; refuses one that is a
  // link, not the user's or open to others. Tidies what a killed run left unless another run
  // has the quarantine open.
  [[nodiscard]] static std::variant<Quarantine, std::string> open(const std::string& folder,
                                                                  bool create = true);

  // `before_move` runs between the last look at the file in its folder and its move: for tests
  // of what another program may do in that instant.
  [[nodiscard]] Outcome admit(const FoundFile& file, std::string_view signature, std::time_t now,
                              const std::function<void()>& before_move = {});

  [[nodiscard]] Outcome take(const FoundFile& file, std::string_view signature,
                             std::time_t now) override {
    return admit(file, signature, now);
  }

  // The whole entries, oldest first.
  std::vector<QuarantineEntry> entries() const;
  // Puts the entry's file back at its original path or at `to`; `user` is the effective user.
  // `while_copying` runs once the copy has begun: for tests of what another run may do
  // meanwhile, and of a restore cut short.
  [[nodiscard]] Outcome restore(std::string_view id, const std::optional<std::string>& to,
                                uid_t user, const std::function<void()>& while_copying = {});
  // Removes the entry for good.
  [[nodiscard]] Outcome remove(std::string_view id);

  const std::string& folder() const { return folder_; }

 private:
  Quarantine(std::string folder, UniqueFd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}
  void tidy();
  std::string folder_;
  UniqueFd fd_;
  unsigned sequence_ = 0;
};

// The folder of --move, which findings are moved into under their own names by the quarantine's
// rules: the folder reached without following a link; never over a file, the name taking .1,
// .2, ... after it when it is taken; across file systems copied and synced under a hidden name,
// then put in place, and only then removed from its own folder. The file is made 0600 there,
// so that it runs for no one and is read by its owner alone. No record is kept beside it.
class MoveFolder final : public FindingDestination {
 public:
  // Opens the folder, which must be there; refuses one reached through a link.
  [[nodiscard]] static std::variant<MoveFolder, std::string> open(const std::string& folder);

  // Outcome::text: the file's path in the folder, or why it stayed.
  [[nodiscard]] Outcome take(const FoundFile& file, std::string_view signature,
                             std::time_t now) override;

  const std::string& folder() const { return folder_; }

 private:
  MoveFolder(std::string folder, UniqueFd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}
  std::string folder_;
  UniqueFd fd_;
};

// Deletes the scanned entry, if its folder still holds that same file.
[[nodiscard]] Outcome erase_found(const FoundFile& file);

// The quarantine folder: the quarantine in the user's data folder (user_folders.hpp),
// $XDG_DATA_HOME/vexatron/quarantine or ~/.local/share/vexatron/quarantine; empty when there is
// none.
std::string quarantine_folder();

}  // namespace vexatron
