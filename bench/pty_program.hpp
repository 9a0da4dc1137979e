// Any program on the slave side of an 80x25 pseudo-terminal, its output read into libvterm, for
// the benchmarks that set the menu beside other programs: what the kernel says about its threads
// (context switches, CPU), when its output arrives, what the screen shows and how the program
// ended (wait status, resource use). Every wait has a timeout; the program is killed if it is
// still there at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::bench {

using Clock = std::chrono::steady_clock;

struct ProgramSpec {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> environment;  // set over the bench's own
  std::filesystem::path directory = ".";
};

class PtyProgram {
 public:
  static constexpr int rows = 25;
  static constexpr int columns = 80;

  explicit PtyProgram(const ProgramSpec& spec) : vterm_(::vterm_new(rows, columns)) {
    ::vterm_set_utf8(vterm_, 1);
    screen_ = ::vterm_obtain_screen(vterm_);
    ::vterm_screen_reset(screen_, 1);
    // The emulator answers the program's queries (device attributes, mode reports) as a terminal
    // would, at once; a program waiting for an answer that never comes would be timed waiting.
    ::vterm_output_set_callback(vterm_, &PtyProgram::answer, this);
    // Everything the child needs is prepared before the fork.
    std::vector<std::string> argv_text = spec.argv;
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    started_ = Clock::now();
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
      std::perror("bench: forkpty");
      std::exit(1);
    }
    if (pid_ == 0) {
      if (::chdir(spec.directory.c_str()) != 0) ::_exit(126);
      // xterm's entry gives the sixteen ANSI colours, whose indexes the screen checks compare with
      // (a 256-colour entry would get the nearest cube entries instead).
      ::setenv("TERM", "xterm", 1);
      ::setenv("LC_ALL", "C.UTF-8", 1);
      ::unsetenv("COLORTERM");
      for (const auto& [name, value] : spec.environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyProgram() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::vterm_free(vterm_);
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  // Whether reap() has seen the program end; its wait status and resource use from then.
  bool ended() const { return ended_; }
  int exit_status() const { return status_; }
  const rusage& usage() const { return usage_; }
  // The bytes the program has written so far, as read.
  const std::string& output() const { return output_; }

  // Reads what the program wrote, waiting up to `max_wait` for the first byte; the bytes read.
  std::size_t pump(std::chrono::microseconds max_wait) {
    pollfd waiting{.fd = master_, .events = POLLIN, .revents = 0};
    const timespec wait{.tv_sec = static_cast<time_t>(max_wait.count() / 1'000'000),
                        .tv_nsec = static_cast<long>(max_wait.count() % 1'000'000 * 1000)};
    if (::ppoll(&waiting, 1, &wait, nullptr) <= 0) return 0;
    last_read_ = Clock::now();
    std::size_t total = 0;
    std::array<char, 16384> bytes{};
    for (;;) {
      const ssize_t got = ::read(master_, bytes.data(), bytes.size());
      if (got <= 0) break;
      ::vterm_input_write(vterm_, bytes.data(), static_cast<std::size_t>(got));
      output_.append(bytes.data(), static_cast<std::size_t>(got));
      total += static_cast<std::size_t>(got);
    }
    if (total > 0 && on_output) on_output();
    return total;
  }
  // When the latest read that brought bytes began.
  Clock::time_point last_read() const { return last_read_; }
  // Runs after every read that brought bytes, with the screen already updated.
  std::function<void()> on_output;

  // Pumps until `done` holds; false on timeout or when the program ended first.
  bool pump_until(const std::function<bool()>& done, Clock::duration timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (done()) return true;
      if (reap()) return done();
      pump(std::chrono::milliseconds(20));
    }
    return done();
  }
  // Where the quiet that pump_until_quiet waits for may begin: at once, or only after the program
  // has written something (a program still starting is silent too).
  enum class QuietFrom { now, first_byte };
  // Pumps until the output has been quiet for `quiet`; false on timeout.
  bool pump_until_quiet(Clock::duration quiet, Clock::duration timeout,
                        QuietFrom from = QuietFrom::now) {
    const auto until = Clock::now() + timeout;
    bool heard = from == QuietFrom::now;
    auto last = Clock::now();
    while (Clock::now() < until && !reap()) {
      if (pump(std::chrono::milliseconds(5)) > 0) {
        heard = true;
        last = Clock::now();
      } else if (heard && Clock::now() - last >= quiet) {
        return true;
      }
    }
    return false;
  }
  void pump_for(Clock::duration duration) {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until && !reap()) pump(std::chrono::milliseconds(20));
  }

