// The menu beside its peers, measured in one run on the same 80x25 pseudo-terminal: dialog
// --menu and whiptail --menu with seven items, and a floor program (this benchmark run again as
// a raw-mode echo: one byte at its start, then every byte read written back). Per figure one
// row: our value, the peers', the floor's, and the ratios.
//
//   wake-ups per second and CPU while waiting at the menu, 10 s: context switches summed over
//     every thread (/proc/PID/task/*/status), CPU from the threads' schedstat
//   the same during the idle title display (no peer has one)
//   exec to the first complete frame: ours the cleared light-grey screen, with VEXAMENU_SOUND=auto
//     and off; the peers' their whole menu box; the floor's its one byte
//   key to the first byte of the screen change: ours a letter and a backspace in turn at the
//     settings editor's prompt, the peers' down and up arrows, the floor's its echo
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty_program.hpp"
#include "report_row.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::bench::Clock;
using vexa::bench::format;
using vexa::bench::ProgramSpec;
using vexa::bench::PtyProgram;
using vexa::bench::row;

constexpr auto measure_window = 10s;
constexpr int first_frame_runs = 15;
constexpr int key_presses = 300;
constexpr int key_warm_up = 10;
// A screen change may come in more than one write; the next key goes in only after the output
// has been quiet this long, so that its first byte is not the tail of the change before.
constexpr auto output_settled = 15ms;

constexpr double menu_wakeups_target_per_s = 1.0;
constexpr double menu_wakeups_limit_per_s = 0.05;  // one wake-up at the idle threshold, ~20 s
constexpr double idle_wakeups_target_per_s = 15.0;
constexpr double idle_wakeups_limit_per_s = 10.0;  // one per colour change

// --- The floor program --------------------------------------------------------------------

int raw_echo() {
  termios modes{};
  ::tcgetattr(STDIN_FILENO, &modes);
  ::cfmakeraw(&modes);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  std::array<char, 256> bytes{'.'};
  if (::write(STDOUT_FILENO, bytes.data(), 1) != 1) return 1;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, bytes.data(), bytes.size());
    if (got <= 0) return 0;
    if (::write(STDOUT_FILENO, bytes.data(), static_cast<std::size_t>(got)) != got) return 1;
  }
}

// --- The programs -------------------------------------------------------------------------

struct Peer {
  std::string name;
  ProgramSpec spec;
  // Whether the screen holds the program's whole first frame.
  std::function<bool(const PtyProgram&)> frame_complete;
  // The two keys that change the screen in turn.
  std::array<std::string, 2> keys;
  // Keys that bring the program to where the keys above are typed, and the output that shows
  // it is there.
  std::string prepare_keys;
  std::string prepared_marker;
};

std::vector<std::string> menu_arguments(const char* program) {
  std::vector<std::string> argv{program, "--menu", "Choose", "20", "60", "7"};
  for (const char* item : {"first", "second", "third", "fourth", "fifth", "sixth", "seventh"}) {
    argv.push_back(std::to_string(argv.size() / 2 - 2));
    argv.push_back(item);
  }
  return argv;
}

bool peer_menu_shown(const PtyProgram& program) {
  const std::string text = program.screen_text();
  return text.find("seventh") != std::string::npos && text.find("Cancel") != std::string::npos;
}

Peer vexamenu(const std::filesystem::path& directory, const char* sound) {
  return Peer{
      .name = std::string("vexamenu (") + sound + ")",
      .spec = ProgramSpec{.argv = {VEXAMENU_BINARY},
                          .environment = {{"VEXAMENU_SOUND", sound}, {"COMSPEC", "/bin/sh"}},
                          .directory = directory},
      .frame_complete = [](const PtyProgram& p) { return p.whole_background_is(7); },
      .keys = {"a", "\x7f"},
      // The settings editor's prompt shows the cursor.
      .prepare_keys = "f",
      .prepared_marker = "\x1b[?25h",
  };
}

