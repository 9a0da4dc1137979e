// What a whole session costs the machine. The real binary runs on an 80x25 pseudo-terminal, its
// output read into libvterm: the CPU it uses while it waits at the menu and while the idle
// display runs (from /proc/PID/stat), and its peak resident memory over a session that reaches
// the idle display, places ten titles and leaves with "q" (ru_maxrss from wait4). In this
// process: the latency from a byte written to a terminal to the key coming out of the main
// loop's wait-and-poll pattern, and the resident memory of a menu shell over the test fakes
// after 100 and after 1,000 restarts. Prints one Markdown table row per figure; notes go to
// stderr.
#include <fcntl.h>
#include <malloc.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/keyboard.hpp"
#include "console/text_screen.hpp"
#include "fakes/shell_fixture.hpp"
#include "linux/fd_output.hpp"
#include "linux/linux_terminal.hpp"
#include "linux/posix_file_operations.hpp"
#include "linux/speakers.hpp"
#include "linux/terminal_key_source.hpp"
#include "pty_program.hpp"
#include "report_row.hpp"
#include "shell/menu_shell.hpp"
#include "terminal/terminal_display.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double menu_cpu_target_percent = 2.0;
constexpr double idle_cpu_target_percent = 5.0;
constexpr double latency_median_target_ms = 0.5;
constexpr double latency_p99_target_ms = 5.0;
constexpr double peak_memory_target_mb = 7.5;
constexpr long growth_target_kib = 64;

constexpr auto measure_window = 10s;
constexpr auto settled_after_quiet = 2s;
constexpr int latency_samples = 1000;
constexpr int latency_warm_up_samples = 20;
constexpr auto latency_spacing = 3ms;
constexpr int early_restarts = 100;
constexpr int late_restarts = 1000;

// PC colour numbers of the cells the session is watched by, in ANSI order as the terminal has
// them: light grey (the start-up screen's ground), black (the idle display's), green (the Q bar).
constexpr int ansi_light_grey = 7;
constexpr int ansi_black = 0;
constexpr int ansi_green = 2;

using vexa::bench::format;
using vexa::bench::ProgramSpec;
using vexa::bench::PtyProgram;
using vexa::bench::row;
using vexa::bench::ScratchDirectory;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The real binary in `directory`, silent, with the shell as its command interpreter.
ProgramSpec menu_session(const std::filesystem::path& directory) {
  return {.argv = {VEXAMENU_BINARY},
          .environment = {{"VEXAMENU_SOUND", "off"}, {"COMSPEC", "/bin/sh"}},
          .directory = directory};
}

// Where `word` first stands on the screen, as row * 100 + column; 0 when nowhere.
int place_of(const PtyProgram& session, std::u32string_view word) {
  for (int r = 1; r <= PtyProgram::rows; ++r) {
    std::u32string line;
    for (int c = 1; c <= PtyProgram::columns; ++c) line += session.glyph(r, c);
    if (const auto at = line.find(word); at != std::u32string::npos) {
      return r * 100 + static_cast<int>(at) + 1;
    }
  }
  return 0;
}

bool menu_shown(const PtyProgram& session) {
  return session.glyph(20, 28) == U'Q' && session.background_is(20, 28, ansi_green) &&
         session.background_is(25, 1, ansi_light_grey);
}
bool idle_shown(const PtyProgram& session) {
  return session.background_is(25, 1, ansi_black);
}

// The stat figure is the row's; the scheduler's nanosecond counters, finer than stat's 10 ms
// ticks, go to a note.
double cpu_percent(PtyProgram& session, Clock::duration window) {
  const double cpu_before = session.stat_cpu_s();
  const double scheduler_before = session.cpu_s();
  const auto start = Clock::now();
  session.pump_for(window);
  const auto stop = Clock::now();
  const double wall = seconds_between(start, stop);
  const double percent = (session.stat_cpu_s() - cpu_before) / wall * 100.0;
  std::fprintf(stderr,
               "session_bench:   over %.2f s: %.2f %% by /proc/PID/stat, %.3f %% by the "
               "threads' schedstat\n",
               wall, percent, (session.cpu_s() - scheduler_before) / wall * 100.0);
  return percent;
}

