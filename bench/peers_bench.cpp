// The menu beside its peers, measured in one run on the same 80x25 pseudo-terminal: dialog and
// whiptail (a --menu of seven items, or an --inputbox where the figure is typing at a prompt),
// and a floor program (this benchmark run again as a raw-mode echo: one byte at its start, then
// every byte read written back). Per figure one row: our value, the peers', the floor's, each a
// median with its range, and the ratios.
//
//   wake-ups per second and CPU while waiting at the menu, 10 s: context switches summed over
//     every thread (/proc/PID/task/*/status), CPU from the threads' schedstat; all the programs
//     at once, five rounds
//   the same during the idle title display (no peer has one)
//   exec to the first complete frame: ours the cleared light-grey screen, with VEXAMENU_SOUND=auto
//     and off; the peers' their whole menu box; the floor's its one byte
//   exec to the whole menu shown: ours after the opening animation; the peers' their menu box
//   a letter typed at a text prompt to the first byte of its echo: ours the settings editor's
//     field, the peers' --inputbox
//   a menu key to the first byte of its answer: ours F, which opens the settings editor; the
//     peers' the down arrow, which moves their highlight (a --menu has no next screen)
//
// The programs take turns (A B C A B C ...) in every comparison, so that each meets the shared
// machine's moods as the others do.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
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
using vexa::bench::percentile;
using vexa::bench::ProgramSpec;
using vexa::bench::PtyProgram;
using vexa::bench::row;
using vexa::bench::Spread;
using vexa::bench::spread_of;
using vexa::bench::with_spread;

constexpr auto measure_window = 10s;
constexpr int frame_rounds = 15;
constexpr int key_rounds = vexa::bench::interleaved_rounds;
constexpr int key_presses_per_round = 60;
constexpr int key_warm_up = 10;
constexpr int menu_key_presses_per_round = 10;
// A screen change may come in more than one write; the next key goes in only after the output
// has been quiet this long, so that its first byte is not the tail of the change before.
constexpr auto output_settled = 15ms;
// The whole menu is shown when it is on the screen and the output has then been quiet this long.
constexpr auto menu_settled = 500ms;

// At the menu the program sleeps until the idle display is due, about 20 s on: a 10 s window
// holds no wake-up, or one if a window and the threshold meet.
constexpr int menu_wakeups_limit = 1;
// The idle display wakes 13 times per placement of a second: once per colour (10) and for the
// three 1 ms checks between drawing a place and its first colour.
constexpr double idle_wakeups_design_per_s = 13.0;
constexpr double idle_wakeups_limit_per_s = 15.0;
constexpr double menu_cpu_limit_percent = 0.05;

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
  // Whether the screen holds its whole menu (for us: the opening animation has drawn it).
  std::function<bool(const PtyProgram&)> menu_complete;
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

// Our main menu as the opening animation leaves it: the Q item's green bar on row 20 over the
// light-grey ground.
bool our_menu_shown(const PtyProgram& program) {
  return program.glyph(20, 28) == U'Q' && program.background_is(20, 28, 2) &&
         program.background_is(25, 1, 7);
}

Peer vexamenu(const std::filesystem::path& directory, const char* sound) {
  return Peer{
      .name = std::string("vexamenu (") + sound + ")",
      .spec = ProgramSpec{.argv = {VEXAMENU_BINARY},
                          .environment = {{"VEXAMENU_SOUND", sound}, {"COMSPEC", "/bin/sh"}},
                          .directory = directory},
      .frame_complete = [](const PtyProgram& p) { return p.whole_background_is(7); },
      .menu_complete = our_menu_shown,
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
              .menu_complete = peer_menu_shown,
              .keys = {"\x1b[B", "\x1b[A"},
              .prepare_keys = "",
              .prepared_marker = ""};
}

// The peer at a text prompt: its --inputbox, a letter and a backspace in turn.
Peer prompt_peer(const char* program) {
  const auto shown = [](const PtyProgram& p) {
    const std::string text = p.screen_text();
    return text.find("Name") != std::string::npos && text.find("Cancel") != std::string::npos;
  };
  return Peer{
      .name = program,
      .spec = ProgramSpec{.argv = {program, "--inputbox", "Name", "10", "40"}, .environment = {}},
      .frame_complete = shown,
      .menu_complete = shown,
      .keys = {"a", "\x7f"},
      .prepare_keys = "",
      .prepared_marker = ""};
}

