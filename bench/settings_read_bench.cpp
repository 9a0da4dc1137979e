// The settings editor's start with a small and a huge settings file: the time from the F key at
// the menu to the editor's first field (its prompt, where the cursor is shown), with a 6-byte
// vexamenu.ini and with a 100 MB one. The editor reads one 128-byte block whatever the file's
// size, so the two must be equal within noise. The real binary on an 80x25 pseudo-terminal;
// prints one table row.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pty_program.hpp"
#include "report_row.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::bench::Clock;
using vexa::bench::ProgramSpec;
using vexa::bench::PtyProgram;

constexpr int runs = 15;
constexpr std::size_t huge_bytes = 100'000'000;
// Equal within noise: the medians differ by less than this share of the smaller one, or by less
// than this much in all (one scheduler tick of a loaded machine).
constexpr double equal_within = 0.25;
constexpr double equal_within_ms = 0.2;
constexpr std::string_view cursor_shown = "\x1b[?25h";

void write_settings(const std::filesystem::path& file, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "/f/g\r\n";
  const std::string line(98, 'x');
  std::size_t written = 6;
  while (written + line.size() + 2 <= size) {
    out << line << "\r\n";
    written += line.size() + 2;
  }
}

std::string milliseconds_text(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.3f ms", value);
  return text.data();
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One vexamenu with its own settings file of `size` bytes, on its own pseudo-terminal.
struct Menu {
  explicit Menu(std::size_t size)
      : program(ProgramSpec{.argv = {VEXAMENU_BINARY},
                            .environment = {{"VEXAMENU_SOUND", "off"}, {"COMSPEC", "/bin/sh"}},
                            .directory = written(directory, size)}) {}
  static std::filesystem::path written(const vexa::bench::ScratchDirectory& folder,
                                       std::size_t size) {
    write_settings(folder.path() / "vexamenu.ini", size);
    return folder.path();
  }
  vexa::bench::ScratchDirectory directory;
  PtyProgram program;
};

// One run: F at the settled menu, the time to the prompt's cursor, then Enter, which leaves the
// setting as it is and restarts the shell for the next run; nothing when it did not come.
std::optional<double> time_to_first_field(PtyProgram& program) {
  if (!program.pump_until_quiet(300ms, 20s)) return std::nullopt;
  const std::size_t before = program.output().size();
  const auto sent = Clock::now();
  program.send("f");
  std::optional<Clock::time_point> shown;
  const auto until = sent + 5s;
  while (!shown && Clock::now() < until && !program.reap()) {
    if (program.pump(100ms) > 0 &&
        program.output().find(cursor_shown, before) != std::string::npos) {
      shown = program.last_read();
    }
  }
  if (!shown) return std::nullopt;
  program.pump_until_quiet(50ms, 5s);
  program.send("\r");
  return std::chrono::duration<double, std::milli>(*shown - sent).count();
}

}  // namespace

int main() {
  // Both menus run at once and take turns, a press each, so that each meets the machine's moods
  // as the other does.
  Menu small_menu(6);
  Menu huge_menu(huge_bytes);
  std::vector<double> small, huge;
  for (int run = 0; run < runs; ++run) {
    const auto small_ms = time_to_first_field(small_menu.program);
    const auto huge_ms = time_to_first_field(huge_menu.program);
    if (!small_ms || !huge_ms) break;
    small.push_back(*small_ms);
    huge.push_back(*huge_ms);
  }
  const double small_ms = median(small);
  const double huge_ms = median(huge);
  std::fprintf(stderr, "settings_read_bench: %zu and %zu runs\n", small.size(), huge.size());
  const bool complete = small.size() == runs && huge.size() == runs;
  const double gap = std::fabs(huge_ms - small_ms);
  vexa::bench::row(
      "F to the settings editor's first field, median of " + std::to_string(runs) +
          ", 6-byte vs 100 MB vexamenu.ini, in turn",
      complete ? milliseconds_text(small_ms) + " vs " + milliseconds_text(huge_ms)
               : std::string("incomplete"),
      "equal within noise (< 25 % or < 0.2 ms apart)",
      complete && (gap < equal_within_ms || gap < equal_within * std::min(small_ms, huge_ms)));
  return 0;
}
