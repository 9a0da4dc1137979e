// What the start-up screen costs on the wire and in CPU. The start-up screen's operations (the
// clear, the 156 dashes of the border animation in their order, the credit line, the notice and
// the seven menu bars) are replayed through a real TextScreen into three renderers side by side:
// our TerminalDisplay, ncurses (wide-character, xterm-256color, refreshed after every update) and
// a naive renderer that repaints all 2000 cells on every update that touches a cell. Each one's
// output is fed into its own libvterm terminal, and all three must end showing exactly what the
// model holds. Prints one Markdown table row per figure; notes go to stderr.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/cp866.hpp"
#include "console/display.hpp"
#include "console/text_screen.hpp"
#include "linux/fd_output.hpp"
#include "report_row.hpp"
#include "shell/menu_shell.hpp"
#include "terminal/terminal_display.hpp"

// Only the types and the prototypes' signatures are taken from the header: the functions come
// from the wide-character library, loaded at run time, since the benchmark build links the
// narrow one.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace {

using vexa::Cell;
using vexa::CellAttribute;
using vexa::CursorState;
using vexa::Damage;
using vexa::screen_cells;
using vexa::screen_columns;
using vexa::screen_rows;
using vexa::ScreenGrid;

constexpr double startup_ratio_target = 0.3;
constexpr std::size_t startup_bytes_target = 2400;  // "about 2,000", with a fifth to spare
constexpr std::size_t dash_bytes_target = 10;
constexpr double update_cpu_target_us = 2.0;
constexpr int timing_batches = 201;
constexpr int updates_per_batch = 500;

// PC colour numbers run blue-green-red in their bits, ANSI ones red-green-blue.
constexpr std::array<int, 8> ansi_of_pc{0, 4, 2, 6, 1, 5, 3, 7};

int ansi_foreground(CellAttribute a) {
  return ansi_of_pc[static_cast<std::size_t>(a.foreground() & 7)] + (a.foreground() >= 8 ? 8 : 0);
}
int ansi_background(CellAttribute a) {
  return ansi_of_pc[static_cast<std::size_t>(a.background())];
}

double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using vexa::bench::format;
using vexa::bench::row;