Peer floor_program() {
  return Peer{.name = "raw-echo floor",
              .spec = ProgramSpec{.argv = {"/proc/self/exe", "--raw-echo"}, .environment = {}},
              .frame_complete = [](const PtyProgram& p) { return !p.output().empty(); },
              .menu_complete = nullptr,
              .keys = {"a", "b"},
              .prepare_keys = "",
              .prepared_marker = ""};
}

// --- Figures ------------------------------------------------------------------------------

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The median of per-round ratios ours[r] / theirs[r], with their range, as "x0.62 (0.55-0.70)".
std::string round_ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
  const Spread s = spread_of(vexa::bench::ratios(ours, theirs));
  if (s.count == 0) return "n/a";
  // Built up in place, which GCC 12's false -Wrestrict on "x" + std::string spares.
  std::string text = "x";
  text += with_spread(s, "%.2f");
  return text;
}

struct Waiting {
  long long wakeups = 0;           // voluntary context switches
  double wakeups_per_s = NAN;      // the same per second
  double preemptions_per_s = NAN;  // involuntary ones
  double cpu_percent = NAN;
};

// The counts of several programs over the same window, all of them waiting at once.
std::vector<Waiting> measure_waiting(const std::vector<PtyProgram*>& programs,
                                     Clock::duration window) {
  std::vector<PtyProgram::Switches> before;
  std::vector<double> cpu_before;
  for (PtyProgram* p : programs) {
    before.push_back(p->context_switches());
    cpu_before.push_back(p->cpu_s());
  }
  const auto start = Clock::now();
  while (Clock::now() - start < window) {
    for (PtyProgram* p : programs) {
      if (!p->reap()) p->pump(std::chrono::milliseconds(5));
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<Waiting> out;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    PtyProgram& p = *programs[i];
    const PtyProgram::Switches after = p.context_switches();
    if (p.reap()) {
      out.push_back({});
      continue;
    }
    const long long voluntary = after.voluntary - before[i].voluntary;
    out.push_back(Waiting{voluntary, static_cast<double>(voluntary) / wall,
                          static_cast<double>(after.involuntary - before[i].involuntary) / wall,
                          (p.cpu_s() - cpu_before[i]) / wall * 100.0});
  }
  return out;
}

// Starts the program and waits until its first frame is complete and its output has settled
// (for us: the start-up animation has ended and the menu waits).
bool settle(PtyProgram& program, const Peer& peer) {
  return program.pump_until([&] { return peer.frame_complete(program); }, 30s) &&
         program.pump_until_quiet(1500ms, 30s);
}

struct Start {
  double first_frame_ms = NAN;
  double whole_menu_ms = NAN;
};

// From the fork to the read that completed the first frame, and to the last read before the
// whole menu stood on the screen with the output quiet.
Start start_times(const Peer& peer) {
  PtyProgram program(peer.spec);
  Start at;
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until && !program.reap()) {
    if (program.pump(20ms) > 0 && peer.frame_complete(program)) {
      at.first_frame_ms = ms(program.last_read() - program.started());
      break;
    }
  }
  if (std::isnan(at.first_frame_ms) || !peer.menu_complete) return at;
  if (program.pump_until([&] { return peer.menu_complete(program); }, 20s) &&
      program.pump_until_quiet(menu_settled, 20s) && peer.menu_complete(program)) {
    at.whole_menu_ms = ms(program.last_read() - program.started());
  }
  return at;
}

// Key to the first byte of the answer, in ms; the presses that got none are counted as lost.
struct Latency {
  std::vector<double> ms;
  int lost = 0;
};

