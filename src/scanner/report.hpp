// What the user reads: every line the scanner writes, in Russian (the default, like the menu) or
// in English (/l), and the console report that puts them on the terminal or a plain stream.
// On a terminal one progress line is kept at the bottom and rewritten in place; findings and
// the summary are whole lines above it. The /p copy gets the findings, what was done to them and
// the summary, never the progress line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.hpp"
#include "scanner/database_info.hpp"
#include "scanner/engine.hpp"
#include "scanner/options.hpp"
#include "scanner/treatment.hpp"

namespace vexatron {

struct Totals {
  std::uint64_t files = 0;       // files the engine examined to the end
  std::uint64_t bytes = 0;       // their data
  std::uint64_t from_cache = 0;  // of `files`: unchanged since an earlier check, not scanned again
  std::uint64_t infected = 0;
  std::uint64_t quarantined = 0;
  std::uint64_t deleted = 0;
  std::uint64_t moved = 0;        // into the folder of --move
  std::uint64_t unreadable = 0;   // chosen by the walk, but could not be opened or read
  std::uint64_t not_checked = 0;  // opened, but not examined to the end: the sum of the next
  std::array<std::uint64_t, unchecked_kinds> not_checked_by{};  // by Unchecked
  // Left out on purpose, and so no part of unexamined(): files of a folder that are not
  // programs, without /g; and the user's own quarantine and verdict cache folders.
  std::uint64_t not_programs = 0;
  std::uint64_t own_folders = 0;

  // Files the walk chose that were not examined: a check with any is not complete.
  std::uint64_t unexamined() const { return unreadable + not_checked; }
};

class Texts {
 public:
  explicit Texts(Language language) : english_(language == Language::english) {}

  std::string finding(std::string_view path, std::string_view signature) const;
  std::string quarantined(std::string_view entry) const;
  std::string deleted() const;
  // Moved into the folder of --move, as `path`.
  std::string moved(std::string_view path) const;
  std::string left(LeftBecause why, std::string_view detail) const;
  std::string unreadable(std::string_view path, int error_number) const;
  std::string not_checked(std::string_view path, std::string_view reason) const;
  std::string not_checked(std::string_view path, const Verdict& verdict) const;
  // The detail of a read error: the file was shorter at the end of its scan than at its start.
  std::string shrank(std::uint64_t from_bytes, std::uint64_t to_bytes) const;
  std::string question(std::string_view path, Treatment treatment) const;
  std::string progress(const Totals& totals, std::string_view current_path,
                       std::chrono::seconds elapsed, std::size_t columns) const;
  // `stop_signal`: the signal that interrupted the check, 0 when it ran to its end.
  std::string summary(const Totals& totals, std::chrono::seconds elapsed, int stop_signal) const;
  // Said after the summary of a check that ran to its end and found nothing, but did not
  // examine every file it chose; empty otherwise. `root`: the check ran as root.
  std::string incomplete(const Totals& totals, bool root) const;
  std::string not_ready(char letter) const;
  std::string no_signatures(std::string_view folder) const;
  std::string test_signatures_only(std::string_view folder) const;
  std::string engine(std::string_view description) const;
  // The engine in the /p copy's header of a check interrupted before its engine was loaded.
  std::string not_loaded() const;
  std::string checking(std::string_view what) const;
  std::string cannot_check(std::string_view what, std::string_view why) const;
  // The same with the system's words for `error_number`.
  std::string cannot_check(std::string_view what, int error_number) const;
  std::string press_any_key() const;
  std::string no_scratch_folder(std::string_view why) const;
  std::string no_printer() const;
  std::string ignored_switches(std::string_view list) const;
  // Why a file was not examined, without its path: the same words as not_checked's.
  std::string unchecked_reason(const Verdict& verdict) const;
  // Why an infected file was left in place, without the "left in place" before it.
  std::string left_reason(LeftBecause why, std::string_view detail) const;
  // One warning line naming freshclam when the newest signature file was built more than
  // seven days before `now`; empty otherwise, and for a folder without any header.
  std::string stale_signatures(const DatabaseInfo& database, std::time_t now) const;
  // The same for a daemon's database, built at `built` (0: unknown, never stale).
  std::string stale_daemon_signatures(std::time_t built, std::time_t now) const;
  // The first line of each run in the /p copy: when, what was run, with what.
  std::string copy_header(std::string_view when, std::string_view command_line,
                          std::string_view engine) const;
  // The /p copy or the --json file could not be written to the end.
  std::string copy_failed(std::string_view what, int error_number) const;
  // The /p or --json FILE cannot be opened for the report: with the system's words, or because
  // it is no regular file.
  std::string report_file_unwritable(std::string_view file, int error_number) const;
  std::string report_file_not_regular(std::string_view file) const;
  // The recap at the end of a check on a terminal: its first line, and its last when it leaves
  // out `more` files; `history_id` names the check's record, empty when it has none. `unicode`:
  // the screen's set has the ellipsis.
  std::string recap_heading() const;
  std::string recap_more(std::uint64_t more, std::string_view history_id, bool unicode) const;