// One libvterm terminal of 80x25 that is fed a renderer's bytes.
class Emulator {
 public:
  Emulator() : vterm_(::vterm_new(screen_rows, screen_columns)) {
    ::vterm_set_utf8(vterm_, 1);
    screen_ = ::vterm_obtain_screen(vterm_);
    ::vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { ::vterm_free(vterm_); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void feed(std::string_view bytes) {
    if (!bytes.empty()) ::vterm_input_write(vterm_, bytes.data(), bytes.size());
  }

  // How many cells show something other than the model: another glyph, another background, or
  // (on a cell that is not blank, where it can be seen) another foreground.
  int cells_unlike(const ScreenGrid& grid) const {
    int unlike = 0;
    for (int r = 1; r <= screen_rows; ++r) {
      for (int c = 1; c <= screen_columns; ++c) {
        VTermScreenCell shown{};
        ::vterm_screen_get_cell(screen_, VTermPos{.row = r - 1, .col = c - 1}, &shown);
        const Cell& cell = grid.at(r, c);
        const char32_t want = vexa::cp866_glyph(cell.character);
        const char32_t got = shown.chars[0] == 0 ? U' ' : shown.chars[0];
        bool same = got == want;
        same = same && same_colour(shown.bg, ansi_background(cell.attribute));
        if (want != U' ') same = same && same_colour(shown.fg, ansi_foreground(cell.attribute));
        same = same && (shown.attrs.blink != 0) == cell.attribute.blink();
        if (!same) ++unlike;
      }
    }
    return unlike;
  }

 private:
  bool same_colour(VTermColor shown, int ansi_index) const {
    VTermColor want{};
    ::vterm_color_indexed(&want, static_cast<std::uint8_t>(ansi_index));
    ::vterm_screen_convert_color_to_rgb(screen_, &shown);
    ::vterm_screen_convert_color_to_rgb(screen_, &want);
    return shown.rgb.red == want.rgb.red && shown.rgb.green == want.rgb.green &&
           shown.rgb.blue == want.rgb.blue;
  }

  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

// Counts what a renderer writes, and hands it on to an emulator when one is attached.
class CountingOutput : public vexa::Output {
 public:
  void write(std::string_view bytes) override {
    ++writes;
    total_bytes += bytes.size();
    if (emulator != nullptr) emulator->feed(bytes);
  }
  std::size_t writes = 0;
  std::size_t total_bytes = 0;
  Emulator* emulator = nullptr;
};

// A pipe whose far end is read back by us: the place ncurses (which writes to a descriptor of
// its own) and a descriptor-bound TerminalDisplay send their bytes. Large enough to hold a whole
// timing batch, so that it is drained only between batches.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) std::abort();
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int write_fd() const { return fds_[1]; }

  // Reads everything waiting; returns how many bytes that was.
  std::size_t drain(Emulator* emulator) {
    std::size_t total = 0;
    for (;;) {
      const ssize_t got = ::read(fds_[0], buffer_.data(), buffer_.size());
      if (got <= 0) return total;
      total += static_cast<std::size_t>(got);
      if (emulator != nullptr) emulator->feed({buffer_.data(), static_cast<std::size_t>(got)});
    }
  }

 private:
  std::array<int, 2> fds_{-1, -1};
  std::array<char, 65536> buffer_{};
};

// The wide-character ncurses, loaded at run time with its own symbols bound first, so that the
// narrow library the build links cannot stand in for any of its internal calls.
class Curses {
 public:
  Curses() {
    handle_ = ::dlopen("libncursesw.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle_ == nullptr) return;
    ok_ = load(newterm, "newterm") && load(start_color, "start_color") &&
          load(init_pair, "init_pair") && load(curs_set, "curs_set") && load(leaveok, "leaveok") &&
          load(setcchar, "setcchar") && load(mvwadd_wch, "mvwadd_wch") &&
          load(wrefresh, "wrefresh") && load(endwin, "endwin") && load(delscreen, "delscreen") &&
          load(stdscr, "stdscr");
  }
  ~Curses() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  Curses(const Curses&) = delete;
  Curses& operator=(const Curses&) = delete;

  bool ok() const { return ok_; }

  decltype(&::newterm) newterm = nullptr;
  decltype(&::start_color) start_color = nullptr;
  decltype(&::init_pair) init_pair = nullptr;
  decltype(&::curs_set) curs_set = nullptr;
  decltype(&::leaveok) leaveok = nullptr;
  decltype(&::setcchar) setcchar = nullptr;
  decltype(&::mvwadd_wch) mvwadd_wch = nullptr;
  decltype(&::wrefresh) wrefresh = nullptr;
  decltype(&::endwin) endwin = nullptr;
  decltype(&::delscreen) delscreen = nullptr;
  WINDOW** stdscr = nullptr;

 private:
  template <typename T>
  bool load(T& target, const char* name) {
    target = reinterpret_cast<T>(::dlsym(handle_, name));
    return target != nullptr;
  }

  void* handle_ = nullptr;
  bool ok_ = false;
};

// The text screen through ncurses: every damaged cell is put into its window, then a refresh
// sends what ncurses finds changed. The cursor is hidden and left where ncurses likes
// (leaveok), as ours moves no hidden cursor either.
class CursesDisplay : public vexa::Display {
 public:
  CursesDisplay(Curses& curses, Pipe& pipe) : curses_(curses), pipe_(pipe) {
    out_ = ::fdopen(::dup(pipe.write_fd()), "w");
    in_ = std::fopen("/dev/null", "r");
    // A pipe has no window size; these make ncurses take 80x25 instead of the terminfo's 24.
    ::setenv("LINES", "25", 1);
    ::setenv("COLUMNS", "80", 1);
    screen_ = curses_.newterm("xterm-256color", out_, in_);
    if (screen_ == nullptr) return;
    curses_.start_color();
    for (int background = 0; background < 8; ++background) {
      for (int foreground = 0; foreground < 16; ++foreground) {
        const auto a = CellAttribute::of(foreground, background);
        curses_.init_pair(static_cast<short>(pair_of(a)), static_cast<short>(ansi_foreground(a)),
                          static_cast<short>(ansi_background(a)));
      }
    }
    curses_.curs_set(0);
    curses_.leaveok(*curses_.stdscr, true);
  }
  ~CursesDisplay() override {
    if (screen_ != nullptr) {
      curses_.endwin();
      curses_.delscreen(screen_);
    }
    if (out_ != nullptr) std::fclose(out_);
    if (in_ != nullptr) std::fclose(in_);
  }
  CursesDisplay(const CursesDisplay&) = delete;
  CursesDisplay& operator=(const CursesDisplay&) = delete;

  bool ok() const { return screen_ != nullptr; }

  void show(const ScreenGrid& grid, const Damage& damage, const CursorState& /*cursor*/) override {
    WINDOW* window = *curses_.stdscr;
    for (int i = std::max(damage.first, 0); i <= std::min(damage.last, screen_cells - 1); ++i) {
      const Cell& cell = grid.cells[static_cast<std::size_t>(i)];
      const std::array<wchar_t, 2> text{static_cast<wchar_t>(vexa::cp866_glyph(cell.character)),
                                        L'\0'};
      cchar_t glyph{};
      curses_.setcchar(&glyph, text.data(), cell.attribute.blink() ? A_BLINK : A_NORMAL,
                       static_cast<short>(pair_of(cell.attribute)), nullptr);
      curses_.mvwadd_wch(window, i / screen_columns, i % screen_columns, &glyph);
    }
    curses_.wrefresh(window);
    if (drain_each_update) bytes += pipe_.drain(emulator);
  }

  bool drain_each_update = true;
  std::size_t bytes = 0;
  Emulator* emulator = nullptr;

 private:
  static int pair_of(CellAttribute a) { return 1 + a.foreground() + 16 * a.background(); }

  Curses& curses_;
  Pipe& pipe_;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
  SCREEN* screen_ = nullptr;
};

// The naive renderer: any update that touches a cell sends all 2000 cells again, row by row,
// with a colour change wherever the attribute changes.
class FullRepaintDisplay : public vexa::Display {
 public:
  explicit FullRepaintDisplay(vexa::Output& output) : output_(output) {
    for (int b = 0; b < 256; ++b) {
      vexa::append_utf8(glyphs_[static_cast<std::size_t>(b)],
                        vexa::cp866_glyph(static_cast<std::uint8_t>(b)));
    }
  }

  void show(const ScreenGrid& grid, const Damage& damage, const CursorState& /*cursor*/) override {
    if (damage.empty()) return;
    buffer_ = "\x1b[?25l";
    for (int r = 1; r <= screen_rows; ++r) {
      buffer_ += "\x1b[";
      buffer_ += std::to_string(r);
      buffer_ += 'H';
      bool attribute_sent = false;
      CellAttribute sent{};
      for (int c = 1; c <= screen_columns; ++c) {
        const Cell& cell = grid.at(r, c);
        if (!attribute_sent || cell.attribute != sent) {
          buffer_ += "\x1b[0;";
          buffer_ += std::to_string(30 + ansi_foreground(cell.attribute) % 8 +
                                    (cell.attribute.foreground() >= 8 ? 60 : 0));
          buffer_ += ';';
          buffer_ += std::to_string(40 + ansi_background(cell.attribute));
          if (cell.attribute.blink()) buffer_ += ";5";
          buffer_ += 'm';
          sent = cell.attribute;
          attribute_sent = true;
        }
        buffer_ += glyphs_[cell.character];
      }
    }
    output_.write(buffer_);
  }

 private:
  vexa::Output& output_;
  std::array<std::string, 256> glyphs_{};
  std::string buffer_;
};

// Hands every update to several displays, in order.
class FanOut : public vexa::Display {
 public:
  explicit FanOut(std::vector<vexa::Display*> displays) : displays_(std::move(displays)) {}
  void show(const ScreenGrid& grid, const Damage& damage, const CursorState& cursor) override {
    for (vexa::Display* d : displays_) d->show(grid, damage, cursor);
  }

 private:
  std::vector<vexa::Display*> displays_;
};

class NoBell : public vexa::BellSink {
 public:
  void ring_bell() override {}
};

// One operation of the start-up screen.
struct Operation {
  enum class Kind { set_colour, clear_screen, move_cursor, write_text, end_line };
  Kind kind = Kind::end_line;
  int first = 0;   // foreground, or row
  int second = 0;  // background, or column
  std::string_view text;
  bool dash = false;  // one of the border animation's one-cell writes
};

// The start-up screen as the shell draws it: the clear, then for every column 2..79 a dash on
// row 4 and one on row 23 (each a move, a one-byte write and a line end), then the texts.
std::vector<Operation> start_screen_operations() {
  using Kind = Operation::Kind;
  std::vector<Operation> ops;
  const auto line = [&](int r, int c, std::string_view text, bool dash = false) {
    ops.push_back({Kind::move_cursor, r, c, {}, false});
    ops.push_back({Kind::write_text, 0, 0, text, dash});
    ops.push_back({Kind::end_line, 0, 0, {}, false});
  };
  ops.push_back({Kind::set_colour, 15, 7, {}, false});
  ops.push_back({Kind::clear_screen, 0, 0, {}, false});
  for (int c = 2; c <= 79; ++c) {
    line(4, c, "-", true);
    line(23, c, "-", true);
  }
  ops.push_back({Kind::set_colour, 15, 4, {}, false});
  line(2, 10, vexa::credit_line);
  line(23, 10, vexa::notice);
  ops.push_back({Kind::set_colour, 15, 3, {}, false});
  for (int bar = 0; bar < 6; ++bar) line(6 + 2 * bar, 24, vexa::menu_lines[bar]);
  ops.push_back({Kind::set_colour, 15, 2, {}, false});
  line(20, 24, vexa::menu_lines[6]);
  return ops;
}

void apply(vexa::TextScreen& screen, const Operation& op) {
  switch (op.kind) {
    case Operation::Kind::set_colour:
      screen.set_colour(op.first, op.second);
      break;
    case Operation::Kind::clear_screen:
      screen.clear_screen();
      break;
    case Operation::Kind::move_cursor:
      screen.move_cursor(op.first, op.second);
      break;
    case Operation::Kind::write_text:
      screen.write_text(op.text);
      break;
    case Operation::Kind::end_line:
      screen.end_line();
      break;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// CPU per one-cell update: the border animation's step (move, one-byte write, line end) over and
// over on rows 4 and 23, alternating the character every sweep so that every write changes a
// cell. Median over batches of thread CPU time; `between_batches` runs outside the timing.
// One display's one-cell updates, timed a batch at a time, so that two displays can take turns
// batch by batch and meet the machine's moods alike.
class UpdateTimer {
 public:
  UpdateTimer(vexa::Display& display, std::function<void()> between_batches)
      : screen_(display, bell_), between_batches_(std::move(between_batches)) {
    screen_.set_colour(15, 7);
    screen_.clear_screen();
    between_batches_();
  }
  // The CPU per update of one batch, in microseconds.
  double batch() {
    const double start = thread_cpu_s();
    for (int i = 0; i < updates_per_batch; ++i, ++step_) {
      const long dash = step_ / 2;
      const int column = 2 + static_cast<int>(dash % 78);
      screen_.move_cursor(step_ % 2 == 0 ? 4 : 23, column);
      screen_.write_text((dash / 78) % 2 == 0 ? "=" : "-");
      screen_.end_line();
    }
    const double stop = thread_cpu_s();
    between_batches_();
    return (stop - start) * 1e6 / updates_per_batch;
  }

 private:
  NoBell bell_;
  vexa::TextScreen screen_;
  std::function<void()> between_batches_;
  long step_ = 0;
};

double cpu_per_update_us(vexa::Display& display, const std::function<void()>& between_batches) {
  UpdateTimer timer(display, between_batches);
  std::vector<double> per_update_us;
  for (int batch = 0; batch < timing_batches; ++batch) per_update_us.push_back(timer.batch());
  return median(per_update_us);
}

class NullDisplay : public vexa::Display {
 public:
  void show(const ScreenGrid&, const Damage&, const CursorState&) override {}
};

}  // namespace

int main() {
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.utf8");

  Curses curses;
  if (!curses.ok()) {
    std::fprintf(stderr,
                 "display_bench: the wide-character ncurses (libncursesw.so.6) is not "
                 "available; its comparison figures are left out\n");
  }

  // ---- The replay, all three renderers side by side. ----
  Emulator ours_terminal;
  Emulator curses_terminal;
  Emulator repaint_terminal;
  CountingOutput ours_output;
  ours_output.emulator = &ours_terminal;
  vexa::TerminalDisplay ours(ours_output);
  Pipe curses_pipe;
  std::unique_ptr<CursesDisplay> curses_display;
  if (curses.ok()) {
    curses_display = std::make_unique<CursesDisplay>(curses, curses_pipe);
    if (!curses_display->ok()) {
      std::fprintf(stderr, "display_bench: ncurses would not start on xterm-256color\n");
      curses_display.reset();
    } else {
      curses_display->emulator = &curses_terminal;
    }
  }
  CountingOutput repaint_output;
  repaint_output.emulator = &repaint_terminal;
  FullRepaintDisplay repaint(repaint_output);

  std::vector<vexa::Display*> displays{&ours, &repaint};
  if (curses_display) displays.push_back(curses_display.get());
  FanOut fan_out(displays);
  NoBell bell;
  vexa::TextScreen screen(fan_out, bell);

  const std::vector<Operation> ops = start_screen_operations();
  std::size_t dashes = 0;
  std::size_t max_dash_bytes = 0;
  std::size_t max_curses_dash_bytes = 0;
  std::size_t changing_ops = 0;
  std::size_t changing_ops_not_one_write = 0;
  std::size_t quiet_ops = 0;
  std::size_t quiet_ops_writing = 0;
  std::size_t first_update_bytes = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const ScreenGrid before = screen.grid();
    const std::size_t writes_before = ours_output.writes;
    const std::size_t bytes_before = ours_output.total_bytes;
    const std::size_t curses_bytes_before = curses_display ? curses_display->bytes : 0;
    apply(screen, ops[i]);
    const std::size_t writes = ours_output.writes - writes_before;
    const std::size_t bytes = ours_output.total_bytes - bytes_before;
    if (i == 0) first_update_bytes = bytes;
    // The first update meets a terminal whose content nobody knows, so it paints it whatever the
    // operation; from then on only a change of the cells may cost a write.
    const bool changes = i == 0 || screen.grid().cells != before.cells;
    if (changes) {
      ++changing_ops;
      if (writes != 1) ++changing_ops_not_one_write;
    } else {
      ++quiet_ops;
      if (writes != 0 || bytes != 0) ++quiet_ops_writing;
    }
    if (ops[i].dash) {
      ++dashes;
      max_dash_bytes = std::max(max_dash_bytes, bytes);
      if (curses_display) {
        max_curses_dash_bytes =
            std::max(max_curses_dash_bytes, curses_display->bytes - curses_bytes_before);
      }
    }
  }

  const std::size_t ours_bytes = ours_output.total_bytes;
  const int ours_unlike = ours_terminal.cells_unlike(screen.grid());
  const int repaint_unlike = repaint_terminal.cells_unlike(screen.grid());
  const int curses_unlike = curses_display ? curses_terminal.cells_unlike(screen.grid()) : -1;
  std::fprintf(stderr,
               "display_bench: %zu operations, %zu dashes; cells unlike the model: ours %d, "
               "full repaint %d, ncurses %d\n",
               ops.size(), dashes, ours_unlike, repaint_unlike, curses_unlike);

  const bool same = ours_unlike == 0 && repaint_unlike == 0 && curses_unlike == 0;
  row("same final screen in libvterm: ours, ncurses and full repaint, each against the model",
      same ? "yes" : "no", "yes", same);

  std::fprintf(
      stderr,
      "display_bench: start-up screen bytes: ours %zu in %zu writes (%zu of them the first "
      "paint of a terminal whose content is unknown), ncurses %zu (its first refresh "
      "includes its start-up strings; it also puts the colours back to its own normal "
      "after every refresh), full repaint %zu\n",
      ours_bytes, ours_output.writes, first_update_bytes,
      curses_display ? curses_display->bytes : 0, repaint_output.total_bytes);
  row("bytes for the start-up screen, our display", std::to_string(ours_bytes),
      "about 2,000 (<= " + std::to_string(startup_bytes_target) + ")",
      ours_bytes <= startup_bytes_target);
  if (curses_display) {
    const double ratio =
        static_cast<double>(ours_bytes) / static_cast<double>(curses_display->bytes);
    row("bytes for the start-up screen, ours / ncurses",
        std::to_string(ours_bytes) + " / " + std::to_string(curses_display->bytes) + " = " +
            format("%.2f", ratio),
        "<= " + format("%.1f", startup_ratio_target), ratio <= startup_ratio_target);
  }
  row("bytes for the start-up screen, full repaint per update (comparison)",
      std::to_string(repaint_output.total_bytes), "ours below it",
      ours_bytes < repaint_output.total_bytes);
  row("bytes per one-cell dash update, our display (max of " + std::to_string(dashes) + ")",
      std::to_string(max_dash_bytes), "<= " + std::to_string(dash_bytes_target),
      max_dash_bytes <= dash_bytes_target);
  if (curses_display) {
    row("bytes per one-cell dash update, ncurses (max, comparison)",
        std::to_string(max_curses_dash_bytes), "ours no more",
        max_dash_bytes <= max_curses_dash_bytes);
  }
  row("write calls per operation that changes the screen (" + std::to_string(changing_ops) +
          " operations)",
      changing_ops_not_one_write == 0
          ? std::string("1 for every one")
          : std::to_string(changing_ops_not_one_write) + " with another count",
      "exactly 1", changing_ops_not_one_write == 0);
  row("write calls per operation that changes nothing (" + std::to_string(quiet_ops) +
          " hidden-cursor moves, colour changes, line ends)",
      quiet_ops_writing == 0 ? std::string("0 for every one")
                             : std::to_string(quiet_ops_writing) + " that wrote",
      "0", quiet_ops_writing == 0);

  // ---- CPU per one-cell update. ----
  {
    NullDisplay null_display;
    const double model_us = cpu_per_update_us(null_display, [] {});
    std::fprintf(stderr, "display_bench: the text screen model alone takes %.3f us per update\n",
                 model_us);
  }
  CountingOutput timing_output;
  vexa::TerminalDisplay timed_ours(timing_output);
  const double ours_us = cpu_per_update_us(timed_ours, [] {});
  row("CPU per one-cell update, our display into memory (median of " +
          std::to_string(timing_batches) + " batches of " + std::to_string(updates_per_batch) + ")",
      format("%.3f us", ours_us), format("<= %.0f us", update_cpu_target_us),
      ours_us <= update_cpu_target_us);

  Pipe ours_pipe;
  vexa::FdOutput pipe_output(ours_pipe.write_fd());
  vexa::TerminalDisplay piped_ours(pipe_output);
  if (curses_display) {
    // The replay's ncurses screen is reused: a clear and the dashes start it over. The two take
    // turns, a batch each, so that a busy moment of the machine falls on both alike.
    curses_display->drain_each_update = false;
    curses_display->emulator = nullptr;
    UpdateTimer ours_timer(piped_ours, [&] { ours_pipe.drain(nullptr); });
    UpdateTimer curses_timer(*curses_display, [&] { curses_pipe.drain(nullptr); });
    std::vector<double> ours_batches, curses_batches;
    for (int batch = 0; batch < timing_batches; ++batch) {
      ours_batches.push_back(ours_timer.batch());
      curses_batches.push_back(curses_timer.batch());
    }
    const double ours_piped_us = median(ours_batches);
    const double curses_us = median(curses_batches);
    row("CPU per one-cell update through a pipe, ours vs ncurses (" +
            std::to_string(timing_batches) + " batches of " + std::to_string(updates_per_batch) +
            " each, in turn; medians)",
        format("%.3f us", ours_piped_us) + " vs " + format("%.3f us", curses_us), "ours no more",
        ours_piped_us <= curses_us);
  } else {
    const double ours_piped_us = cpu_per_update_us(piped_ours, [&] { ours_pipe.drain(nullptr); });
    row("CPU per one-cell update, our display writing to a pipe", format("%.3f us", ours_piped_us),
        format("<= %.0f us", update_cpu_target_us), ours_piped_us <= update_cpu_target_us);
  }
  return 0;
}
