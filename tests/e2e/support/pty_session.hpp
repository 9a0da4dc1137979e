// End-to-end harness: runs a program (the real vexamenu binary unless told otherwise) on the slave
// side of a pseudo-terminal and feeds everything it writes into a libvterm terminal of the same
// size, so that tests read the screen back cell by cell: text as code page 866 bytes, colours as
// PC colour numbers, blink, cursor position and visibility.
//
// Each session gets a fresh temporary directory: `work_dir()` is the program's current directory
// (where its settings file lives), `bin/` holds the stand-in scanner that logs every run to
// `scan.log`. The session never hangs: every wait has a timeout, the child's whole process group
// is killed in the destructor, and every descriptor it opens is closed there.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace vexa::e2e {

using namespace std::chrono_literals;

// Functional waits, not timing assertions: generous so that a loaded machine does not fail them.
inline constexpr std::chrono::milliseconds default_timeout_ms = 20s;

// How a child ended.
struct ExitStatus {
  enum class Kind { not_ended, exited, signalled };
  Kind kind = Kind::not_ended;
  int value = 0;  // the exit code, or the signal number

  static ExitStatus exited_with(int code) { return {Kind::exited, code}; }
  static ExitStatus killed_by(int signal) { return {Kind::signalled, signal}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
void PrintTo(const ExitStatus& status, std::ostream* out);

// The look of one cell in PC colour numbers (foreground 0..15, background 0..7); -1 for a colour
// that has no PC counterpart.
struct CellLook {
  int foreground = 7;
  int background = 0;
  bool blink = false;
  friend bool operator==(const CellLook&, const CellLook&) = default;
};
void PrintTo(const CellLook& look, std::ostream* out);

// Terminal modes as tcgetattr reports them; equality compares the flags, the control characters
// and the speeds.
bool same_modes(const termios& a, const termios& b);
std::string describe_modes(const termios& t);

struct SessionOptions {
  std::string program = VEXAMENU_BINARY;
  std::vector<std::string> arguments;
  int rows = 25;
  int columns = 80;
  // Changes over the default environment: a value sets the entry, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
  // The stand-in scanner waits after logging run n until `release_scan(n)`.
  bool hold_scans = false;
  // Standard input from a pipe instead of the terminal; standard error is then captured too.
  bool stdin_from_pipe = false;
  // Standard error to a pipe of its own (captured_stderr), with input and output on the terminal.
  bool capture_stderr = false;
  // The program runs as a job of a job-control shell: in a process group of its own, the
  // terminal's foreground group, below a session leader that stops when the program stops and
  // continues it on resume_job(). Without it the program is the session leader itself, whose
  // process group is orphaned: a stop by SIGTSTP never takes effect there.
  bool as_job = false;
  // The emulated terminal's cursor is hidden before the program starts.
  bool cursor_hidden_before = false;
};

class PtySession {
 public:
  explicit PtySession(SessionOptions options = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Directories of the session; they exist from construction on, so tests can prepare files.
  const std::filesystem::path& root_dir() const { return root_; }
  const std::filesystem::path& work_dir() const { return work_; }
  std::filesystem::path settings_path() const { return work_ / "vexamenu.ini"; }

  // The environment the program gets, "NAME=value" entries, and a change to it before start (a
  // value sets the entry, nullopt removes it), for values that name the session's own files.
  std::vector<std::string> environment() const;
  void change_environment(std::string name, std::optional<std::string> value);

  // Opens the pty, records its modes and starts the program on it.
  void start();

  // Reads what the program wrote, waiting up to `max_wait` for the first byte.
  void pump(std::chrono::milliseconds max_wait);
  // Keeps reading for the whole of `duration`: for giving the program a chance to do what it must
  // not do.
  void pump_for(std::chrono::milliseconds duration);
  // Pumps until `done` holds; false when the timeout passes or the program ended without it.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = default_timeout_ms);
  // Pumps until the program ends (all its output read). On timeout the result is not_ended.
  ExitStatus wait_for_exit(std::chrono::milliseconds timeout = default_timeout_ms);
  // Waits until the program has stopped (SIGSTOP/SIGTSTP); false on timeout or when it ended.
  bool wait_for_stop(std::chrono::milliseconds timeout = default_timeout_ms);
  // As a shell's `fg`, for a session started as_job that has stopped: the terminal back to the
  // program's group, and that group continued.
  void resume_job();
  bool ended() const { return status_.kind != ExitStatus::Kind::not_ended; }
  ExitStatus status() const { return status_; }

  // The screen, 1-based. Text comes back as code page 866 bytes ('?' for a glyph the code page
  // lacks, a blank for a cell never written).
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  std::string text(int row, int column, int length) const;
  std::string row_text(int row) const { return text(row, 1, columns_); }
  // The terminal's default colours count as light grey on black, as a PC screen starts.
  CellLook look(int row, int column) const;
  // Cells of row `row` from `first` to `last` whose look differs from `expected`, described for
  // a failure message; empty when all match. Blanks are compared by background only, since
  // their foreground cannot be seen.
  std::string cells_unlike(int row, int first, int last, CellLook expected) const;
  // The look of a cell exactly as the terminal holds it, for golden files: each colour as
  // "default", "iN" (palette index N) or "#RRGGBB", then "bold", "reverse" and "blink" when set;
  // e.g. "i15 on i7", "default on default reverse".
  std::string raw_look(int row, int column) const;
  int cursor_row() const;
  int cursor_column() const;
  bool cursor_visible() const { return cursor_visible_; }
  // The whole screen as UTF-8 lines, for failure messages.
  std::string dump() const;
  // Forgets what the emulated terminal shows (as a terminal whose window was redrawn by someone
  // else), so a test can see whether the program repaints.
  void scribble_over_screen();

  // Input and control.
  void send(std::string_view bytes);
  void send_signal(int signal);
  void resize(int rows, int columns);

  // The pty's modes just before the program started, and now.
  const termios& modes_before_start() const { return modes_before_; }
  termios modes_now() const;

  // The stand-in scanner's runs so far, one entry per run: its arguments, each in brackets.
  std::vector<std::string> scan_log() const;
  void release_scan(int run) const;
  // The stand-in scanner's process ids, one per run so far.
  std::vector<pid_t> scan_pids() const;

  // Standard error, when it was captured.
  const std::string& captured_stderr() const { return stderr_text_; }

  // The program's process id (below the session leader when as_job).
  pid_t pid() const { return program_pid_; }

 private:
  void reap(bool block);
  // In the forked child: forks the program into a job of its own and stands in for its shell;
  // returns in the program's process only, after telling its pid through `pid_fd`.
  static void run_as_job(int pid_fd);
  void feed(const char* bytes, std::size_t length);
  static void forward_reply(const char* bytes, std::size_t length, void* user);

  SessionOptions options_;
  std::filesystem::path root_;
  std::filesystem::path work_;
  int rows_ = 25;
  int columns_ = 80;
  int master_fd_ = -1;
  int slave_fd_ = -1;
  int stdin_pipe_fd_ = -1;   // our end of the program's standard input, when it is a pipe
  int stderr_pipe_fd_ = -1;  // our end of the program's standard error, when captured
  pid_t pid_ = -1;           // the child the session waits for
  pid_t program_pid_ = -1;   // the program itself: pid_, or its child when as_job
  ExitStatus status_{};
  termios modes_before_{};
  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  bool cursor_visible_ = true;
  std::string stderr_text_;
};

// Reads a whole file as bytes; empty when it does not exist.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vexa::e2e
