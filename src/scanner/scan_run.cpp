// One check of a drive or path: the walk, the queue, the workers, the treatment and the totals.
#include "scanner/scan_run.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "scanner/file_kinds.hpp"
#include "scanner/quarantine_entry.hpp"
#include "scanner/standard_input.hpp"
#include "scanner/thread_start.hpp"

namespace vexatron {

namespace {

// The login name of `uid`, or its number when the system knows none.
std::string user_name(uid_t uid) {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

ScanRun::ScanRun(ScanEngine& engine, RunSettings settings, ConsoleReport& report, Asker& asker,
                 FindingDestination* destination, const std::atomic<bool>& stop)
    : engine_(engine),
      settings_(settings),
      report_(report),
      asker_(asker),
      destination_(destination),
      stop_(stop),
      queue_(settings.queue_capacity) {}

Totals ScanRun::totals() const {
  Totals t;
  t.files = counters_.files.load();
  t.bytes = counters_.bytes.load();
  t.from_cache = counters_.from_cache.load();
  t.infected = counters_.infected.load();
  t.quarantined = counters_.quarantined.load();
  t.deleted = counters_.deleted.load();
  t.moved = counters_.moved.load();
  t.unreadable = counters_.unreadable.load();
  t.not_checked = counters_.not_checked.load();
  t.not_programs = counters_.not_programs.load();
  t.own_folders = counters_.own_folders.load();
  for (std::size_t i = 0; i < unchecked_kinds; ++i)
    t.not_checked_by[i] = counters_.not_checked_by[i].load();
  return t;
}

int ScanRun::status(const Totals& totals) {
  if (totals.infected > 0) return 1;
  return totals.unexamined() > 0 ? 3 : 0;
}

std::optional<ScanRun::Failure> ScanRun::failure() const {
  if (no_workers_error_ != 0)
    return Failure{Failure::Kind::no_workers, std::string("cannot start a thread to scan with: ") +
                                                  std::strerror(no_workers_error_)};
  if (out_of_memory_.load()) return Failure{Failure::Kind::out_of_memory, "out of memory"};
  return std::nullopt;
}

std::optional<Verdict> ScanRun::changed_while_scanned(const struct stat& before,
                                                      const struct stat& after,
                                                      const Texts& texts) {
  // A file that shrank was not read to the end it had: said as the read error it is.
  if (after.st_size < before.st_size)
    return Verdict::unchecked(Unchecked::read_error,
                              texts.shrank(static_cast<std::uint64_t>(before.st_size),
                                           static_cast<std::uint64_t>(after.st_size)));
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // The ctime as well as the mtime: content written and its mtime then set back moves the
  // ctime, which no one can set.
  if (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim) ||
      !same_time(after.st_ctim, before.st_ctim))
    return Verdict::unchecked(Unchecked::changed);
  return std::nullopt;
}

bool ScanRun::going_on() const {
  return !stop_.load(std::memory_order_relaxed) && no_workers_error_ == 0 &&
         !out_of_memory_.load(std::memory_order_relaxed);
}

std::optional<ScanRun::RootFailure> ScanRun::check(const std::vector<Root>& roots) {
  start_ = std::chrono::steady_clock::now();
  jobs_ = settings_.jobs < 1 ? 1 : settings_.jobs;
  std::optional<RootFailure> failed;
  try {
    {
      // One slot per worker, and the last for this thread while it loads the engine for the
      // first file to scan.
      std::lock_guard lock(flight_mutex_);
      in_flight_.assign(jobs_ + 1, std::string());
    }
    if (engine_.ready()) start_threads();
    for (const Root& root : roots) {
      if (!going_on()) break;
      if (root.standard_input) {
        check_standard_input(root.path);
        continue;
      }
      WalkRules walk_rules = root.rules;
      walk_rules.stop = &stop_;
      const int error = walk(root.path, walk_rules, *this);
      if (error != 0 && !failed) failed = RootFailure{root.path, error};
    }
  } catch (const std::bad_alloc&) {
    ran_out_of_memory(jobs_);
  }
  end_threads();
  report_.clear_progress();
  return failed;
}

void ScanRun::start_threads() {
  if (before_threads_) before_threads_();
  // Reserved first, so that nothing allocates between a thread's start and its being kept.
  sessions_.reserve(jobs_);
  workers_.reserve(jobs_);
  for (unsigned i = 0; i < jobs_; ++i) sessions_.push_back(engine_.open_session());
  for (unsigned i = 0; i < jobs_; ++i) {
    EngineSession& session = *sessions_[i];
    auto started = start_thread([this, &session, i] { work(session, i); });
    if (const auto* refusal = std::get_if<ThreadRefusal>(&started)) {
      // Fewer workers check the same files, more slowly; with none there is no check.
      if (workers_.empty()) no_workers_error_ = refusal->error_number;
      break;
    }
    workers_.push_back(std::move(std::get<std::thread>(started)));
  }
  sessions_.resize(workers_.size());
  if (workers_.empty()) return;
  // The progress line is what a check can do without: with no thread for it, none is drawn.
  auto ticking = start_thread([this] { tick(); });
  if (auto* ticker = std::get_if<std::thread>(&ticking)) ticker_ = std::move(*ticker);
}

void ScanRun::end_threads() {
  if (workers_.empty()) return;
  if (stop_.load() || out_of_memory_.load()) {
    queue_.close();
  } else {
    queue_.finish();
  }
  for (auto& worker : workers_) worker.join();
  {
    std::lock_guard lock(tick_mutex_);
    walk_done_ = true;
  }
  tick_wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ScanRun::ran_out_of_memory(std::size_t slot) noexcept {
  out_of_memory_ = true;
  {
    std::lock_guard lock(flight_mutex_);
    if (slot < in_flight_.size()) in_flight_[slot].clear();
  }
  // The walk's next push fails and ends it; the other workers finish the file they have.
  queue_.close();
}

bool ScanRun::file(FoundFile found) {
  if (!going_on()) return false;
  if (workers_.empty()) {
    // Until the engine is loaded this thread checks alone, and a file that needs no scan (one
    // the cache knows, a finding among them, or one the /g filter leaves out) ends here. The
    // first that needs one loads the engine here, with the process to itself, and goes to the
    // workers, who start then.
    if (!look(found)) return going_on();
    load_engine_for(found.path);
    if (stop_.load()) return false;
    start_threads();
    if (workers_.empty()) return false;
  }
  return queue_.push(std::move(found));
}

void ScanRun::check_standard_input(const std::string& name) {
  auto made = standard_input_file(settings_.standard_input, settings_.scratch_folder, &stop_);
  if (const int* error = std::get_if<int>(&made)) {
    if (!stop_.load()) unreadable(name, *error);
    return;
  }
  FoundFile found;
  found.fd = std::move(std::get<UniqueFd>(made));
  found.name = name;
  found.path = name;
  found.standard_input = true;
  if (::fstat(found.fd.get(), &found.status) != 0) {
    unreadable(name, errno);
    return;
  }
  file(std::move(found));
}

void ScanRun::load_engine_for(const std::string& path) {
  {
    // The file waits for the load as it would in a scan: a signal meanwhile names it.
    std::lock_guard lock(flight_mutex_);
    if (frozen_) return;
    in_flight_[jobs_] = path;
  }
  engine_.prepare();
  std::lock_guard lock(flight_mutex_);
  in_flight_[jobs_].clear();
}

void ScanRun::unreadable(const std::string& path, int error_number) {
  // Counted and named under the lock that freezes, as every line of a file is: after an
  // interruption's summary none is counted, and none counted goes unnamed.
  std::lock_guard lock(flight_mutex_);
  if (frozen_) return;
  ++counters_.unreadable;
  report_.unreadable(path, error_number);
}

void ScanRun::refused(const std::string&, Refusal why) {
  // Links, special files, other file systems and the kernel's trees are left out by design;
  // they are neither files checked nor faults. The user's own folders are counted, so that the
  // summary says why a folder that holds them was not checked whole.
  if (why == Refusal::own_folder) ++counters_.own_folders;
}

void ScanRun::not_checked(const std::string& path, Unchecked why) {
  {
    std::lock_guard lock(flight_mutex_);
    if (frozen_) return;
    ++counters_.not_checked;
    ++counters_.not_checked_by[static_cast<std::size_t>(why)];
    report_.not_checked(path, Verdict::unchecked(why));
  }
}

bool ScanRun::settled(int folder_fd, const char* name, const struct stat& status) {
  // After a failure the file goes to file(), which ends the walk.
  if (settings_.cache == nullptr || !going_on()) return false;
  if (workers_.empty()) tick_alone();
  const auto key = settings_.cache->key_at(folder_fd, name, status);
  if (!key) return false;
  const auto hit = settings_.cache->find(*key);
  // A finding is treated by a worker, on the file opened as usual.
  if (!hit || hit->infected) return false;
  // Not a program: left out, as it would be after a look at its head.
  if (!settings_.all_files && !is_program_given_head(name, status.st_mode, hit->program_head)) {
    ++counters_.not_programs;
    return true;
  }
  count_from_cache(status);
  return true;
}

bool ScanRun::count_from_cache(const struct stat& status) {
  std::lock_guard lock(flight_mutex_);
  if (frozen_) return false;
  ++counters_.files;
  ++counters_.from_cache;
  counters_.bytes += static_cast<std::uint64_t>(status.st_size);
  return true;
}

std::optional<std::uint64_t> ScanRun::count_cached_finding(const FoundFile& found,
                                                           const std::string& signature,
                                                           bool archive) {
  std::lock_guard lock(flight_mutex_);
  if (frozen_) return std::nullopt;
  ++counters_.files;
  ++counters_.from_cache;
  counters_.bytes += static_cast<std::uint64_t>(found.status.st_size);
  return hold_finding(found, signature, archive);
}

std::uint64_t ScanRun::hold_finding(const FoundFile& found, const std::string& signature,
                                    bool archive) {
  ++counters_.infected;
  // An entry of a quarantine is never taken in again, nor deleted: its keeper decides.
  const std::optional<uid_t> keeper =
      found.folder ? quarantine_entry_owner(found.folder->get(), found.name) : std::nullopt;
  const Guard guard = found.standard_input ? Guard::standard_input
                                           : guard_for(found.path, found.status.st_uid,
                                                       settings_.user, archive, keeper);
  const std::uint64_t number = findings_held_++;
  untold_.emplace(number, Finding{found.path, signature, decide(guard, settings_), false, keeper});
  return number;
}

void ScanRun::work(EngineSession& session, std::size_t slot) {
  try {
    while (auto found = queue_.pop()) {
      if (stop_.load(std::memory_order_relaxed)) continue;  // drain what is queued, unchecked
      examine(session, *found, slot);
    }
  } catch (const std::bad_alloc&) {
    ran_out_of_memory(slot);
  }
}

namespace {

// What became of a finding that the check stopped before dealing with: nothing.
Treated untouched(const Decision& decision) {
  switch (decision.act) {
    case Decision::Act::report:
      return {};
    case Decision::Act::leave:
      return {Treated::Action::left, decision.why, {}};
    case Decision::Act::quarantine:
    case Decision::Act::erase:
    case Decision::Act::move:
      break;
  }
  return {Treated::Action::left, LeftBecause::stopped, {}};
}

}  // namespace

Totals ScanRun::interrupt() {
  // Held from here on: a move or deletion under way is reported before this goes on, and none
  // starts after it.
  std::lock_guard acting(act_mutex_);
  std::vector<std::string> cut;
  std::map<std::uint64_t, Finding> untold;
  {
    std::lock_guard lock(flight_mutex_);
    frozen_ = true;
    for (std::string& path : in_flight_) {
      if (path.empty()) continue;
      ++counters_.not_checked;
      ++counters_.not_checked_by[static_cast<std::size_t>(Unchecked::interrupted)];
      cut.push_back(std::move(path));
      path.clear();
    }
    untold.swap(untold_);
  }
  for (const std::string& path : cut)
    report_.not_checked(path, Verdict::unchecked(Unchecked::interrupted));
  // The findings counted whose turn had not come, or whose question was still open.
  for (const auto& [number, finding] : untold) {
    if (!finding.shown) report_.finding(finding.path, finding.signature);
    Treated outcome = untouched(finding.decision);
    if (outcome.why == LeftBecause::in_users_quarantine && finding.keeper)
      outcome.detail = user_name(*finding.keeper);
    report_.treated(finding.path, finding.signature, outcome);
  }
  return totals();
}

std::optional<ScanRun::ToScan> ScanRun::look(FoundFile& found) {
  ToScan file;
  ssize_t n = 0;
  do {
    n = ::pread(found.fd.get(), file.head.data(), file.head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    unreadable(found.path, errno);
    return std::nullopt;
  }
  file.head_size = static_cast<std::size_t>(n);
  // A file the user named, standard input among them, is checked whatever it is; the filter is
  // for the files of a folder, and those it leaves out are counted, never dropped unsaid.
  if (!settings_.all_files && !found.named && !found.standard_input &&
      !is_program(found.name, found.status.st_mode, file.head_bytes())) {
    ++counters_.not_programs;
    return std::nullopt;
  }
  // A copy of standard input is no file to cache.
  if (settings_.cache != nullptr && !found.standard_input)
    file.key = settings_.cache->key(found.fd.get(), found.status);
  if (file.key) {
    if (const auto hit = settings_.cache->find(*file.key)) {
      if (!hit->infected) {
        count_from_cache(found.status);
      } else if (const auto finding =
                     count_cached_finding(found, hit->signature, is_archive(file.head_bytes()))) {
        treat(found, *finding);
      }
      return std::nullopt;
    }
  }
  return file;
}

void ScanRun::examine(EngineSession& session, FoundFile& found, std::size_t slot) {
  const std::optional<ToScan> file = look(found);
  if (!file) return;
  const std::optional<FileKey>& key = file->key;
  const std::string_view head_bytes = file->head_bytes();
  {
    std::lock_guard lock(flight_mutex_);
    if (frozen_) return;
    in_flight_[slot] = found.path;
  }
  {
    std::lock_guard lock(tick_mutex_);
    current_path_ = found.path;
  }
  struct stat before {};
  if (::fstat(found.fd.get(), &before) != 0) before = found.status;
  Verdict verdict;
  try {
    verdict = session.scan(found.fd.get(), found.path);
  } catch (const std::bad_alloc&) {
    verdict = Verdict::unchecked(Unchecked::out_of_memory);
  }
  if (verdict.kind == Verdict::Kind::clean) {
    // Clean is what the engine made of the bytes it read: it holds for the file only if the
    // file is still as it was when the scan began.
    struct stat after {};
    if (::fstat(found.fd.get(), &after) != 0) {
      verdict = Verdict::unchecked(Unchecked::read_error, std::strerror(errno));
    } else if (auto changed = changed_while_scanned(before, after, report_.texts())) {
      verdict = std::move(*changed);
    }
  }
  if (key) settings_.cache->keep(found.fd.get(), *key, verdict, head_bytes);
  std::optional<std::uint64_t> finding;
  {
    // The file leaves the flight and enters the counts at one moment, so that an interruption
    // counts it once: as interrupted, or by its verdict.
    std::lock_guard lock(flight_mutex_);
    if (frozen_) return;
    in_flight_[slot].clear();
    if (verdict.kind == Verdict::Kind::not_checked && stop_.load(std::memory_order_relaxed)) {
      // A scan cut short by the stop. On a signal the files in flight are named by interrupt();
      // when no daemon is left the check ends with its own message and status, rather than a
      // line for each file that was under way.
      return;
    }
    if (verdict.kind == Verdict::Kind::not_checked) {
      ++counters_.not_checked;
      ++counters_.not_checked_by[static_cast<std::size_t>(verdict.why)];
      report_.not_checked(found.path, verdict);
    } else {
      ++counters_.files;
      counters_.bytes += static_cast<std::uint64_t>(found.status.st_size);
      if (verdict.kind == Verdict::Kind::infected)
        finding = hold_finding(found, verdict.signature, is_archive(head_bytes));
    }
  }
  if (finding) treat(found, *finding);
}

void ScanRun::treat(FoundFile& found, std::uint64_t number) {
  std::lock_guard lock(treat_mutex_);
  // The finding shows at once, before a question about it or the time a move across file
  // systems takes; what became of it follows in one line and one event.
  const std::optional<Finding> finding = show(number);
  if (!finding) return;
  const Decision& decision = finding->decision;
  const bool changes = decision.act == Decision::Act::quarantine ||
                       decision.act == Decision::Act::erase || decision.act == Decision::Act::move;
  // The question waits for its answer holding nothing that the interruption needs.
  const std::optional<LeftBecause> stays = changes && decision.ask ? ask(found.path) : std::nullopt;
  std::lock_guard acting(act_mutex_);
  if (frozen_) return;  // the interruption has named it, as left where it is
  Treated outcome =
      stays ? Treated{Treated::Action::left, *stays, {}} : act(decision, found, finding->signature);
  if (outcome.why == LeftBecause::in_users_quarantine && finding->keeper)
    outcome.detail = user_name(*finding->keeper);
  tell(number, *finding, outcome);
}

std::optional<ScanRun::Finding> ScanRun::show(std::uint64_t number) {
  std::lock_guard lock(flight_mutex_);
  if (frozen_) return std::nullopt;
  Finding& finding = untold_.at(number);
  // Under the lock that freezes: the interruption sees the line and `shown` together.
  report_.finding(finding.path, finding.signature);
  finding.shown = true;
  return finding;
}

void ScanRun::tell(std::uint64_t number, const Finding& finding, const Treated& outcome) {
  if (outcome.action == Treated::Action::quarantined) ++counters_.quarantined;
  if (outcome.action == Treated::Action::deleted) ++counters_.deleted;
  if (outcome.action == Treated::Action::moved) ++counters_.moved;
  report_.treated(finding.path, finding.signature, outcome);
  std::lock_guard lock(flight_mutex_);
  untold_.erase(number);
}

Treated ScanRun::act(const Decision& decision, FoundFile& found, const std::string& signature) {
  using Action = Treated::Action;
  switch (decision.act) {
    case Decision::Act::report:
      return {};
    case Decision::Act::leave:
      return {Action::left, decision.why, {}};
    case Decision::Act::quarantine:
    case Decision::Act::erase:
    case Decision::Act::move:
      break;
  }
  if (decision.act == Decision::Act::erase) {
    const Outcome outcome = erase_found(found);
    if (outcome.done) return {Action::deleted, LeftBecause::report_only, {}};
    return {Action::left, LeftBecause::failed, outcome.text};
  }
  const bool move = decision.act == Decision::Act::move;
  if (destination_ == nullptr)
    return {Action::left, LeftBecause::failed, move ? "no folder to move it to" : "no quarantine"};
  const Outcome outcome = destination_->take(found, signature, std::time(nullptr));
  if (outcome.done)
    return {move ? Action::moved : Action::quarantined, LeftBecause::report_only, outcome.text};
  return {Action::left, LeftBecause::failed, outcome.text};
}

std::optional<LeftBecause> ScanRun::ask(const std::string& path) {
  // Stopped while this finding waited for its turn: no question, since the terminal now
  // belongs to the ending (its wait for a key), and the file stays as it is.
  if (stop_.load()) return LeftBecause::stopped;
  if (asker_.confirm(report_.question(path, settings_.treatment))) return std::nullopt;
  // A no that comes with the stop is the question cut off, not the user's answer.
  return stop_.load() ? LeftBecause::stopped : LeftBecause::answered_no;
}

void ScanRun::tick_alone() {
  // The clock is read every so many files only: a walk of cached files takes microseconds each.
  if (++alone_files_ % 64 != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - alone_drawn_ < settings_.progress_period) return;
  alone_drawn_ = now;
  report_.progress(totals(), {}, std::chrono::duration_cast<std::chrono::seconds>(now - start_));
}

void ScanRun::tick() {
  try {
    tick_until_done();
  } catch (const std::bad_alloc&) {
    ran_out_of_memory(no_slot);
  }
}

void ScanRun::tick_until_done() {
  std::unique_lock lock(tick_mutex_);
  while (!walk_done_) {
    tick_wake_.wait_for(lock, settings_.progress_period);
    if (walk_done_) break;
    const std::string current = current_path_;
    lock.unlock();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    {
      // A question of /q is put, and waits for its answer, under treat_mutex_: holding it while
      // drawing keeps the line off the question. A tick that meets a finding being dealt with
      // is left out rather than wait for the user.
      std::unique_lock treating(treat_mutex_, std::try_to_lock);
      if (treating.owns_lock()) report_.progress(totals(), current, elapsed);
    }
    lock.lock();
  }
}

}  // namespace vexatron
