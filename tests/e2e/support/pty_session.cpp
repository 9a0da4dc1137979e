// End-to-end harness: the program on a pseudo-terminal, its output read back through libvterm.
#include "support/pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "console/cp866.hpp"
#include "terminal/terminal_capabilities.hpp"

namespace vexa::e2e {

namespace {

constexpr std::string_view fixtures_dir = VEXAMENU_SOURCE_DIR "/tests/e2e/fixtures";
// Caps each poll in the waiting loops, so a silent program still has its exit and the deadline
// checked about every 20 ms.
constexpr std::chrono::milliseconds pump_slice_ms = 20ms;

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white) to PC order (black,
// blue, green, cyan, red, magenta, brown, light grey).
constexpr std::array<int, 8> pc_from_ansi{0, 4, 2, 6, 1, 5, 3, 7};

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};
// The PC text palette, in PC order.
constexpr std::array<Rgb, 16> pc_palette{{
    {0x00, 0x00, 0x00},
    {0x00, 0x00, 0xAA},
    {0x00, 0xAA, 0x00},
    {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00},
    {0xAA, 0x00, 0xAA},
    {0xAA, 0x55, 0x00},
    {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55},
    {0x55, 0x55, 0xFF},
    {0x55, 0xFF, 0x55},
    {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55},
    {0xFF, 0x55, 0xFF},
    {0xFF, 0xFF, 0x55},
    {0xFF, 0xFF, 0xFF},
}};

// Defaults are tested first because a default colour in libvterm still carries a concrete value
// under its flag. Palette index 12 gives pc_from_ansi[4] + 8 = 9, light blue in PC order; index 4
// gives 1. The caller passes the default, since it differs between foreground and background.
int pc_colour(const VTermColor& colour, int default_colour) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
    return default_colour;
  }
  if (VTERM_COLOR_IS_INDEXED(&colour)) {
    const int index = colour.indexed.idx;
    if (index < 8) return pc_from_ansi[index];
    if (index < 16) return pc_from_ansi[index - 8] + 8;
    // A 256-colour terminal gets each PC colour's nearest entry of the cube or grey ramp.
    for (int pc = 0; pc < 16; ++pc) {
      // The lowest PC number wins if two share an entry.
      if (nearest_256_colour(pc) == index) return pc;
    }
    return -1;
  }
  // Direct colours must match the palette exactly: a channel off by one gives -1, which a test
  // then sees as a wrong colour.
  for (std::size_t i = 0; i < pc_palette.size(); ++i) {
    const Rgb& p = pc_palette[i];
    if (p.red == colour.rgb.red && p.green == colour.rgb.green && p.blue == colour.rgb.blue) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Inverse of the code page for one cell. Code point 0 is a cell nothing was written to, which
// reads as a space.
char byte_for_glyph(std::uint32_t code_point) {
  if (code_point == 0) return ' ';
  if (auto byte = cp866_from_unicode(code_point)) return static_cast<char>(*byte);
  // The symbol glyphs of the control bytes are not typed characters, so look them up directly.
  for (int b = 1; b < 256; ++b) {
    if (cp866_glyph(static_cast<std::uint8_t>(b)) == code_point) return static_cast<char>(b);
  }
  return '?';
}

void set_cloexec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Takes the descriptor by reference and leaves -1 behind, so closing it again does nothing. The
// destructor relies on this, because pump() may already have closed the stderr pipe.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int screen_movecursor(VTermPos, VTermPos, int, void*) {
  return 1;
}

// `user` is the address of the session's cursor_visible_, registered in the constructor, so the
// flag follows the show and hide sequences as they are parsed.
int screen_settermprop(VTermProp prop, VTermValue* value, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) *static_cast<bool*>(user) = value->boolean != 0;
  return 1;
}

// libvterm skips the null entries. No damage callback is needed because tests read cells on
// demand.
const VTermScreenCallbacks screen_callbacks{
    .damage = nullptr,
    .moverect = nullptr,
    .movecursor = screen_movecursor,
    .settermprop = screen_settermprop,
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = nullptr,
    .sb_popline = nullptr,
};

}  // namespace

void PrintTo(const ExitStatus& status, std::ostream* out) {
  switch (status.kind) {
    case ExitStatus::Kind::not_ended:
      *out << "not ended";
      break;
    case ExitStatus::Kind::exited:
      *out << "exit code " << status.value;
      break;
    case ExitStatus::Kind::signalled:
      *out << "killed by signal " << status.value << " (" << ::strsignal(status.value) << ")";
      break;
  }
}

