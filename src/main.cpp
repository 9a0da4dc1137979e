// Program entry: builds the Linux services (terminal, display, keys, speaker, files, program
// launcher), hands them to the menu shell and gives the terminal back as it found it.
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "console/keyboard.hpp"
#include "console/random_source.hpp"
#include "console/text_screen.hpp"
#include "console/tone_generator.hpp"
#include "console/waiter.hpp"
#include "linux/charsets.hpp"
#include "linux/fd_output.hpp"
#include "linux/linux_terminal.hpp"
#include "linux/locale_charset.hpp"
#include "linux/posix_file_operations.hpp"
#include "linux/posix_launcher.hpp"
#include "linux/sleeping_waiter.hpp"
#include "linux/speakers.hpp"
#include "linux/terminal_key_source.hpp"
#include "linux/terminfo_loader.hpp"
#include "linux/thread_signals.hpp"
#include "shell/child_environment.hpp"
#include "shell/error_explanation.hpp"
#include "shell/menu_shell.hpp"
#include "shell/shell_services.hpp"
#include "system/command_runner.hpp"
#include "system/error_trap.hpp"
#include "system/file_channel.hpp"
#include "terminal/key_decoder.hpp"
#include "terminal/terminal_display.hpp"

extern char** environ;

namespace {

constexpr std::string_view usage_line = "Usage: vexamenu [-h|--help] [-V|--version]\n";

constexpr std::string_view usage_text =
    "Usage: vexamenu [-h|--help] [-V|--version]\n"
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
    "Options:\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n";

// Writes all of `text` to standard output and makes sure it got there; false (with a message on
// standard error) when it did not, as on a full disk or a closed pipe.
bool print_or_complain(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (written && std::fflush(stdout) == 0) return true;
  const int error = errno;
  std::fprintf(stderr, "vexamenu: cannot write to standard output: %s\n", std::strerror(error));
  return false;
}

// A usage error: the message, the usage line and the hint, on standard error.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "vexamenu: %s\n%.*sTry 'vexamenu --help' for more information.\n",
               message.c_str(), static_cast<int>(usage_line.size()), usage_line.data());
  return 2;
}

// The command line, looked at before anything touches the terminal: the exit status when the
// program is to end at once. The program takes no operands; any argument but the two options
// (short ones may be grouped, as in -hV; "--" ends the options) is a usage error (status 2), as
// GNU programs do. Of help and version, the first one given is answered.
std::optional<int> answer_arguments(int argc, char** argv) {
  enum class Answer { none, help, version };
  Answer answer = Answer::none;
  const auto want = [&answer](Answer wanted) {
    if (answer == Answer::none) answer = wanted;
  };
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      return usage_error("extra operand '" + std::string(argument) + "'");
    }
    if (argument == "--") {
      options_ended = true;
    } else if (argument == "--help") {
      want(Answer::help);
    } else if (argument == "--version") {
      want(Answer::version);
    } else if (argument[1] == '-') {
      return usage_error("unrecognized option '" + std::string(argument) + "'");
    } else {
      for (const char letter : argument.substr(1)) {
        if (letter == 'h') {
          want(Answer::help);
        } else if (letter == 'V') {
          want(Answer::version);
        } else {
          return usage_error(std::string("invalid option -- '") + letter + "'");
        }
      }
    }
  }
  if (answer == Answer::help) return print_or_complain(usage_text) ? 0 : 1;
  if (answer == Answer::version)
    return print_or_complain("vexamenu " VEXAMENU_VERSION "\n") ? 0 : 1;
  return std::nullopt;
}

// After an unhandled-error report, once the terminal is back: the shell's prompt starts on a line
// of its own, and one line on standard error says what went wrong and how to fix it.
void explain_after_report(const vexa::ErrorTrap& trap) {
  const auto& error = trap.unhandled_error();
  if (!error) return;
  [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, "\r\n", 2);
  const std::string line = "vexamenu: Error " +
                           std::to_string(vexa::to_int(error->reported.number)) + ": " +
                           vexa::explain_unhandled_error(*error) + "\n";
  std::fputs(line.c_str(), stderr);
}