// The real binary's figures, from one session between its start and "q": CPU at the menu,
// CPU in the idle display, peak memory.
void whole_session() {
  if (::access(VEXAMENU_BINARY, X_OK) != 0) {
    std::fprintf(stderr, "session_bench: %s is not built\n", VEXAMENU_BINARY);
    row("CPU while waiting at the menu, 10 s", "no binary", "<= 2 %", false);
    return;
  }
  ScratchDirectory directory;
  PtyProgram session(menu_session(directory.path()));
  if (!session.pump_until_quiet(settled_after_quiet, 30s, PtyProgram::QuietFrom::first_byte) ||
      !menu_shown(session)) {
    std::fprintf(stderr, "session_bench: the start-up screen did not appear\n");
    row("CPU while waiting at the menu, 10 s", "no menu", "<= 2 %", false);
    return;
  }
  const auto menu_at = Clock::now() - settled_after_quiet;
  std::fprintf(stderr, "session_bench: start-up screen drawn; at the menu\n");
  const double menu_percent = cpu_percent(session, measure_window);
  row("CPU while waiting at the menu, 10 s (real binary, 80x25 pty)",
      format("%.2f %% of one core", menu_percent), format("<= %.0f %%", menu_cpu_target_percent),
      menu_percent <= menu_cpu_target_percent);

  if (!session.pump_until([&] { return idle_shown(session); }, 60s)) {
    std::fprintf(stderr, "session_bench: the idle display did not begin\n");
    row("CPU during the idle display, 10 s", "no idle display", "<= 5 %", false);
    return;
  }
  std::fprintf(stderr, "session_bench: idle display began %.1f s after the menu appeared\n",
               seconds_between(menu_at, Clock::now()));
  // Each placement shows the title at one place in ten colours, blanking it between colours;
  // a new place is a new placement.
  int titles = 0;
  int title_place = 0;
  session.on_output = [&] {
    const int place = place_of(session, U"Vexatron");
    if (place != 0 && place != title_place) {
      ++titles;
      title_place = place;
    }
  };
  const double idle_percent = cpu_percent(session, measure_window);
  row("CPU during the idle display, 10 s", format("%.2f %% of one core", idle_percent),
      format("<= %.0f %%", idle_cpu_target_percent), idle_percent <= idle_cpu_target_percent);

  session.pump_until([&] { return titles >= 10; }, 20s);
  session.on_output = nullptr;
  std::fprintf(stderr, "session_bench: %d title placements shown; leaving with \"q\"\n", titles);

  // The first key ends the idle display with a restart; the second, at the redrawn menu, starts
  // the exit sequence.
  session.send("q");
  if (!session.pump_until([&] { return menu_shown(session); }, 20s) ||
      !session.pump_until_quiet(500ms, 20s)) {
    std::fprintf(stderr, "session_bench: the menu did not come back after the idle display\n");
  }
  session.send("q");
  session.pump_until([&] { return session.ended(); }, 30s);
  if (!session.ended()) {
    std::fprintf(stderr, "session_bench: the program did not end after \"q\"\n");
    row("peak resident memory of a full session", "did not end", "< 7.5 MB", false);
    return;
  }
  const int status = session.exit_status();
  std::fprintf(stderr, "session_bench: the program ended, %s %d\n",
               WIFEXITED(status) ? "exit code" : "signal",
               WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  const double peak_mb = static_cast<double>(session.usage().ru_maxrss) * 1024.0 / 1e6;
  const bool complete = titles >= 10 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  row("peak resident memory of a full session (menu, " + std::to_string(titles) +
          " idle placements, \"q\")",
      format("%.2f MB", peak_mb), format("< %.1f MB", peak_memory_target_mb),
      complete && peak_mb < peak_memory_target_mb);
}

class NoBell : public vexa::BellSink {
 public:
  void ring_bell() override {}
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// Key latency: a byte into a pseudo-terminal's master, out of the keyboard as a key, through the
// program's own terminal, key source and keyboard on the slave side.
void key_latency() {
  int master = -1;
  int slave = -1;
  winsize size{.ws_row = 25, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    std::perror("session_bench: openpty");
    row("key latency", "no pty", "< 0.5 ms", false);
    return;
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::array<char, 4096> discard{};
  const auto drain_master = [&] {
    while (::read(master, discard.data(), discard.size()) > 0) {
    }
  };

  std::vector<double> latency_ms;
  int lost = 0;
  {
    vexa::FdOutput output(slave);
    vexa::TerminalDisplay display(output);
    vexa::LinuxTerminal terminal(slave, slave, output, display);
    terminal.start();
    NoBell bell;
    vexa::TextScreen screen(display, bell);
    vexa::TerminalKeySource keys(terminal, display);
    vexa::Keyboard keyboard(keys, screen);
    for (int sample = 0; sample < latency_warm_up_samples + latency_samples; ++sample) {
      drain_master();
      const auto sent = Clock::now();
      if (::write(master, "x", 1) != 1) break;
      std::string key;
      while (key.empty() && Clock::now() - sent < 1s) {
        keyboard.pause_for_key(vexa::MenuShell::pass_wait_us);
        key = keyboard.poll_key();
      }
      const auto received = Clock::now();
      if (key != "x") {
        ++lost;
      } else if (sample >= latency_warm_up_samples) {
        latency_ms.push_back(std::chrono::duration<double, std::milli>(received - sent).count());
      }
      std::this_thread::sleep_for(latency_spacing);
    }
    terminal.restore();
  }
  ::close(slave);
  ::close(master);

  if (latency_ms.empty()) {
    row("key latency, median", "no samples", "< 0.5 ms", false);
    return;
  }
  const double median = percentile(latency_ms, 0.5);
  const double p99 = percentile(latency_ms, 0.99);
  std::fprintf(stderr,
               "session_bench: key latency over %zu samples: min %.3f ms, max %.3f ms, "
               "%d keys lost\n",
               latency_ms.size(), *std::min_element(latency_ms.begin(), latency_ms.end()),
               *std::max_element(latency_ms.begin(), latency_ms.end()), lost);
  const std::string over = " (" + std::to_string(latency_ms.size()) +
                           " keys; in process, no peer: a byte into the pty to the key out of "
                           "the program's own keyboard, poll_key)";
  row("key latency, median" + over, format("%.3f ms", median),
      format("< %.1f ms", latency_median_target_ms),
      lost == 0 && median < latency_median_target_ms);
  row("key latency, 99th percentile" + over, format("%.3f ms", p99),
      format("< %.0f ms", latency_p99_target_ms), lost == 0 && p99 < latency_p99_target_ms);
}

// Resident memory of this process in KiB, read without allocating.
long resident_kib() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::array<char, 128> text{};
  const ssize_t got = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (got <= 0) return -1;
  long size_pages = 0;
  long resident_pages = 0;
  if (std::sscanf(text.data(), "%ld %ld", &size_pages, &resident_pages) != 2) return -1;
  return resident_pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The menu shell over the test fakes, with a silent speaker: a recording one would keep every
// tone of every start-up screen and grow with the restarts by itself.
struct FakeRig {
  vexa::testing::TemporaryDirectory directory;
  vexa::testing::RecordingDisplay display;
  vexa::OffSpeaker speaker;
  vexa::testing::InstantClock clock;
  vexa::ToneGenerator tones{speaker, clock};
  vexa::TextScreen screen{display, tones};
  vexa::testing::ScriptedKeySource keys;
  vexa::Keyboard keyboard{keys, screen};
  vexa::RandomSource random;
  vexa::PosixFileOperations file_system;
  vexa::FileChannel files{file_system};
  vexa::testing::RecordingLauncher launcher;
  vexa::testing::QuietTerminal terminal;
  std::array<const char*, 2> environment{"COMSPEC=/bin/sh", nullptr};
  vexa::CommandRunner commands{tones, screen, terminal, launcher, environment.data()};
  vexa::ErrorTrap trap{screen, tones};
  vexa::testing::CountingWaiter waiter;
  vexa::ShellServices services{screen, keyboard, tones, random, files, commands, trap, waiter};
};

// Growth over restarts: "f" then Enter at the menu opens the settings editor and leaves it
// unchanged, which restarts the shell; each arrival at the main loop with nothing typed is one more
// restart.
void restart_growth() {
  FakeRig rig;
  rig.screen.set_break_check(&rig.keyboard);
  int arrivals = 0;
  long early_kib = -1;
  long late_kib = -1;
  std::size_t early_heap = 0;
  std::size_t late_heap = 0;
  std::vector<long> series;
  series.reserve(16);
  // Typed as the main loop begins to wait, so that the wait ends at once (a wait that found
  // nothing would stand for every pass up to the idle display).
  rig.keys.on_wait_starts = [&] {
    if (rig.keyboard.keys_waiting() != 0 || !rig.keys.pending.empty()) return;
    ++arrivals;
    if ((arrivals - 1) % 100 == 0) series.push_back(resident_kib());
    // Arrival n comes after n - 1 restarts.
    if (arrivals == early_restarts + 1) {
      early_kib = resident_kib();
      early_heap = ::mallinfo2().uordblks;
    }
    if (arrivals == late_restarts + 1) {
      late_kib = resident_kib();
      late_heap = ::mallinfo2().uordblks;
      vexa::testing::ShellFixture::end_program_now();
    }
    rig.keys.type("f\r");
  };
  const auto start = Clock::now();
  {
    vexa::MenuShell shell(rig.services);
    shell.run();
  }
  std::fprintf(stderr,
               "session_bench: %d restarts in %.2f s; resident %ld KiB after %d, %ld KiB "
               "after %d\n",
               arrivals - 1, seconds_between(start, Clock::now()), early_kib, early_restarts,
               late_kib, late_restarts);
  std::fprintf(stderr, "session_bench: resident KiB every 100 restarts:");
  for (const long kib : series) std::fprintf(stderr, " %ld", kib);
  std::fprintf(stderr, "\n");
  // Resident memory moves in whole pages as the heap's free space is reused; the bytes the heap
  // has handed out and not taken back show a leak to the byte.
  std::fprintf(stderr, "session_bench: heap in use %zu bytes after %d restarts, %zu after %d\n",
               early_heap, early_restarts, late_heap, late_restarts);
  const bool measured = early_kib > 0 && late_kib > 0;
  const long growth = late_kib - early_kib;
  row("resident memory growth from restart 100 to restart 1,000 (menu shell over fakes)",
      measured ? std::to_string(growth) + " KiB" : std::string("not measured"),
      "<= " + std::to_string(growth_target_kib) + " KiB", measured && growth <= growth_target_kib);
}

}  // namespace

int main() {
  // A pseudo-terminal whose reader has gone must not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  whole_session();
  key_latency();
  restart_growth();
  return 0;
}