void PrintTo(const CellLook& look, std::ostream* out) {
  *out << look.foreground << " on " << look.background << (look.blink ? " blinking" : "");
}

// Compares field by field instead of the whole struct, where padding bytes could differ between
// equal modes.
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

std::string describe_modes(const termios& t) {
  std::ostringstream out;
  out << std::hex << "iflag=" << t.c_iflag << " oflag=" << t.c_oflag << " cflag=" << t.c_cflag
      << " lflag=" << t.c_lflag << " cc=";
  // The cast prints a number and not a raw character; std::hex is still in force, so 127 appears
  // as 7f.
  for (cc_t c : t.c_cc) out << static_cast<int>(c) << ',';
  return out.str();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Catches a failed open as well, since the stream then stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Builds the directories and the emulator but neither pty nor process. Those wait for start(), so
// a test can still place files and change the environment in between.
PtySession::PtySession(SessionOptions options)
    : options_(std::move(options)), rows_(options_.rows), columns_(options_.columns) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexamenu-e2e-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so `pattern` holds the real path only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  root_ = pattern;
  work_ = root_ / "work";
  std::filesystem::create_directories(work_);
  std::filesystem::create_directories(root_ / "bin");
  // A copy with its execute bits set, whatever the checkout did to the fixture's mode.
  const auto scanner = root_ / "bin" / "vexatron";
  std::filesystem::copy_file(std::filesystem::path(fixtures_dir) / "vexatron", scanner);
  std::filesystem::permissions(scanner, std::filesystem::perms(0755));

  vterm_ = ::vterm_new(rows_, columns_);
  ::vterm_set_utf8(vterm_, 1);
  ::vterm_output_set_callback(vterm_, &PtySession::forward_reply, this);
  // The screen belongs to vterm_ and is freed with it, which is why the destructor frees only
  // vterm_.
  screen_ = ::vterm_obtain_screen(vterm_);
  ::vterm_screen_set_callbacks(screen_, &screen_callbacks, &cursor_visible_);
  ::vterm_screen_reset(screen_, 1);
}