 private:
  std::string unchecked_words(const Verdict& verdict) const;
  std::string limit_size(std::uint64_t bytes) const;
  std::string stale_line(std::time_t age_s, std::string_view source) const;
  Language language() const { return english_ ? Language::english : Language::russian; }
  bool english_;
};

// The name of a kind of file not checked in the machine-readable report: "too_large", ...
const char* unchecked_kind_name(Unchecked why);

// The answer a key gives to the /q question: y or n, or the Russian д (да) or н (нет), in
// either case; nullopt for any other key.
std::optional<bool> answer_for_key(char32_t key);

// "1.5 MB", "340 KB", "12 B"; in Russian "1.5 МБ", "340 КБ", "12 Б".
std::string format_size(std::uint64_t bytes, Language language = Language::english);
// "0:07", "12:34", "1:02:03"
std::string format_elapsed(std::chrono::seconds elapsed);

// Where the report's bytes go: the one byte sink of both programs.
using vexa::Output;

// The machine-readable report (--json): it gets the same events as the lines for people, from
// the same calls of ConsoleReport, so that the two can never tell different stories. Its
// reasons are always in English.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void found(std::string_view path, std::string_view signature, const Treated& outcome,
                     std::string_view reason) = 0;
  virtual void not_checked(std::string_view path, std::string_view kind,
                           std::string_view reason) = 0;
  virtual void summary(const Totals& totals, int stop_signal) = 0;
};

class ConsoleReport {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // However often it is asked for, the progress line is drawn at most ten times a second: more
  // would only cost the terminal's time and flicker.
  static constexpr std::chrono::milliseconds progress_redraw_interval{100};

  // `copy` (the /p file or printer), may be null. `terminal`: keep a progress line. `clock`
  // times the progress line's redraws.
  ConsoleReport(Output& screen, Output* copy, Language language, bool terminal, std::size_t columns,
                Clock clock = std::chrono::steady_clock::now);

  const Texts& texts() const { return texts_; }
  // What the screen shows from now on (-i, --quiet, --no-summary, --bell); the copy and the
  // events are whole whatever it says.
  void show_on_screen(const ScreenChoices& choices);
  // A whole line for the screen and, with `to_copy`, for the /p copy: information, which the
  // screen shows only when it shows everything.
  void line(std::string_view text, bool to_copy);
  // A line said after the summary, which the screen shows with it; an `information` line only
  // when it shows everything as well.
  void summary_line(std::string_view text, bool to_copy, bool information);
  // Whether the screen shows the summary and what follows it (not under --quiet, --no-summary).
  bool summary_shown();
  void progress(const Totals& totals, std::string_view current_path, std::chrono::seconds elapsed);
  // Wipes the progress line, before the summary or a question.
  void clear_progress();
  // The /q question about `path`, with the progress line wiped so that it stands alone.
  std::string question(std::string_view path, Treatment treatment);
  // Follows the window's width: `changed` is set when it may have changed (by the SIGWINCH
  // handler), and the next progress line is cut to what `read` gives then.
  void follow_width(std::atomic<bool>* changed, std::function<std::size_t()> read);

  // The events of a check: each writes its lines for people (on the screen and in the /p copy)
  // and hands the same event to the machine-readable report, if there is one.
  void set_events(EventSink* events);
  // The finding shows at once, before any question about it; the event waits for the outcome.
  void finding(std::string_view path, std::string_view signature);
  void treated(std::string_view path, std::string_view signature, const Treated& outcome);
  void unreadable(std::string_view path, int error_number);
  void not_checked(std::string_view path, const Verdict& verdict);
  // The summary of an interrupted check (`stop_signal` not 0) is the last thing said: every
  // later line, event or progress is dropped, since workers may still be finishing files that
  // it no longer counts.
  void summary(const Totals& totals, std::chrono::seconds elapsed, int stop_signal);
  // A line for the /p copy alone (its header).
  void copy_only(std::string_view text);

  // On a terminal, at the end of a check with findings or files not examined: at most
  // recap_limit of them as they were shown, each cut to the window's width, then how many more
  // there were and where the history has them all. The end's own lines, after the summary.
  static constexpr std::size_t recap_limit = 20;
  void recap(std::string_view history_id, bool unicode);

 private:
  void clear_progress_locked();
  void line_locked(std::string_view text, bool to_copy, bool on_screen = true,
                   std::string_view screen_prefix = {});
  bool shows_everything() const { return screen_choices_.shows == Shows::everything; }
  bool shows_findings() const { return screen_choices_.shows != Shows::errors; }
  bool shows_summary() const { return shows_findings() && screen_choices_.summary; }
  void note_for_recap_locked(const std::string& line);
  Texts english_{Language::english};  // the machine-readable report's reasons
  EventSink* events_ = nullptr;
  std::mutex mutex_;
  Output& screen_;
  Output* copy_;
  Texts texts_;
  ScreenChoices screen_choices_;
  bool terminal_;
  std::size_t columns_;
  std::atomic<bool>* width_changed_ = nullptr;
  std::function<std::size_t()> read_width_;
  bool progress_shown_ = false;
  bool sealed_ = false;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> progress_drawn_at_;
  std::vector<std::string> recap_;  // on a terminal, the first recap_limit lines of the recap
  std::uint64_t recap_lines_ = 0;   // and how many there were
};

}  // namespace vexatron
