// One check of a drive or path: the walker on the calling thread feeds a bounded queue, a pool
// of workers (each with its own engine session) takes files from it, applies the /g filter,
// scans, and deals with what it finds by the rules of treatment.hpp. A ticker redraws the
// progress line at a fixed period. The run owns the totals; the report only shows them.
//
// "Clean" is said only of a file that was the same after its scan as before it. The check runs
// with as many workers as the system lets it start, and no exception leaves its threads: memory
// that runs out in a scan leaves that file not checked, and elsewhere ends the check with what
// it had done.
//
// With an engine that is loaded by its first scan (a re-check from the verdict cache), the
// walker checks on its own, with no other thread, until that scan has loaded it: libclamav
// loads twice as fast in a process of one thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scanner/bounded_queue.hpp"
#include "scanner/cached_verdicts.hpp"
#include "scanner/engine.hpp"
#include "scanner/file_kinds.hpp"
#include "scanner/quarantine.hpp"
#include "scanner/report.hpp"
#include "scanner/treatment.hpp"
#include "scanner/walker.hpp"

namespace vexatron {

// The y/n question of /q.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual bool confirm(const std::string& question) = 0;
};

// How a check runs: the user's choices, and what the program decides for them.
struct RunSettings : CheckChoices {
  unsigned jobs = 1;  // the workers, each with its own engine session
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds progress_period{100};
  uid_t user = 0;  // whose files may be moved without asking
  // The verdict cache; null: every file is scanned and no verdict is kept.
  CachedVerdicts* cache = nullptr;
  // What a root of standard input reads, and where a copy of it is made when it is no regular
  // file (the scratch folder; empty: /tmp).
  int standard_input = 0;
  std::string scratch_folder;
};

class ScanRun final : private WalkSink {
 public:
  // `destination` is needed for Treatment::quarantine (the quarantine) and Treatment::move (the
  // folder of --move) only.
  ScanRun(ScanEngine& engine, RunSettings settings, ConsoleReport& report, Asker& asker,
          FindingDestination* destination, const std::atomic<bool>& stop);

  // A root that could not be opened, and the errno that kept it shut.
  struct RootFailure {
    std::string path;
    int error_number = 0;
    bool operator==(const RootFailure&) const = default;
  };
  // Checks `root`; nothing, or why it could not be opened.
  [[nodiscard]] std::optional<RootFailure> check(const std::string& root, const WalkRules& rules) {
    return check({{root, rules}});
  }
  // Checks each root in turn with the same workers and one set of totals; nothing, or the first
  // root that could not be opened (the rest are checked).
  struct Root {
    std::string path;
    WalkRules rules;
    bool standard_input = false;  // "-": `path` is only its name, and nothing is walked
  };
  [[nodiscard]] std::optional<RootFailure> check(const std::vector<Root>& roots);
  // Called on the checking thread just before the check starts its first other thread: at once,
  // or, with an engine that is not ready(), once the first file to scan has loaded it.
  void before_threads(std::function<void()> call) { before_threads_ = std::move(call); }
  Totals totals() const;

  // Called once on a signal, from another thread while check() still runs: from here on no file
  // is counted and nothing is moved or deleted. A move or deletion under way finishes first and
  // is reported; the files being scanned now are counted and named as not checked: interrupted;
  // and every finding counted but not yet reported is named, with what became of it (nothing:
  // the check stopped first). Returns the totals as they stand then, each of a file named.
  Totals interrupt();

  // 0: every file the walk chose was examined and nothing was found; 1: something was found;
  // 3: nothing was found, but some chosen files were not examined (unreadable, over a limit,
  // encrypted, refused, interrupted, changed while checked).
  static int status(const Totals& totals);

  // Why a check ended before the walk did, other than a stop: no worker could be started, so
  // nothing was checked; or memory ran out in the check's own work (not in a scan, which leaves
  // that one file not checked), and what was done up to then is in the totals.
  struct Failure {
    enum class Kind { no_workers, out_of_memory };
    Kind kind = Kind::out_of_memory;
    std::string message;  // in English, as the system words its part
  };
  // Once check() has returned: nothing when it ran to its end or was stopped.
  [[nodiscard]] std::optional<Failure> failure() const;

  // What a clean verdict becomes when the file's status after its scan (`after`) is not the one
  // before it (`before`): a read error when it shrank, changed while being checked when its
  // size, mtime or ctime moved; nothing when it is as it was. A write within one tick of the
  // file system's clock, or through a mapping the kernel has yet to stamp, goes unseen.
  static std::optional<Verdict> changed_while_scanned(const struct stat& before,
                                                      const struct stat& after, const Texts& texts);

 private:
  bool file(FoundFile found) override;
  void unreadable(const std::string& path, int error_number) override;
  void refused(const std::string& path, Refusal why) override;
  void not_checked(const std::string& path, Unchecked why) override;
  bool settled(int folder_fd, const char* name, const struct stat& status) override;
  // Counts a clean file whose verdict came from the cache; false once an interruption froze the
  // counts.
  bool count_from_cache(const struct stat& status);
  // Counts a finding whose verdict came from the cache, held as a scan's (hold_finding); nothing
  // once an interruption froze the counts.
  std::optional<std::uint64_t> count_cached_finding(const FoundFile& found,
                                                    const std::string& signature, bool archive);
  // The root of standard input: checked as one file, whatever it is, and never from the cache.
  void check_standard_input(const std::string& name);