Peer menu_peer(const char* program) {
  return Peer{.name = program,
              .spec = ProgramSpec{.argv = menu_arguments(program), .environment = {}},
              .frame_complete = peer_menu_shown,
              .keys = {"\x1b[B", "\x1b[A"},
              .prepare_keys = "",
              .prepared_marker = ""};
}

Peer floor_program() {
  return Peer{.name = "raw-echo floor",
              .spec = ProgramSpec{.argv = {"/proc/self/exe", "--raw-echo"}, .environment = {}},
              .frame_complete = [](const PtyProgram& p) { return !p.output().empty(); },
              .keys = {"a", "b"},
              .prepare_keys = "",
              .prepared_marker = ""};
}

// --- Figures ------------------------------------------------------------------------------

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

std::string ratio(double ours, double theirs) {
  if (std::isnan(ours) || std::isnan(theirs)) return "n/a";
  if (theirs == 0) return ours == 0 ? "x1 (both 0)" : "n/a (theirs 0)";
  return format("x%.2f", ours / theirs);
}

struct Waiting {
  double wakeups_per_s = NAN;      // voluntary context switches
  double preemptions_per_s = NAN;  // involuntary ones
  double cpu_percent = NAN;
};

Waiting measure_waiting(PtyProgram& program, Clock::duration window) {
  const PtyProgram::Switches before = program.context_switches();
  const double cpu_before = program.cpu_s();
  const auto start = Clock::now();
  program.pump_for(window);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const PtyProgram::Switches after = program.context_switches();
  if (program.reap()) return {};
  return Waiting{static_cast<double>(after.voluntary - before.voluntary) / wall,
                 static_cast<double>(after.involuntary - before.involuntary) / wall,
                 (program.cpu_s() - cpu_before) / wall * 100.0};
}

// Starts the program and waits until its first frame is complete and its output has settled
// (for us: the start-up animation has ended and the menu waits).
bool settle(PtyProgram& program, const Peer& peer) {
  return program.pump_until([&] { return peer.frame_complete(program); }, 30s) &&
         program.pump_until_quiet(1500ms, 30s);
}

std::optional<double> first_frame_ms(const Peer& peer) {
  PtyProgram program(peer.spec);
  std::optional<double> at;
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until && !program.reap()) {
    if (program.pump(20ms) > 0 && peer.frame_complete(program)) {
      at = ms(program.last_read() - program.started());
      break;
    }
  }
  return at;
}

struct Latency {
  std::vector<double> ms;
  int lost = 0;
};

Latency key_latency(const Peer& peer) {
  PtyProgram program(peer.spec);
  Latency result;
  if (!settle(program, peer)) return result;
  if (!peer.prepare_keys.empty()) {
    const std::size_t before = program.output().size();
    program.send(peer.prepare_keys);
    const bool ready = program.pump_until(
        [&] { return program.output().find(peer.prepared_marker, before) != std::string::npos; },
        10s);
    if (!ready) return result;
    program.pump_until_quiet(200ms, 5s);
  }
  // Arrow keys as a terminal sends them: ESC O x once the program has asked for application
  // cursor keys (as ncurses does for a terminal whose terminfo says so), else ESC [ x. A program
  // that does not know the form it gets may take the ESC for the Esc key and leave.
  std::array<std::string, 2> keys = peer.keys;
  const std::string& shown = program.output();
  const auto application = shown.rfind("\x1b[?1h");
  if (application != std::string::npos &&
      (shown.rfind("\x1b[?1l") == std::string::npos || shown.rfind("\x1b[?1l") < application)) {
    for (std::string& key : keys) {
      if (key.starts_with("\x1b[")) key[1] = 'O';
    }
  }
  for (int press = 0; press < key_warm_up + key_presses; ++press) {
    if (program.reap()) {
      std::fprintf(stderr, "peers_bench: %s ended while keys were typed\n", peer.name.c_str());
      result.lost += key_warm_up + key_presses - press;
      break;
    }
    const auto sent = Clock::now();
    program.send(keys[static_cast<std::size_t>(press % 2)]);
    std::optional<Clock::time_point> first;
    while (!first && Clock::now() - sent < 1s) {
      if (program.pump(1s) > 0) first = program.last_read();
    }
    if (!first) {
      ++result.lost;
      continue;
    }
    // The rest of the change, so that the next key meets a quiet program.
    while (program.pump(std::chrono::duration_cast<std::chrono::microseconds>(output_settled)) >
           0) {
    }
    if (press >= key_warm_up) result.ms.push_back(ms(*first - sent));
  }
  return result;
}