  void send(std::string_view bytes) {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::fprintf(stderr, "bench: could not type into the pseudo-terminal\n");
    }
  }

  // Whether the program has ended; takes its status and resource use when it has.
  bool reap() {
    if (ended_) return true;
    int status = 0;
    if (::wait4(pid_, &status, WNOHANG, &usage_) == pid_) {
      ended_ = true;
      status_ = status;
    }
    return ended_;
  }

  // Context switches of every thread of the program, from /proc/PID/task/*/status (the
  // process's own status counts its main thread only): voluntary ones are the thread going to
  // sleep, one per wake-up; involuntary ones are the scheduler taking the processor from a
  // running thread (on a busy machine, or for the reader our own output woke).
  struct Switches {
    long long voluntary = 0;
    long long involuntary = 0;
  };
  Switches context_switches() const {
    Switches total;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "status");
      std::string line;
      while (std::getline(in, line)) {
        const long long count = std::atoll(line.substr(line.find(':') + 1).c_str());
        if (line.starts_with("voluntary_ctxt_switches:")) total.voluntary += count;
        if (line.starts_with("nonvoluntary_ctxt_switches:")) total.involuntary += count;
      }
    }
    return total;
  }
  // CPU time of every thread, from the scheduler's nanosecond counters.
  double cpu_s() const {
    double total = 0;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "schedstat");
      double run_ns = 0;
      if (in >> run_ns) total += run_ns * 1e-9;
    }
    return total;
  }
  // The same for the whole process from /proc/PID/stat (utime + stime), which counts in clock
  // ticks of 10 ms: coarse, but the figure `top` and `ps` show.
  double stat_cpu_s() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // After the command name: field 3 (state) comes first; utime is field 14, stime 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number == 14) utime = std::stol(field);
      if (number == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The screen's text, row by row, as UTF-8.
  std::string screen_text() const {
    std::string text;
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= columns; ++c) {
        const char32_t shown = glyph(r, c);
        append_utf8(text, shown == 0 ? U' ' : shown);
      }
      text += '\n';
    }
    return text;
  }
  // The first character of the cell at `row`, `column`, counted from 1; 0 for an empty cell.
  char32_t glyph(int row, int column) const { return cell(row, column).chars[0]; }
  // Whether that cell's background is the ANSI colour `ansi_index`.
  bool background_is(int row, int column, int ansi_index) const {
    VTermScreenCell shown = cell(row, column);
    VTermColor want{};
    ::vterm_color_indexed(&want, static_cast<std::uint8_t>(ansi_index));
    ::vterm_screen_convert_color_to_rgb(screen_, &shown.bg);
    ::vterm_screen_convert_color_to_rgb(screen_, &want);
    return shown.bg.rgb.red == want.rgb.red && shown.bg.rgb.green == want.rgb.green &&
           shown.bg.rgb.blue == want.rgb.blue;
  }
  // Whether every cell has the ANSI background `ansi_index` (the menu's light grey is 7).
  bool whole_background_is(int ansi_index) const {
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= columns; ++c) {
        if (!background_is(r, c, ansi_index)) return false;
      }
    }
    return true;
  }

 private:
  static void answer(const char* bytes, std::size_t length, void* user) {
    auto* self = static_cast<PtyProgram*>(user);
    if (self->master_ >= 0 && !self->ended_) {
      [[maybe_unused]] const ssize_t written = ::write(self->master_, bytes, length);
    }
  }
  VTermScreenCell cell(int row, int column) const {
    VTermScreenCell shown{};
    ::vterm_screen_get_cell(screen_, VTermPos{.row = row - 1, .col = column - 1}, &shown);
    return shown;
  }
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  rusage usage_{};
  Clock::time_point started_{};
  Clock::time_point last_read_{};
  std::string output_;
};

// A fresh directory, removed at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vexamenu_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vexa::bench