  // Starts as many of the workers as the system allows, and the ticker when it allows one more.
  void start_threads();
  // Lets the workers finish (or drop what is queued, after a stop) and the ticker end.
  void end_threads();
  void work(EngineSession& session, std::size_t slot);
  // Whether the walk goes on: no stop, and no failure that ends the check.
  bool going_on() const;
  // Memory ran out in the check's own work on the thread of `slot` (no_slot: the ticker's): the
  // check ends, and the file that thread had in flight is neither counted nor named.
  void ran_out_of_memory(std::size_t slot) noexcept;
  static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
  // What a file's scan needs from the look before it.
  struct ToScan {
    std::array<char, head_size_bytes> head{};
    std::size_t head_size = 0;
    std::optional<FileKey> key;  // where its verdict is kept; none without the cache
    std::string_view head_bytes() const { return {head.data(), head_size}; }
  };
  // Reads the file's head, applies the /g filter and looks it up in the cache, dealing with a
  // hit as a scan's verdict; nullopt when that is the end of it, else what its scan needs.
  std::optional<ToScan> look(FoundFile& found);
  void examine(EngineSession& session, FoundFile& found, std::size_t slot);
  // Loads an engine that loads on first use, with `path` in flight meanwhile.
  void load_engine_for(const std::string& path);
  // A finding from its count to its report: what was decided for it, and whether its line shows.
  struct Finding {
    std::string path;
    std::string signature;
    Decision decision;
    bool shown = false;
    std::optional<uid_t> keeper;  // the owner of the quarantine it is an entry of
  };
  // Counts an infected file and holds it, with its decision, until what became of it is
  // reported; its number. Under flight_mutex_, at the moment it is counted.
  std::uint64_t hold_finding(const FoundFile& found, const std::string& signature, bool archive);
  // A finding that was held: shows its line, asks the /q question where the decision says so,
  // carries the decision out and reports what became of it. One finding at a time.
  void treat(FoundFile& found, std::uint64_t number);
  // Shows the held finding's line; nothing once an interruption has named it.
  std::optional<Finding> show(std::uint64_t number);
  // The /q question about `path`: nothing for a yes, else why the file stays.
  std::optional<LeftBecause> ask(const std::string& path);
  // Carries the decision out: moves or deletes the file, or says why it stays. Under act_mutex_.
  Treated act(const Decision& decision, FoundFile& found, const std::string& signature);
  // Counts and reports what became of a held finding, which is then let go. Under act_mutex_.
  void tell(std::uint64_t number, const Finding& finding, const Treated& outcome);
  void tick();
  void tick_until_done();
  // The progress line while this thread checks alone, drawn at most once a period.
  void tick_alone();

  ScanEngine& engine_;
  RunSettings settings_;
  ConsoleReport& report_;
  Asker& asker_;
  FindingDestination* destination_;
  const std::atomic<bool>& stop_;
  BoundedQueue<FoundFile> queue_;
  std::function<void()> before_threads_;
  unsigned jobs_ = 1;
  std::vector<std::unique_ptr<EngineSession>> sessions_;  // one per worker
  std::vector<std::thread> workers_;                      // empty while this thread checks alone
  std::thread ticker_;        // not joinable when the system would not start it
  int no_workers_error_ = 0;  // the errno that kept the first worker from starting
  std::atomic<bool> out_of_memory_{false};
  std::uint64_t alone_files_ = 0;
  std::chrono::steady_clock::time_point alone_drawn_{};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  struct Counters {
    std::atomic<std::uint64_t> files{0}, bytes{0}, from_cache{0}, infected{0}, quarantined{0},
        deleted{0}, moved{0}, unreadable{0}, not_checked{0}, not_programs{0}, own_folders{0};
    std::array<std::atomic<std::uint64_t>, unchecked_kinds> not_checked_by{};
  } counters_;

  // One finding at a time is treated, so questions come one by one; the ticker draws only
  // while it holds it, so never over a question.
  std::mutex treat_mutex_;
  // Held by a move or deletion together with its report, and by the interruption: a change to
  // the user's files is reported whole before the summary, or not made.
  std::mutex act_mutex_;

  std::mutex flight_mutex_;
  std::vector<std::string> in_flight_;  // per worker: the file it is scanning, or empty
  // Findings counted whose outcome is not reported yet, by number.
  std::map<std::uint64_t, Finding> untold_;
  std::uint64_t findings_held_ = 0;
  bool frozen_ = false;  // interrupted: nothing more is counted; set under act_mutex_ too

  std::mutex tick_mutex_;
  std::condition_variable tick_wake_;
  bool walk_done_ = false;
  std::string current_path_;  // under tick_mutex_
};

}  // namespace vexatron