// Types `presses` keys (after a warm-up) into a settled program, each after the answer to the
// one before has ended.
Latency key_latency(const Peer& peer, int presses) {
  PtyProgram program(peer.spec);
  Latency result;
  if (!settle(program, peer)) {
    result.lost = presses;
    return result;
  }
  if (!peer.prepare_keys.empty()) {
    const std::size_t before = program.output().size();
    program.send(peer.prepare_keys);
    const bool ready = program.pump_until(
        [&] { return program.output().find(peer.prepared_marker, before) != std::string::npos; },
        10s);
    if (!ready) {
      result.lost = presses;
      return result;
    }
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
  for (int press = 0; press < key_warm_up + presses; ++press) {
    if (program.reap()) {
      std::fprintf(stderr, "peers_bench: %s ended while keys were typed\n", peer.name.c_str());
      result.lost += key_warm_up + presses - press;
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

// Our menu key: F at the settled menu, timed to the first byte of the settings editor; Enter
// leaves the editor unchanged, the menu is drawn again, and the next F waits for it to settle.
Latency menu_key_latency(const Peer& ours, int presses) {
  PtyProgram program(ours.spec);
  Latency result;
  if (!settle(program, ours)) {
    result.lost = presses;
    return result;
  }
  for (int press = 0; press < presses; ++press) {
    const std::size_t before = program.output().size();
    const auto sent = Clock::now();
    program.send("f");
    std::optional<Clock::time_point> first;
    while (!first && Clock::now() - sent < 1s) {
      if (program.pump(1s) > 0) first = program.last_read();
    }
    const bool editor = program.pump_until(
        [&] { return program.output().find(ours.prepared_marker, before) != std::string::npos; },
        5s);
    if (!first || !editor) {
      ++result.lost;
      break;
    }
    result.ms.push_back(ms(*first - sent));
    program.pump_until_quiet(200ms, 5s);
    program.send("\r");
    if (!program.pump_until([&] { return our_menu_shown(program); }, 20s) ||
        !program.pump_until_quiet(300ms, 20s)) {
      std::fprintf(stderr, "peers_bench: the menu did not come back after the editor\n");
      result.lost += presses - press - 1;
      break;
    }
  }
  return result;
}

// "name 1.23 ms (1.10-1.40)" for each program, joined by "; ".
std::string listed(const std::vector<std::string>& names, const std::vector<Spread>& values,
                   const char* number, const std::string& unit) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += "; ";
    text += names[i] + " " + with_spread(values[i], number, unit);
  }
  return text;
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

  // Waiting at the menu, all five programs at once over the same window, five rounds; then
  // ours (off) in the idle display. Each sleep of a thread is one voluntary context switch: that
  // is the wake-up count. Preemptions go to a note.
  const std::vector<const Peer*> waiting{&ours[0], &ours[1], &dialog, &whiptail, &floor};
  std::vector<std::string> names;
  for (const Peer* peer : waiting) names.push_back(peer->name);
  std::vector<std::vector<double>> wakeups(waiting.size());
  std::vector<std::vector<double>> cpu(waiting.size());
  std::vector<double> idle_wakeups;
  std::vector<double> idle_cpu;
  long long most_menu_wakeups = 0;
  bool all_waited = true;
  for (int round = 0; round < vexa::bench::interleaved_rounds; ++round) {
    std::vector<std::unique_ptr<PtyProgram>> programs;
    std::vector<PtyProgram*> settled;
    for (const Peer* peer : waiting) {
      programs.push_back(std::make_unique<PtyProgram>(peer->spec));
      if (!settle(*programs.back(), *peer)) {
        std::fprintf(stderr, "peers_bench: %s did not show its first frame\n", peer->name.c_str());
        all_waited = false;
      }
      settled.push_back(programs.back().get());
    }
    const std::vector<Waiting> at_menu = measure_waiting(settled, measure_window);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      wakeups[i].push_back(at_menu[i].wakeups_per_s);
      cpu[i].push_back(at_menu[i].cpu_percent);
      if (std::isnan(at_menu[i].wakeups_per_s)) all_waited = false;
      std::fprintf(stderr,
                   "peers_bench: round %d, %s at its menu: %lld wake-ups (%.2f/s), %.2f "
                   "preemptions/s, %.3f %% CPU\n",
                   round + 1, waiting[i]->name.c_str(), at_menu[i].wakeups,
                   at_menu[i].wakeups_per_s, at_menu[i].preemptions_per_s, at_menu[i].cpu_percent);
    }
    most_menu_wakeups = std::max({most_menu_wakeups, at_menu[0].wakeups, at_menu[1].wakeups});
    PtyProgram& off = *programs[1];
    programs.erase(programs.begin() + 2, programs.end());  // the peers are done
    if (off.pump_until([&] { return off.whole_background_is(0); }, 40s)) {
      const Waiting idle = measure_waiting({&off}, measure_window)[0];
      idle_wakeups.push_back(idle.wakeups_per_s);
      idle_cpu.push_back(idle.cpu_percent);
      std::fprintf(stderr,
                   "peers_bench: round %d, vexamenu (off) in the idle display: %.2f wake-ups/s, "
                   "%.2f preemptions/s\n",
                   round + 1, idle.wakeups_per_s, idle.preemptions_per_s);
    }
  }
  std::vector<Spread> wakeup_spread;
  std::vector<Spread> cpu_spread;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    wakeup_spread.push_back(spread_of(wakeups[i]));
    cpu_spread.push_back(spread_of(cpu[i]));
  }
  row("wake-ups (voluntary context switches, all threads) per second waiting at the menu, "
      "10 s windows, all programs at once, median of " +
          std::to_string(vexa::bench::interleaved_rounds) + " rounds",
      listed(names, wakeup_spread, "%.2f", "/s"),
      "ours at most " + std::to_string(menu_wakeups_limit) +
          " in every window (the menu sleeps until the idle display, ~20 s on)",
      all_waited && most_menu_wakeups <= menu_wakeups_limit);
  const double worst_cpu = std::max(cpu_spread[0].high, cpu_spread[1].high);
  row("CPU waiting at the menu, 10 s windows, all threads, all programs at once, median of " +
          std::to_string(vexa::bench::interleaved_rounds) + " rounds",
      listed(names, cpu_spread, "%.3f", " %"),
      format("ours < %.2f %% in every window (the peers': 0.00 %%)", menu_cpu_limit_percent),
      all_waited && worst_cpu < menu_cpu_limit_percent);
  const Spread idle = spread_of(idle_wakeups);
  row("wake-ups (voluntary context switches, all threads) per second in the idle title display, "
      "10 s windows, median of " +
          std::to_string(idle.count) + " rounds, vexamenu (off); no peer has one",
      with_spread(idle, "%.2f", "/s") + "; CPU " + with_spread(spread_of(idle_cpu), "%.3f", " %"),
      format("<= %.0f/s (", idle_wakeups_limit_per_s) +
          format("%.0f by design: 10 colour changes and 3 checks per placement)",
                 idle_wakeups_design_per_s),
      idle.count == static_cast<std::size_t>(vexa::bench::interleaved_rounds) &&
          idle.median <= idle_wakeups_limit_per_s);

  // Exec to the first complete frame and to the whole menu, the programs in turn.
  const std::vector<const Peer*> started{&ours[0], &ours[1], &dialog, &whiptail, &floor};
  std::vector<std::vector<double>> frames(started.size());
  std::vector<std::vector<double>> menus(started.size());
  for (int round = 0; round < frame_rounds; ++round) {
    for (std::size_t i = 0; i < started.size(); ++i) {
      const Start at = start_times(*started[i]);
      frames[i].push_back(at.first_frame_ms);
      menus[i].push_back(at.whole_menu_ms);
    }
  }
  std::vector<Spread> frame;
  std::vector<Spread> menu;
  for (std::size_t i = 0; i < started.size(); ++i) {
    frame.push_back(spread_of(frames[i]));
    menu.push_back(spread_of(menus[i]));
    std::fprintf(stderr, "peers_bench: %s: first frame %s (%zu runs), whole menu %s (%zu runs)\n",
                 started[i]->name.c_str(), with_spread(frame.back(), "%.2f", " ms").c_str(),
                 frame.back().count, with_spread(menu.back(), "%.2f", " ms").c_str(),
                 menu.back().count);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    row("exec to the first complete frame (ours: the cleared light-grey screen; the peers': "
        "their menu; the floor: its byte), median of " +
            std::to_string(frame_rounds) + ", " + started[i]->name,
        with_spread(frame[i], "%.2f", " ms") + "; dialog " + with_spread(frame[2], "%.2f", " ms") +
            ", whiptail " + with_spread(frame[3], "%.2f", " ms") + ", floor " +
            with_spread(frame[4], "%.2f", " ms") + "; " + round_ratios(frames[i], frames[2]) +
            " dialog, " + round_ratios(frames[i], frames[3]) + " whiptail",
        "<= dialog's", frame[i].median <= frame[2].median);
  }
  vexa::bench::shown_row(
      "exec to the whole menu shown (the last byte before " + format("%.0f ms", ms(menu_settled)) +
          " of quiet), median of " + std::to_string(frame_rounds) +
          "; ours includes the opening animation, which is what the program is meant to do",
      names[0] + " " + with_spread(menu[0], "%.1f", " ms") + ", " + names[1] + " " +
          with_spread(menu[1], "%.1f", " ms") + "; dialog " + with_spread(menu[2], "%.2f", " ms") +
          ", whiptail " + with_spread(menu[3], "%.2f", " ms"));

  // Keys, the programs in turn, five rounds: a letter at a text prompt, and a menu key.
  const Peer dialog_prompt = prompt_peer("dialog");
  const Peer whiptail_prompt = prompt_peer("whiptail");
  const std::vector<const Peer*> typed{&ours[1], &dialog_prompt, &whiptail_prompt, &floor};
  std::vector<std::vector<double>> echoes(typed.size());
  std::vector<std::vector<double>> echo_round_medians(typed.size());
  const std::vector<const Peer*> menu_keyed{&ours[1], &dialog, &whiptail};
  std::vector<std::vector<double>> answers(menu_keyed.size());
  std::vector<std::vector<double>> answer_round_medians(menu_keyed.size());
  int ours_echo_lost = 0;
  int ours_menu_lost = 0;
  for (int round = 0; round < key_rounds; ++round) {
    for (std::size_t i = 0; i < typed.size(); ++i) {
      const Latency l = key_latency(*typed[i], key_presses_per_round);
      echoes[i].insert(echoes[i].end(), l.ms.begin(), l.ms.end());
      echo_round_medians[i].push_back(percentile(l.ms, 0.5));
      if (i == 0) ours_echo_lost += l.lost;
      if (l.lost > 0)
        std::fprintf(stderr, "peers_bench: %s: %d keys at the prompt lost\n",
                     typed[i]->name.c_str(), l.lost);
    }
    for (std::size_t i = 0; i < menu_keyed.size(); ++i) {
      const Latency l = i == 0 ? menu_key_latency(*menu_keyed[i], menu_key_presses_per_round)
                               : key_latency(*menu_keyed[i], key_presses_per_round);
      answers[i].insert(answers[i].end(), l.ms.begin(), l.ms.end());
      answer_round_medians[i].push_back(percentile(l.ms, 0.5));
      if (i == 0) ours_menu_lost += l.lost;
      if (l.lost > 0)
        std::fprintf(stderr, "peers_bench: %s: %d menu keys lost\n", menu_keyed[i]->name.c_str(),
                     l.lost);
    }
  }
  // The range of a key row is the quartiles: single presses vary more than whole runs.
  const auto quartiles = [](const std::vector<double>& v) {
    Spread s = spread_of(v);
    s.low = percentile(v, 0.25);
    s.high = percentile(v, 0.75);
    return s;
  };
  const std::string echo_figure =
      "a letter typed at a text prompt to the first byte of its echo (ours: the settings "
      "editor's field; the peers': --inputbox), " +
      std::to_string(echoes[0].size()) + " presses in " + std::to_string(key_rounds) + " rounds";
  row(echo_figure + ", median (quartiles)",
      format("%.3f ms", quartiles(echoes[0]).median) + " (" +
          format("%.3f", quartiles(echoes[0]).low) + "-" +
          format("%.3f", quartiles(echoes[0]).high) + "); dialog " +
          with_spread(quartiles(echoes[1]), "%.3f", " ms") + ", whiptail " +
          with_spread(quartiles(echoes[2]), "%.3f", " ms") + ", raw-echo floor " +
          with_spread(quartiles(echoes[3]), "%.3f", " ms") + "; by round " +
          round_ratios(echo_round_medians[0], echo_round_medians[1]) + " dialog, " +
          round_ratios(echo_round_medians[0], echo_round_medians[2]) + " whiptail",
      "<= the peers'",
      ours_echo_lost == 0 &&
          echoes[0].size() == static_cast<std::size_t>(key_rounds * key_presses_per_round) &&
          percentile(echoes[0], 0.5) <= percentile(echoes[1], 0.5) &&
          percentile(echoes[0], 0.5) <= percentile(echoes[2], 0.5));
  const double echo_p99 = percentile(echoes[0], 0.99);
  row(echo_figure + ", 99th percentile",
      format("%.3f ms", echo_p99) + "; dialog " + format("%.3f ms", percentile(echoes[1], 0.99)) +
          ", whiptail " + format("%.3f ms", percentile(echoes[2], 0.99)) + ", raw-echo floor " +
          format("%.3f ms", percentile(echoes[3], 0.99)),
      "< 5 ms (a shared machine's tail is noise)", ours_echo_lost == 0 && echo_p99 < 5.0);
  row("a menu key to the first byte of its answer (ours: F, to the settings editor's screen, " +
          std::to_string(answers[0].size()) +
          " presses; the peers': the down arrow moving the "
          "highlight, which is all a --menu does before it ends), median (quartiles)",
      "vexamenu (off) " + with_spread(quartiles(answers[0]), "%.3f", " ms") + "; dialog " +
          with_spread(quartiles(answers[1]), "%.3f", " ms") + ", whiptail " +
          with_spread(quartiles(answers[2]), "%.3f", " ms") + "; by round " +
          round_ratios(answer_round_medians[0], answer_round_medians[1]) + " dialog, " +
          round_ratios(answer_round_medians[0], answer_round_medians[2]) + " whiptail",
      "<= the peers'",
      ours_menu_lost == 0 &&
          answers[0].size() == static_cast<std::size_t>(key_rounds * menu_key_presses_per_round) &&
          percentile(answers[0], 0.5) <= percentile(answers[1], 0.5) &&
          percentile(answers[0], 0.5) <= percentile(answers[2], 0.5));
  return 0;
}