PtySession::~PtySession() {
  // The guard matters for a session never started: with pid_ at -1, -pid_ would address process 1.
  if (pid_ > 0) {
    // The whole group: the program and any interpreter or scanner it left running.
    if (program_pid_ != pid_) ::kill(-program_pid_, SIGKILL);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // A blocking wait is acceptable here because SIGKILL can be neither caught nor ignored; it
    // also keeps the child from staying a zombie.
    if (!ended()) reap(true);
  }
  close_fd(master_fd_);
  close_fd(slave_fd_);
  close_fd(stdin_pipe_fd_);
  close_fd(stderr_pipe_fd_);
  if (vterm_ != nullptr) ::vterm_free(vterm_);
  // The error_code overload keeps a failed clean-up from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> PtySession::environment() const {
  // Built from nothing rather than from the test runner's own environment, so results do not
  // depend on who runs the tests. The map keeps one entry per name.
  std::map<std::string, std::string> entries{
      {"TERM", "xterm-256color"},
      {"LANG", "C.UTF-8"},
      {"COMSPEC", "/bin/sh"},
      {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
      {"HOME", root_.string()},
      {"VEXAMENU_SOUND", "off"},
      {"E2E_SCAN_LOG", (root_ / "scan.log").string()},
  };
  if (options_.hold_scans) entries["E2E_SCAN_HOLD"] = (root_ / "release").string();
  // Changes are applied last and in order, so they override the defaults above and the latest
  // change to a name wins. {"TERM", "vt100"} replaces the entry; {"TERM", nullopt} leaves TERM
  // unset.
  for (const auto& [name, value] : options_.environment_changes) {
    if (value) {
      entries[name] = *value;
    } else {
      entries.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : entries) result.push_back(name + "=" + value);
  return result;
}

void PtySession::change_environment(std::string name, std::optional<std::string> value) {
  // Only recorded here. start() reads the list once through environment(), so a change made later
  // does not reach the running program.
  options_.environment_changes.emplace_back(std::move(name), std::move(value));
}

void PtySession::start() {
  // pid_ keeps its value after the program ends, so a session runs one program in its lifetime.
  if (pid_ > 0) throw std::logic_error("session already started");
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(columns_);
  // The size is set at creation, so the program's first size query already agrees with the
  // emulator.
  if (::openpty(&master_fd_, &slave_fd_, nullptr, nullptr, &size) != 0) fail("openpty");
  set_cloexec(master_fd_);
  // The session keeps its own slave end open: modes_now() queries it even after the program has
  // ended, and while it is open the master reports no hang-up.
  set_cloexec(slave_fd_);
  // pump() reads until nothing is left and send() waits for room itself; both need calls that
  // return instead of blocking.
  set_nonblocking(master_fd_);
  if (::tcgetattr(slave_fd_, &modes_before_) != 0) fail("tcgetattr");
  // Goes to the emulator only, as if an earlier program had hidden the cursor. The 6 is the
  // sequence's length: ESC, [, ?, 2, 5, l.
  if (options_.cursor_hidden_before) feed("\x1b[?25l", 6);

  int stdin_pipe[2] = {-1, -1};
  int stderr_pipe[2] = {-1, -1};
  const bool stderr_to_pipe = options_.stdin_from_pipe || options_.capture_stderr;
  if (options_.stdin_from_pipe) {
    // Close-on-exec covers the original descriptors only; the copies dup2 makes in the child lose
    // the flag and survive execve.
    if (::pipe2(stdin_pipe, O_CLOEXEC) != 0) fail("pipe");
    stdin_pipe_fd_ = stdin_pipe[1];
  }
  if (stderr_to_pipe) {
    if (::pipe2(stderr_pipe, O_CLOEXEC) != 0) fail("pipe");
    stderr_pipe_fd_ = stderr_pipe[0];
    // pump() reads this pipe whenever either descriptor wakes it, so an empty pipe must not block.
    set_nonblocking(stderr_pipe_fd_);
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> arguments{options_.program};
  arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
  // Holds pointers into the strings of `arguments`, which must therefore be complete by now and
  // stay unchanged until execve. The first entry is also the path executed, with no PATH search.
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_entries = environment();
  std::vector<char*> envp;
  for (auto& e : environment_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string work = work_.string();
  int pid_pipe[2] = {-1, -1};
  if (options_.as_job && ::pipe2(pid_pipe, O_CLOEXEC) != 0) fail("pipe");

  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // A blocked mask and ignored signals survive execve, so without this reset the program would
    // inherit the test runner's settings.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig :
         {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGCHLD, SIGHUP, SIGTERM}) {
      ::signal(sig, SIG_DFL);
    }
    ::setsid();
    ::ioctl(slave_fd_, TIOCSCTTY, 0);
    ::dup2(options_.stdin_from_pipe ? stdin_pipe[0] : slave_fd_, STDIN_FILENO);
    ::dup2(slave_fd_, STDOUT_FILENO);
    ::dup2(stderr_to_pipe ? stderr_pipe[1] : slave_fd_, STDERR_FILENO);
    // Must come after setsid and the dup2 calls, because it addresses the terminal through
    // STDIN_FILENO, and before close_range, which would close the pid pipe. Only the program's
    // process returns from it.
    if (options_.as_job) run_as_job(pid_pipe[1]);
    ::close_range(3, ~0U, 0);
    // Set-up failures reach the test as exit codes: 126 for the directory, 127 for a failed exec.
    // _exit skips the exit handlers and stream buffers copied from the test runner.
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  program_pid_ = pid_;
  if (options_.as_job) {
    ::close(pid_pipe[1]);
    pid_t program = -1;
    // This process has closed its write end, so if the job's fork fails and the shell exits with
    // 125, the read gets end of file and start() throws instead of hanging.
    if (::read(pid_pipe[0], &program, sizeof program) != sizeof program) fail("job start");
    ::close(pid_pipe[0]);
    program_pid_ = program;
  }
  if (options_.stdin_from_pipe) ::close(stdin_pipe[0]);
  // With this copy left open, the pipe would never reach end of file once the program closed its
  // stderr.
  if (stderr_to_pipe) ::close(stderr_pipe[1]);
}

// Splits the forked child in two. The program's process returns to start() and goes on to execve;
// the other stays in the loop below as the shell, mirrors the program's stops and end as its own,
// and never returns.
void PtySession::run_as_job(int pid_fd) {
  // As a job-control shell does; only async-signal-safe calls. The session leader never reads
  // the terminal, and taking it back from the background must not stop it.
  ::signal(SIGTTOU, SIG_IGN);
  const pid_t program = ::fork();
  if (program < 0) ::_exit(125);
  // setpgid is called in both processes, so the group exists whichever of them runs first.
  if (program == 0) {
    ::signal(SIGTTOU, SIG_DFL);
    ::setpgid(0, 0);
    // The new group is still in the background, and tcsetpgrp from there raises SIGTTOU, which
    // would stop the process by default. It is blocked just for that call.
    sigset_t ttou;
    ::sigemptyset(&ttou);
    ::sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
    ::tcsetpgrp(STDIN_FILENO, ::getpid());
    ::sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
    return;
  }
  ::setpgid(program, program);
  // Sent after setpgid, so once start() has the pid, the group that the destructor kills by that
  // number exists.
  [[maybe_unused]] const auto said = ::write(pid_fd, &program, sizeof program);
  ::close(pid_fd);
  for (;;) {
    int raw = 0;
    if (::waitpid(program, &raw, WUNTRACED) != program) continue;
    // A stop travels in steps: the program stops, the shell stops itself, and wait_for_stop() sees
    // that through pid_. When resume_job() continues the shell, it goes on after raise and hands
    // over the terminal before SIGCONT, so the program wakes in the foreground.
    if (WIFSTOPPED(raw)) {
      // The shell takes the terminal back, and the test sees the stop as this process's.
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      ::raise(SIGSTOP);
      // resume_job(): `fg`.
      ::tcsetpgrp(STDIN_FILENO, program);
      ::kill(-program, SIGCONT);
      continue;
    }
    // The job has ended: the shell takes the terminal back, so that its own end hangs up only
    // itself, never what the program may have left running.
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    if (WIFEXITED(raw)) ::_exit(WEXITSTATUS(raw));
    // The shell dies by the same signal so that the session records the program's real end, and
    // the zero limit avoids a second core file. A program killed by signal 15 gives killed_by(15);
    // exit code 143 is only the fallback if raise returns.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(WTERMSIG(raw), SIG_DFL);
    ::raise(WTERMSIG(raw));
    ::_exit(128 + WTERMSIG(raw));
  }
}

void PtySession::resume_job() {
  // Goes to pid_, not program_pid_: under as_job that wakes the shell, which then continues the
  // program's group.
  if (pid_ > 0 && !ended()) ::kill(pid_, SIGCONT);
}

void PtySession::forward_reply(const char* bytes, std::size_t length, void* user) {
  // Answers to the program's queries (cursor position, device attributes) go back as input.
  auto* self = static_cast<PtySession*>(user);
  // libvterm calls this from inside feed(), so a query is answered during the same pump() that
  // read it.
  if (self->master_fd_ >= 0 && !self->ended()) {
    [[maybe_unused]] const auto written = ::write(self->master_fd_, bytes, length);
  }
}

// The one way into the emulator, for program output and for the harness's own sequences. The
// parser keeps its state between calls, so a sequence cut in two by a read still works.
void PtySession::feed(const char* bytes, std::size_t length) {
  ::vterm_input_write(vterm_, bytes, length);
  ::vterm_screen_flush_damage(screen_);
}

void PtySession::reap(bool block) {
  // A child can be collected only once, so nothing is waited for after status_ is set.
  if (pid_ <= 0 || ended()) return;
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // 0 means still running and -1 a failed wait; both leave status_ as it was. Stops are not
  // reported here, as WUNTRACED is not passed.
  if (got != pid_) return;
  if (WIFEXITED(raw)) status_ = ExitStatus::exited_with(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) status_ = ExitStatus::killed_by(WTERMSIG(raw));
}

// Waits once for up to max_wait, then drains both descriptors without waiting, and only then
// checks for the exit, so output already there is processed before ended() can turn true.
void PtySession::pump(std::chrono::milliseconds max_wait) {
  if (master_fd_ < 0) return;
  std::array<pollfd, 2> fds{{{master_fd_, POLLIN, 0}, {stderr_pipe_fd_, POLLIN, 0}}};
  const nfds_t count = stderr_pipe_fd_ >= 0 ? 2 : 1;
  int ready = ::poll(fds.data(), count, static_cast<int>(max_wait.count()));
  std::array<char, 65536> buffer{};
  while (ready > 0) {
    bool got_any = false;
    const ssize_t n = ::read(master_fd_, buffer.data(), buffer.size());
    if (n > 0) {
      feed(buffer.data(), static_cast<std::size_t>(n));
      got_any = true;
    }
    if (stderr_pipe_fd_ >= 0) {
      const ssize_t e = ::read(stderr_pipe_fd_, buffer.data(), buffer.size());
      if (e > 0) {
        stderr_text_.append(buffer.data(), static_cast<std::size_t>(e));
        got_any = true;
      } else if (e == 0) {
        // Closed for good: stop polling it, or every later poll would return at once.
        close_fd(stderr_pipe_fd_);
      }
    }
    // Poll can also wake for a hang-up or a descriptor closed just above. Without this break, a
    // wake-up that brings no bytes would keep the loop spinning.
    if (!got_any) break;
    ready = ::poll(fds.data(), count, 0);
  }
  reap(false);
}

// Runs to the deadline even if the program ends sooner. pump() returns as soon as it has drained
// some output, hence the loop.
void PtySession::pump_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    pump(std::min(pump_slice_ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

bool PtySession::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Takes in output already waiting before the first check, so even a zero timeout judges the
  // current screen.
  pump(0ms);
  while (!done()) {
    if (ended()) {
      pump(0ms);  // the last output may have arrived with the exit
      return done();
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after done(), so a condition that becomes true in the last slice still counts.
    if (now >= deadline) return false;
    pump(std::min(pump_slice_ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
  return true;
}

ExitStatus PtySession::wait_for_exit(std::chrono::milliseconds timeout) {
  // The result is not needed: on a timeout status_ is still not_ended, and the caller's comparison
  // fails on that.
  wait_until([this] { return ended(); }, timeout);
  // Whatever is still in the pty's buffer was written before the exit.
  pump(0ms);
  return status_;
}

bool PtySession::wait_for_stop(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    // Needs its own waitpid with WUNTRACED. The one in reap() ignores stops, so a stop that
    // happens during pump() is still there to be found here.
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG | WUNTRACED);
    if (got == pid_) {
      if (WIFSTOPPED(raw)) return true;
      // This call has consumed the child's end, so it must be recorded here; a later reap() could
      // not get it again.
      if (WIFEXITED(raw)) status_ = ExitStatus::exited_with(WEXITSTATUS(raw));
      if (WIFSIGNALED(raw)) status_ = ExitStatus::killed_by(WTERMSIG(raw));
      return false;
    }
    // Keeps reading, since a program blocked on a full pty might never get as far as stopping.
    pump(pump_slice_ms);
  }
  return false;
}

// Cells off the top, bottom or left read as spaces, but the result is cut at the right edge: on 80
// columns, text(1, 79, 5) returns two characters.
std::string PtySession::text(int row, int column, int length) const {
  std::string out;
  for (int c = column; c < column + length && c <= columns_; ++c) {
    VTermScreenCell cell{};
    if (row < 1 || row > rows_ || c < 1 ||
        ::vterm_screen_get_cell(screen_, VTermPos{row - 1, c - 1}, &cell) == 0) {
      out.push_back(' ');
      continue;
    }
    out.push_back(byte_for_glyph(cell.chars[0]));
  }
  return out;
}

CellLook PtySession::look(int row, int column) const {
  VTermScreenCell cell{};
  if (::vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell) == 0) return {};
  CellLook result{pc_colour(cell.fg, 7), pc_colour(cell.bg, 0), cell.attrs.blink != 0};
  // Swapped after the mapping, so default colours in reverse become 0 on 7. Bold is not turned
  // into a bright foreground.
  if (cell.attrs.reverse) std::swap(result.foreground, result.background);
  return result;
}

std::string PtySession::cells_unlike(int row, int first, int last, CellLook expected) const {
  constexpr int listed_cells = 6;
  std::ostringstream out;
  int unlike = 0;
  for (int c = first; c <= last; ++c) {
    const CellLook actual = look(row, c);
    const bool blank = text(row, c, 1) == " ";
    // A blank that blinks still counts as a mismatch, even with the right background.
    const bool matches =
        blank ? actual.background == expected.background && !actual.blink : actual == expected;
    // The counter goes up only for mismatches and past the limit too: ten of them give six
    // descriptions and "and 4 more".
    if (!matches && ++unlike <= listed_cells) {
      out << "row " << row << " column " << c << " '" << cp866_to_utf8(text(row, c, 1)) << "' is ";
      PrintTo(actual, &out);
      out << "; ";
    }
  }
  if (unlike > listed_cells) out << "and " << unlike - listed_cells << " more; ";
  return out.str();
}

std::string PtySession::raw_look(int row, int column) const {
  VTermScreenCell cell{};
  if (::vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell) == 0) return "none";
  const auto colour = [](const VTermColor& c) {
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c))
      return std::string("default");
    if (VTERM_COLOR_IS_INDEXED(&c)) return "i" + std::to_string(c.indexed.idx);
    // Room for '#', six hex digits and the terminating zero.
    char rgb[8];
    std::snprintf(rgb, sizeof rgb, "#%02X%02X%02X", c.rgb.red, c.rgb.green, c.rgb.blue);
    return std::string(rgb);
  };
  std::string out = colour(cell.fg) + " on " + colour(cell.bg);
  if (cell.attrs.bold) out += " bold";
  if (cell.attrs.reverse) out += " reverse";
  if (cell.attrs.blink) out += " blink";
  return out;
}

int PtySession::cursor_row() const {
  VTermPos pos{};
  ::vterm_state_get_cursorpos(::vterm_obtain_state(vterm_), &pos);
  // libvterm counts from 0 and the session from 1, so the top left corner is 1,1.
  return pos.row + 1;
}

int PtySession::cursor_column() const {
  VTermPos pos{};
  ::vterm_state_get_cursorpos(::vterm_obtain_state(vterm_), &pos);
  return pos.col + 1;
}

std::string PtySession::dump() const {
  std::string out = "\n";
  for (int r = 1; r <= rows_; ++r) {
    const std::string line = row_text(r);
    char number[16];
    std::snprintf(number, sizeof number, "%2d|", r);
    out += number;
    out += cp866_to_utf8(line);
    out += "|\n";
  }
  out += "cursor " + std::to_string(cursor_row()) + "," + std::to_string(cursor_column()) +
         (cursor_visible_ ? " shown" : " hidden") + "\n";
  // How the program stands tells a failed wait from a program that ended under it.
  std::ostringstream status;
  PrintTo(status_, &status);
  out += "program: " + status.str() + "\n";
  return out;
}

void PtySession::scribble_over_screen() {
  // Attributes are reset first so that the erase uses the default colours; then the cursor goes
  // home. The program is not told about any of it.
  constexpr std::string_view wipe = "\x1b[0m\x1b[2J\x1b[H";
  feed(wipe.data(), wipe.size());
}

void PtySession::send(std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + default_timeout_ms;
  while (!bytes.empty()) {
    // Writes to the terminal even when the program's standard input is a pipe. A write may take
    // only part of the bytes; the rest goes out on the next round.
    const ssize_t n = ::write(master_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write to the pty");
    // Reached only when a write made no progress, so the deadline does not cut off input that is
    // still moving.
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("pty input full");
    // The program may be blocked writing to us: read its output while we wait for room.
    pump(pump_slice_ms);
  }
}

void PtySession::send_signal(int signal) {
  // Reaches the program alone, not its group or the shell above it. Nothing is sent after the end,
  // when the pid may belong to another process.
  if (pid_ > 0 && !ended()) ::kill(program_pid_, signal);
}

// The emulator changes size before the kernel is told, so the program's redraw is parsed at the
// new size. Needs a started session, as the ioctl fails without a pty.
void PtySession::resize(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  ::vterm_set_size(vterm_, rows, columns);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(master_fd_, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
  // The kernel signals the foreground group itself; this covers a program in another group.
  send_signal(SIGWINCH);
}

termios PtySession::modes_now() const {
  termios now{};
  if (::tcgetattr(slave_fd_, &now) != 0) fail("tcgetattr");
  return now;
}

std::vector<std::string> PtySession::scan_log() const {
  std::vector<std::string> runs;
  // Before the first run there is no log; read_file then returns an empty string and the list is
  // empty.
  std::istringstream in(read_file(root_ / "scan.log"));
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

std::vector<pid_t> PtySession::scan_pids() const {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(root_ / "scan.log.pids"));
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

void PtySession::release_scan(int run) const {
  // The name extends the path given in E2E_SCAN_HOLD: run 1 is released by an empty file
  // "release.1" in the session's root.
  write_file(root_ / ("release." + std::to_string(run)), "");
}

}  // namespace vexa::e2e
