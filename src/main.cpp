// Program entry: builds the Linux services (terminal, display, keys, speaker, files, program
// launcher), hands them to the menu shell and gives the terminal back as it found it.
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console/fd_output.hpp"
#include "console/key_decoder.hpp"
#include "console/keyboard.hpp"
#include "console/linux_terminal.hpp"
#include "console/random_source.hpp"
#include "console/speakers.hpp"
#include "console/terminal_display.hpp"
#include "console/terminal_key_source.hpp"
#include "console/text_screen.hpp"
#include "console/tone_generator.hpp"
#include "console/waiter.hpp"
#include "shell/menu_shell.hpp"
#include "shell/shell_services.hpp"
#include "system/command_runner.hpp"
#include "system/error_trap.hpp"
#include "system/file_channel.hpp"
#include "system/posix_file_operations.hpp"
#include "system/posix_launcher.hpp"

extern char** environ;

namespace {

constexpr std::string_view usage_text =
    "Usage: vexamenu\n"
    "Full-screen menu for the vexatron anti-virus scanner.\n"
    "\n"
    "Keys at the menu: A, B, C check that drive; D a drive you type; E as many hard disks as\n"
    "you say; F shows and changes the scanner's options; Q leaves. Ctrl+C ends the\n"
    "program at the next key press or screen write.\n"
    "\n"
    "Environment:\n"
    "  COMSPEC         the command interpreter that runs the scanner (e.g. /bin/sh)\n"
    "  VEXAMENU_SOUND  auto (default), alsa, alsa:DEVICE, console, wav:FILE or off\n"
    "\n"
    "The scanner's options are kept in vexamenu.ini in the current directory.\n"
    "Options: --help, --version. Any other argument is ignored.\n";

// Handled before anything touches the terminal; any other argument is ignored, as the program
// takes none.
bool answered_informational_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vexamenu %s\n", VEXAMENU_VERSION);
      return true;
    }
  }
  return false;
}

vexa::TerminalDisplayOptions display_options() {
  vexa::TerminalDisplayOptions options;
  std::setlocale(LC_ALL, "");
  options.charset = nl_langinfo(CODESET);
  // Numbers and messages of the library stay in the C locale's form.
  std::setlocale(LC_NUMERIC, "C");
  const char* colorterm = std::getenv("COLORTERM");
  options.truecolor = colorterm != nullptr && (std::strcmp(colorterm, "truecolor") == 0 ||
                                               std::strcmp(colorterm, "24bit") == 0);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (answered_informational_option(argc, argv)) return 0;
  // Under a file size limit the kernel would kill the program at the settings write; ignored,
  // the write is refused instead and ends in the numbered error a full disk gives.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!vexa::LinuxTerminal::check_standard_streams()) return 1;

  vexa::FdOutput output(STDOUT_FILENO);
  vexa::TerminalDisplay display(output, display_options());
  vexa::LinuxTerminal terminal(STDIN_FILENO, STDOUT_FILENO, output, display);
  try {
    terminal.start();
  } catch (const vexa::Failure&) {
    std::fputs("vexamenu: cannot set up the terminal\n", stderr);
    return 1;
  }
  const auto size = terminal.size();
  display.set_size(size.rows, size.columns);

  const char* sound = std::getenv("VEXAMENU_SOUND");
  auto speaker = vexa::make_speaker(sound != nullptr ? sound : "", STDIN_FILENO);
  vexa::SteadyPlayerClock clock;
  vexa::ToneGenerator tones(*speaker, clock);
  vexa::TextScreen screen(display, tones);
  vexa::TerminalKeySource keys(terminal, display);
  vexa::Keyboard keyboard(keys, screen);
  screen.set_break_check(&keyboard);
  vexa::RandomSource random;
  vexa::PosixFileOperations file_system;
  vexa::FileChannel files(file_system, vexa::process_file_trust());
  vexa::PosixLauncher launcher;
  vexa::CommandRunner commands(tones, screen, terminal, launcher, environ);
  vexa::ErrorTrap trap(screen, tones);
  vexa::SleepingWaiter waiter;
  vexa::ShellServices services{screen, keyboard, tones, random, files, commands, trap, waiter};

  int exit_code = 0;
  try {
    vexa::MenuShell shell(services);
    exit_code = shell.run();
  } catch (...) {
    // run() lets nothing escape; should anything still, the terminal is given back all the same.
    exit_code = 0;
  }
  terminal.finish(vexa::CursorState{screen.cursor_row(), screen.cursor_column(), true});
  return exit_code;
}