void print_waiting_row(const std::string& figure, const std::vector<std::string>& names,
                       const std::vector<Waiting>& values, bool wakeups, const std::string& target,
                       bool met) {
  std::string measured;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) measured += "; ";
    const double v = wakeups ? values[i].wakeups_per_s : values[i].cpu_percent;
    measured +=
        names[i] + " " + (std::isnan(v) ? "n/a" : format(wakeups ? "%.2f/s" : "%.3f %%", v));
  }
  row(figure, measured, target, met);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--raw-echo") == 0) return raw_echo();
  ::signal(SIGPIPE, SIG_IGN);

  vexa::bench::ScratchDirectory directory;
  const std::vector<Peer> ours{vexamenu(directory.path(), "auto"),
                               vexamenu(directory.path(), "off")};
  const Peer dialog = menu_peer("dialog");
  const Peer whiptail = menu_peer("whiptail");
  const Peer floor = floor_program();

  // Waiting at the menu, then (ours) in the idle display. Each sleep of a thread is one
  // voluntary context switch: that is the wake-up count. Preemptions are shown beside it.
  std::vector<std::string> names;
  std::vector<Waiting> at_menu;
  Waiting idle_off;
  for (const Peer* peer : {&ours[0], &ours[1], &dialog, &whiptail, &floor}) {
    PtyProgram program(peer->spec);
    names.push_back(peer->name);
    if (!settle(program, *peer)) {
      std::fprintf(stderr, "peers_bench: %s did not show its first frame\n", peer->name.c_str());
      at_menu.push_back({});
      continue;
    }
    at_menu.push_back(measure_waiting(program, measure_window));
    std::fprintf(stderr,
                 "peers_bench: %s at its menu: %.2f wake-ups/s, %.2f preemptions/s, %.3f %% CPU\n",
                 peer->name.c_str(), at_menu.back().wakeups_per_s, at_menu.back().preemptions_per_s,
                 at_menu.back().cpu_percent);
    if (peer == &ours[1]) {
      const bool idle = program.pump_until([&] { return program.whole_background_is(0); }, 40s);
      if (idle) idle_off = measure_waiting(program, measure_window);
      std::fprintf(stderr,
                   "peers_bench: vexamenu (off) in the idle display: %.2f wake-ups/s, %.2f "
                   "preemptions/s\n",
                   idle_off.wakeups_per_s, idle_off.preemptions_per_s);
    }
  }
  const double worst_ours = std::max(at_menu[0].wakeups_per_s, at_menu[1].wakeups_per_s);
  print_waiting_row(
      "wake-ups (voluntary context switches) per second waiting at the menu, 10 s, "
      "all threads (limit " +
          format("%.2f/s", menu_wakeups_limit_per_s) + "); ours " +
          ratio(at_menu[1].wakeups_per_s, at_menu[2].wakeups_per_s) + " dialog, " +
          ratio(at_menu[1].wakeups_per_s, at_menu[3].wakeups_per_s) + " whiptail, " +
          ratio(at_menu[1].wakeups_per_s, at_menu[4].wakeups_per_s) + " floor",
      names, at_menu, true, format("<= %.0f/s", menu_wakeups_target_per_s),
      worst_ours <= menu_wakeups_target_per_s);
  print_waiting_row("CPU waiting at the menu, 10 s, all threads", names, at_menu, false,
                    "as the peers (0.00 %)",
                    std::max(at_menu[0].cpu_percent, at_menu[1].cpu_percent) < 0.05);
  row("wake-ups (voluntary context switches) per second in the idle title display, 10 s, all "
      "threads (no peer has one; "
      "limit " +
          format("%.0f/s", idle_wakeups_limit_per_s) + ")",
      std::isnan(idle_off.wakeups_per_s)
          ? std::string("n/a")
          : format("%.2f/s", idle_off.wakeups_per_s) +
                format(" (+%.2f/s preempted), ", idle_off.preemptions_per_s) +
                format("x%.2f the limit", idle_off.wakeups_per_s / idle_wakeups_limit_per_s) +
                format("; CPU %.3f %%", idle_off.cpu_percent),
      format("<= %.0f/s", idle_wakeups_target_per_s),
      idle_off.wakeups_per_s <= idle_wakeups_target_per_s);

  // Exec to the first complete frame, the programs in turn so that they share the machine's
  // moods.
  std::vector<const Peer*> framed{&ours[0], &ours[1], &dialog, &whiptail, &floor};
  std::vector<std::vector<double>> frames(framed.size());
  for (int run = 0; run < first_frame_runs; ++run) {
    for (std::size_t i = 0; i < framed.size(); ++i) {
      if (const auto at = first_frame_ms(*framed[i])) frames[i].push_back(*at);
    }
  }
  std::vector<double> frame_median;
  for (std::size_t i = 0; i < framed.size(); ++i) {
    frame_median.push_back(percentile(frames[i], 0.5));
    std::fprintf(stderr,
                 "peers_bench: %s first frame: median %.2f ms, min %.2f, max %.2f (%zu runs)\n",
                 framed[i]->name.c_str(), frame_median.back(), percentile(frames[i], 0.0),
                 percentile(frames[i], 1.0), frames[i].size());
  }
  for (std::size_t i = 0; i < 2; ++i) {
    row("exec to the first complete frame, median of " + std::to_string(first_frame_runs) + ", " +
            framed[i]->name,
        format("%.2f ms", frame_median[i]) + "; dialog " + format("%.2f ms", frame_median[2]) +
            ", whiptail " + format("%.2f ms", frame_median[3]) + ", floor " +
            format("%.2f ms", frame_median[4]) + "; " + ratio(frame_median[i], frame_median[2]) +
            " dialog, " + ratio(frame_median[i], frame_median[3]) + " whiptail, " +
            ratio(frame_median[i], frame_median[4]) + " floor",
        "<= dialog's", frame_median[i] <= frame_median[2]);
  }

  // Key to the first byte of the screen change.
  std::vector<const Peer*> typed{&ours[1], &dialog, &whiptail, &floor};
  std::vector<Latency> latencies;
  for (const Peer* peer : typed) {
    latencies.push_back(key_latency(*peer));
    std::fprintf(stderr, "peers_bench: %s key to first byte: %zu presses, %d lost\n",
                 peer->name.c_str(), latencies.back().ms.size(), latencies.back().lost);
  }
  for (const auto& [label, fraction] :
       {std::pair{"median", 0.5}, std::pair{"99th percentile", 0.99}}) {
    std::vector<double> v;
    for (const Latency& l : latencies) v.push_back(percentile(l.ms, fraction));
    row(std::string("key to the first byte of the screen change, ") + label + ", " +
            std::to_string(latencies[0].ms.size()) +
            " presses (ours: the settings editor's prompt)",
        format("%.3f ms", v[0]) + "; dialog " + format("%.3f ms", v[1]) + ", whiptail " +
            format("%.3f ms", v[2]) + ", raw-echo floor " + format("%.3f ms", v[3]) + "; " +
            ratio(v[0], v[1]) + " dialog, " + ratio(v[0], v[2]) + " whiptail, " +
            ratio(v[0], v[3]) + " floor",
        fraction < 0.9 ? "<= the peers'" : "< 5 ms (a shared machine's tail is noise)",
        latencies[0].lost == 0 && latencies[0].ms.size() >= static_cast<std::size_t>(key_presses) &&
            (fraction < 0.9 ? v[0] <= v[1] && v[0] <= v[2] : v[0] < 5.0));
  }
  return 0;
}