vexa::TerminalDisplayOptions display_options(const vexa::TerminfoResult& terminfo) {
  // Given its table at once, so that no xterm table is built only to be replaced.
  vexa::TerminalDisplayOptions options{.capabilities = terminfo.capabilities};
  std::setlocale(LC_ALL, "");
  options.charset = vexa::terminal_charset(nl_langinfo(CODESET));
  // Numbers and messages of the library stay in the C locale's form.
  std::setlocale(LC_NUMERIC, "C");
  options.depth = vexa::choose_colour_depth(options.capabilities.colours, std::getenv("COLORTERM"),
                                            std::getenv("NO_COLOR"));
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = answer_arguments(argc, argv)) return *status;
  // Checked before the terminal is touched; the device itself is opened only after the first
  // frame, on the tone player's thread.
  const char* sound_value = std::getenv("VEXAMENU_SOUND");
  const std::string sound_text = sound_value != nullptr ? sound_value : "";
  const std::optional<vexa::SoundSetting> sound = vexa::parse_sound_setting(sound_text);
  if (!sound) return usage_error("VEXAMENU_SOUND=" + sound_text + " is not understood");
  // Under a file size limit the kernel would kill the program at the settings write; ignored,
  // the write is refused instead and ends in the numbered error a full disk gives.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!vexa::LinuxTerminal::check_standard_streams()) return 1;

  // Capabilities are read before anything is drawn: a terminal that cannot place the cursor is
  // refused, and one the database lacks gets xterm's sequences and a word after the end.
  const vexa::TerminfoResult terminfo = vexa::load_terminfo(std::getenv("TERM"), STDOUT_FILENO);
  if (terminfo.kind == vexa::TerminfoResult::Kind::unaddressable) {
    std::fprintf(
        stderr,
        "vexamenu: terminal type \"%s\" cannot move the cursor; a full-screen terminal is needed\n",
        terminfo.term.c_str());
    return 1;
  }

  vexa::FdOutput output(STDOUT_FILENO);
  const vexa::TerminalDisplayOptions options = display_options(terminfo);
  vexa::TerminalDisplay display(output, options);
  vexa::LinuxTerminal terminal(STDIN_FILENO, STDOUT_FILENO, output, display);
  // The end leaves the cursor shown or hidden as the terminal had it.
  terminal.ask_cursor_at_start(true);
  try {
    terminal.start();
  } catch (const vexa::Failure&) {
    std::fputs("vexamenu: cannot set up the terminal\n", stderr);
    return 1;
  }
  const auto size = terminal.size();
  display.set_size(size.rows, size.columns);

  vexa::DeferredSpeaker speaker([&] { return vexa::open_speaker(*sound, STDIN_FILENO); });
  vexa::SteadyPlayerClock clock;
  vexa::HelperThreadStarter helper_threads;
  vexa::ToneGenerator tones(speaker, clock, helper_threads);
  vexa::TextScreen screen(display, tones);
  vexa::TerminalKeySource keys(terminal, display);
  vexa::Keyboard keyboard(keys, screen);
  screen.set_break_check(&keyboard);
  vexa::RandomSource random;
  vexa::PosixFileOperations file_system;
  vexa::FileChannel files(file_system, vexa::process_file_trust());
  // The child runs as a job of its own on the terminal; its command line in the display's set.
  vexa::PosixLauncher launcher(&terminal);
  const vexa::LocaleCommandCharset command_charset(options.charset.name);
  // The command gets the menu's environment with its mark, by which the scanner knows to wait
  // for a key before the menu redraws over what it said.
  const vexa::ChildEnvironment child_environment(environ);
  vexa::CommandRunner commands(tones, screen, terminal, launcher, child_environment.entries(),
                               &command_charset);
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
  explain_after_report(trap);
  if (terminfo.kind == vexa::TerminfoResult::Kind::unknown) {
    std::fprintf(stderr, "vexamenu: %s%s; xterm's sequences were used\n",
                 terminfo.term.empty() ? "TERM is not set" : "no terminfo entry for TERM=",
                 terminfo.term.c_str());
  }
  // With auto, no sound device at all is nothing to warn about.
  if (speaker.failed_to_open() && sound->kind != vexa::SoundSetting::Kind::automatic &&
      sound->kind != vexa::SoundSetting::Kind::off) {
    std::fprintf(stderr, "vexamenu: VEXAMENU_SOUND=%s could not be opened; the tones were silent\n",
                 sound_text.c_str());
  }
  return exit_code;
}
