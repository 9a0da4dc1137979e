// vexatron: the scanner the menu runs. This file builds the Linux pieces (the terminal, the
// signal handler), has engine_setup.cpp load the engine, and hands them to the core; `run` is
// one check, step by step.
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "linux/fd_output.hpp"
#include "scanner/cache_store.hpp"
#include "scanner/cache_texts.hpp"
#include "scanner/cached_verdicts.hpp"
#include "scanner/clamd/choice.hpp"
#include "scanner/drive_map.hpp"
#include "scanner/engine_setup.hpp"
#include "scanner/escape.hpp"
#include "scanner/history.hpp"
#include "scanner/json_report.hpp"
#include "scanner/locale_text.hpp"
#include "scanner/message_locale.hpp"
#include "scanner/options.hpp"
#include "scanner/path_filter.hpp"
#include "scanner/quarantine.hpp"
#include "scanner/report.hpp"
#include "scanner/report_copies.hpp"
#include "scanner/scan_run.hpp"
#include "scanner/scratch_folder.hpp"
#include "scanner/signal_ending.hpp"
#include "scanner/user_folders.hpp"

namespace {

using namespace vexatron;

// Set on SIGINT, SIGTERM or SIGHUP (by SignalEnding). `stopping` also ends the check when no
// daemon is left; `interrupted` means a signal alone.
std::atomic<bool> interrupted{false};
std::atomic<bool> stopping{false};

// Set on SIGWINCH: the progress line reads the window's width again before it is drawn next.
std::atomic<bool> window_resized{false};

extern "C" void on_resize(int) {
  window_resized.store(true);
}

constexpr int status_clean = 0;
constexpr int status_found = 1;
constexpr int status_error = 2;
constexpr int status_incomplete = 3;

// The locale's character set for everything written for people (set once in main, before any
// thread): the screen, standard error and the terminal.
const LocaleText* people_text = nullptr;

// Text for people on `fd` (the screen, standard output or error, the terminal): written in UTF-8,
// it goes out in the locale's set, whole, however long the reader takes.
class PeopleOutput final : public Output {
 public:
  explicit PeopleOutput(int fd) : out_(fd, vexa::FdOutput::Waits::unbounded) {}
  void write(std::string_view utf8) override {
    out_.write(people_text != nullptr ? people_text->to_locale(utf8) : std::string(utf8));
  }

 private:
  vexa::FdOutput out_;
};

// The command line as one line for the /p copy's header, each argument that holds a blank or
// a quote in single quotes.
std::string command_line_text(const std::vector<std::string>& arguments) {
  std::string text = "vexatron";
  for (const auto& a : arguments) {
    text += ' ';
    if (!a.empty() && a.find_first_of(" \t'\"") == std::string::npos) {
      text += a;
      continue;
    }
    text += '\'';
    for (char c : a) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

std::string local_date_time(std::time_t when) {
  tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return {};
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &parts);
  return text;
}

// The character set the user types in: the environment's LC_CTYPE (LC_ALL, LANG), else UTF-8.
// Used by this thread alone, through uselocale, so that the rest of the program keeps the C
// locale.
class TypedCharacters {
 public:
  TypedCharacters() {
    locale_ = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (locale_ == static_cast<locale_t>(nullptr))
      locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  }
  ~TypedCharacters() {
    if (locale_ != static_cast<locale_t>(nullptr)) ::freelocale(locale_);
  }
  TypedCharacters(const TypedCharacters&) = delete;
  TypedCharacters& operator=(const TypedCharacters&) = delete;

  // Feeds one byte; a whole character when it completes one, U+FFFD for a byte that cannot
  // begin or go on with one.
  std::optional<char32_t> feed(char byte) {
    const locale_t previous =
        locale_ != static_cast<locale_t>(nullptr) ? ::uselocale(locale_) : nullptr;
    wchar_t wide = 0;
    const std::size_t n = std::mbrtowc(&wide, &byte, 1, &state_);
    if (previous != nullptr) ::uselocale(previous);
    if (n == static_cast<std::size_t>(-2)) return std::nullopt;
    if (n == static_cast<std::size_t>(-1)) {
      state_ = {};
      return U'\uFFFD';
    }
    return static_cast<char32_t>(wide);
  }
  void reset() { state_ = {}; }

 private:
  locale_t locale_ = static_cast<locale_t>(nullptr);
  std::mbstate_t state_{};
};

// Reads one byte from `fd`; nullopt at the end of input or on an error. It waits on `fd` and the
// signals' pipe together, since a signal may be taken by any thread, not this one: after a signal
// it never returns, and a key that comes then is the ending's (its wait for a key), not an
// answer.
std::optional<char> read_byte(int fd, SignalEnding& ending) {
  for (;;) {
    ending.wait_for_input(fd);
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    return c;
  }
}

// /q: on the controlling terminal, so that it works with output redirected as well, one key
// answers without Enter: y or n, or the Russian д or н; any other key asks again. ISIG stays on,
// so Ctrl+C still stops the check. Without a terminal a line is read from standard input.
class TerminalAsker final : public Asker {
 public:
  // `ending` gives the terminal its modes back when a signal ends the program mid-question.
  TerminalAsker(Output& screen, SignalEnding& ending) : screen_(screen), ending_(ending) {}

  // The modes the terminal had before the question that is open now, if one is: what the wait
  // for a key after Ctrl+C must give back, rather than the question's own.
  std::optional<termios> modes_before_question() {
    std::lock_guard lock(mutex_);
    return modes_before_;
  }

  // After a signal no call returns: the signal's ending reports the check and ends the program,
  // giving the terminal back the modes it had before the question.
  bool confirm(const std::string& question) override {
    ending_.start();  // a signal during the wait for the answer ends the check at once
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    termios saved{};
    if (tty && ::tcgetattr(tty.get(), &saved) == 0) return one_key(tty, saved, question);
    tty.reset();
    return from_lines(question);
  }

 private:
  // The end of input, or an error, answers no.
  bool one_key(UniqueFd& tty_fd, const termios& saved, const std::string& question) {
    const int tty = tty_fd.get();
    {
      // Once a signal has come the ending owns the terminal, and takes this lock to read the
      // modes to give back: a question after that point must not change them.
      std::unique_lock lock(mutex_);
      leave_to_ending(lock, tty_fd);
      modes_before_ = saved;
      ending_.set_terminal_modes(tty, saved);
      termios keys = saved;
      keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      keys.c_lflag |= ISIG;
      keys.c_cc[VMIN] = 1;
      keys.c_cc[VTIME] = 0;
      ::tcsetattr(tty, TCSANOW, &keys);
      ::tcflush(tty, TCIFLUSH);  // a key typed during the scan does not answer
    }
    PeopleOutput out(tty);
    out.write(question);
    TypedCharacters characters;
    std::string typed;  // the bytes of the character under way, echoed once it answers
    std::optional<bool> answer;
    while (!answer) {
      const std::optional<char> byte = read_byte(tty, ending_);
      if (!byte) break;
      typed += *byte;
      const std::optional<char32_t> key = characters.feed(*byte);
      if (!key) continue;
      answer = answer_for_key(*key);
      if (!answer) {
        // Whatever else the key sent (the rest of an arrow key's sequence) goes too.
        ::tcflush(tty, TCIFLUSH);
        characters.reset();
        typed.clear();
        out.write("\n" + question);
      }
    }
    // The key as typed, in the locale's set: as UTF-8 for the output, which converts back.
    if (answer)
      out.write((people_text != nullptr ? people_text->from_locale(typed) : typed) + "\n");
    std::unique_lock lock(mutex_);
    leave_to_ending(lock, tty_fd);
    ::tcsetattr(tty, TCSANOW, &saved);
    ending_.set_terminal_modes(-1, std::nullopt);
    modes_before_.reset();
    return answer.value_or(false);
  }

  // After a signal the terminal is the ending's: no flush or change of modes may touch it, and
  // this does not return. The ending gives the terminal its modes back through `tty`, which
  // therefore stays open until the process ends.
  void leave_to_ending(std::unique_lock<std::mutex>& lock, UniqueFd& tty) {
    if (!interrupted.load()) return;
    lock.unlock();
    [[maybe_unused]] const int kept = tty.release();
    ending_.start();
  }

  // The first character of a line, blanks left out, answers; another line is asked for while
  // it answers neither; the end of input is no.
  bool from_lines(const std::string& question) {
    TypedCharacters characters;
    while (true) {
      screen_.write(question);
      std::optional<bool> answer;
      bool first = true;
      std::optional<char> byte;
      while ((byte = read_byte(STDIN_FILENO, ending_)) && *byte != '\n') {
        if (!first || *byte == ' ' || *byte == '\t') continue;
        if (const std::optional<char32_t> key = characters.feed(*byte)) {
          answer = answer_for_key(*key);
          first = false;
        }
      }
      screen_.write("\n");
      if (answer) return *answer;
      if (!byte) return false;
      characters.reset();
    }
  }

  Output& screen_;
  SignalEnding& ending_;
  std::mutex mutex_;
  std::optional<termios> modes_before_;  // while a question is open
};

// The mark the menu puts into the environment of the command it runs; the menu sets the same.
constexpr const char* menu_mark_name = "VEXAMENU";
constexpr std::string_view menu_mark_value = "1";

// Whether the check's ending waits for a key. The menu redraws its screen as soon as the scanner
// ends, so a check it started waits where someone can press one (standard input a terminal),
// whatever the ending; run by hand or from a script nothing waits, so that a loop never stalls,
// unless --wait asks for it.
bool waits_for_key(WaitForKey choice) {
  switch (choice) {
    case WaitForKey::always:
      return true;
    case WaitForKey::never:
      return false;
    case WaitForKey::when_menu:
      break;
  }
  const char* mark = std::getenv(menu_mark_name);
  return mark != nullptr && mark == menu_mark_value && ::isatty(STDIN_FILENO) == 1;
}

// The menu redraws its screen as soon as the scanner ends, so the result waits for a key.
// `out`: where the report for people goes (standard error under --json -).
// `give_back`: the modes to restore instead of those the terminal has now (a question's).
void wait_for_key(const Texts& texts, SignalEnding& ending, int out = STDOUT_FILENO,
                  std::optional<termios> give_back = std::nullopt) {
  ending.start();  // Ctrl+C ends the wait
  termios saved{};
  const bool have_modes = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (give_back) saved = *give_back;
  if (have_modes) {
    ending.set_terminal_modes(STDIN_FILENO, saved);  // a signal meanwhile puts them back
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    ::tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed during the scan do not count
  }
  // Only after the flush: a key pressed as soon as the prompt shows must count.
  PeopleOutput(out).write(texts.press_any_key());
  // A signal meanwhile ends the program at once, by that signal, even within the ending's own
  // wait after Ctrl+C.
  ending.wait_for_input(STDIN_FILENO);
  char c = 0;
  [[maybe_unused]] const ssize_t n = ::read(STDIN_FILENO, &c, 1);
  if (have_modes) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    ending.set_terminal_modes(-1, std::nullopt);
  }
  PeopleOutput(out).write("\n");
}

unsigned cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t terminal_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Written for people, in the locale's set like the rest.
void print_help() {
  const char* const text =
      "Usage: vexatron [OPTIONS] PATH...\n"
      "       vexatron [OPTIONS] DRIVE:[SWITCHES]\n"
      "       vexatron [OPTIONS] PATH:[SWITCHES]\n"
      "       vexatron --list-drives\n"
      "       vexatron --quarantine-list | --quarantine-restore ID [--to PATH]\n"
      "       vexatron --quarantine-delete ID|all [--yes]\n"
      "       vexatron --history | --history-show ID\n"
      "Checks drives, folders or files for viruses with ClamAV's engine (libclamav).\n"
      "\n"
      "When no operand holds a colon, every operand is a path to check: all in one run, with\n"
      "one summary, each checked to be there before anything is scanned; \"-\" is standard\n"
      "input, checked as one file named stdin. After \"--\" every argument is a path, colon or\n"
      "not. When an operand holds a colon, the DOS form below.\n"
      "\n"
      "DRIVE is a letter: C: the root file system, D: to Z: the further local disks in mount\n"
      "order, A: and B: the first and second removable media. Lines such as \"C: /home/me\" in\n"
      "$XDG_CONFIG_HOME/vexatron/drives (~/.config/vexatron/drives) override a letter.\n"
      "A DRIVE that holds a '/' is a path to check. Arguments are joined with blanks, so\n"
      "\"vexatron c:/f /g\" and \"vexatron c: /f/g\" are the same. Switches, in any case, and the\n"
      "long options of the same meaning, which go with either form:\n"
      "  /g, --all-files\n"
      "            check every file, not only programs (execute bit, ELF, MZ or #! header,\n"
      "            .com .exe .dll .sys .bat .cmd .scr .ovl .bin)\n"
      "  /s, --thorough\n"
      "            slow, thorough check: heuristic alerts, larger archive and size limits\n"
      "  /pFILE, --report FILE\n"
      "            write the report of infections to FILE as well (appended); a FILE that\n"
      "            begins with '/' runs to the next blank. /p alone or /pLPT1 (--report LPT1):\n"
      "            to the printer through lp. Each run begins with a header line (date and\n"
      "            time, command line, engine and database) and ends with the summary\n"
      "  /f, --quarantine\n"
      "            move infected files into the quarantine\n"
      "            ($XDG_DATA_HOME/vexatron/quarantine); ClamAV cannot repair files\n"
      "  /x, --delete, --remove\n"
      "            delete infected files (wins over /f)\n"
      "  /q, --ask ask before each move or deletion: one key, y or n (or д, н), no Enter;\n"
      "            without a terminal a line from standard input\n"
      "  /l, --english\n"
      "            report in English instead of Russian (always so in an ASCII locale,\n"
      "            such as C or POSIX, where every byte above 0x7E is shown as \\xHH)\n"
      "  /m /e /Znnnnn /Ann  accepted for the menu's sake; they concern the hardware and\n"
      "            display of the original platform and have no effect here\n"
      "Files under /usr /bin /sbin /lib* /boot /etc, other users' files and archives are only\n"
      "reported, unless /q is given and answered yes for that file; so under --move too.\n"
      "A daemon scans with its own signatures and settings, so --database, $VEXATRON_DATABASE\n"
      "and /s always check with libclamav in this process. Over TCP a file larger than the\n"
      "daemon's stream limit is checked in this process (ClamAV's own database), or reported\n"
      "as not checked when there are no signatures here.\n"
      "\n"
      "Options:\n"
      "  -j N, --jobs=N    scan with N threads (default: one per core; through clamd, two per\n"
      "                    core, each with its own connection)\n"
      "  -d DIR, --database DIR\n"
      "                    signature folder, or one signature file (default:\n"
      "                    $VEXATRON_DATABASE, else ClamAV's own); checks with libclamav in\n"
      "                    this process; one only\n"
      "  -l FILE, --log FILE\n"
      "                    the same as --report FILE; the DOS form's /l stays --english\n"
      "  --move DIR        move infected files into the folder DIR, by the quarantine's rules: "
      "DIR\n"
      "                    reached without a link, never over a file (NAME.1, NAME.2, ...), "
      "across\n"
      "                    file systems copied and synced first; each made mode 0600. DIR is\n"
      "                    never walked. Not with /f, /x, --quarantine, --delete or --remove\n"
      "  -i, --infected    show only findings, files not checked and the summary\n"
      "  --quiet           show nothing but errors (wins over -i)\n"
      "  --no-summary      no summary at the end\n"
      "  --bell            ring the terminal's bell with each finding, under --quiet as well;\n"
      "                    these four change the screen only: the /p copy and --json stay whole\n"
      "  -r, --recursive, --stdout\n"
      "                    accepted for ClamAV's sake: folders are always walked, and the report\n"
      "                    goes to standard output\n"
      "  --exclude REGEX, --exclude-dir REGEX\n"
      "                    leave out the files, or the folders (the root too), whose whole path\n"
      "                    matches the POSIX extended regular expression; each may be repeated\n"
      "  --include REGEX, --include-dir REGEX\n"
      "                    take only the files, or folders, whose path matches one of them; the\n"
      "                    files among those the program filter takes (all of them with /g)\n"
      "  --max-filesize SIZE, --max-scansize SIZE, --max-files N, --max-recursion N\n"
      "                    the engine's limits, over those of /s (SIZE in bytes, or with K, M\n"
      "                    or G; --max-filesize to 2047M, --max-scansize to 4095M, --max-files to\n"
      "                    4294967295, --max-recursion to 255): a file past one is not checked.\n"
      "                    Part of the verdict cache's check; not with --clamd\n"
      "  --clamd SOCKET|HOST:PORT[,...]\n"
      "                    check through these running ClamAV daemons (default:\n"
      "                    $VEXATRON_CLAMD, else the local clamd's socket when it is there:\n"
      "                    LocalSocket of /etc/clamav/clamd.conf, /run/clamav/clamd.ctl);\n"
      "                    a list shares the files between the daemons\n"
      "  --clamd-config FILE\n"
      "                    the daemon's clamd.conf (default: /etc/clamav/clamd.conf when its\n"
      "                    LocalSocket is the socket in use); once for each daemon of a list.\n"
      "                    Unless it has AlertExceedsMax and AlertEncrypted on and clamd\n"
      "                    started after it last changed, a check that found nothing ends\n"
      "                    with status 3, since the daemon says OK of files it cut short\n"
      "  --no-clamd        check with libclamav in this process, never through clamd\n"
      "  --clamd-timeout S wait at most S seconds for any answer of a daemon (default: 300\n"
      "                    for the first, while it loads its signatures; 180 for a file)\n"
      "  --wait            wait for a key at the end, whatever the ending (by default only a\n"
      "                    check the menu started waits, with standard input a terminal)\n"
      "  --no-wait         do not wait for a key at the end; the last of the two wins\n"
      "  --json FILE       append the report as JSON, one object a line (found, not_checked,\n"
      "                    a last summary), to FILE; with \"-\" to standard output, and the\n"
      "                    report for people to standard error. UTF-8 whatever the locale; a\n"
      "                    path is read in the locale's set, and one with a byte that is no\n"
      "                    character of it has U+FFFD for each in \"path\" and its exact bytes\n"
      "                    in \"path_base64\" (see man vexatron)\n"
      "  --list-drives     print the drive letters, one a line: letter, folder, file system\n"
      "                    and source (mount table or drives file), tab-separated; check nothing\n"
      "  --quarantine-list print the quarantine's entries, one a line: ID, date quarantined,\n"
      "                    original path and signature, tab-separated\n"
      "  --quarantine-restore ID [--to PATH]\n"
      "                    put an entry's file back at its original path, or at PATH: only if\n"
      "                    its SHA-256 matches the record, never over an existing file, never\n"
      "                    through a link, without setuid, setgid or sticky bits; its owner\n"
      "                    comes back only for root, another user's file needs root\n"
      "  --quarantine-delete ID|all [--yes]\n"
      "                    remove an entry for good, or every entry after asking (--yes:\n"
      "                    without asking)\n"
      "  --no-cache        scan every file: neither use nor fill the verdict cache\n"
      "                    ($XDG_CACHE_HOME/vexatron, ~/.cache/vexatron), which otherwise keeps\n"
      "                    the verdicts of files unchanged since a check with the same signatures\n"
      "                    and /s (on ext2/3/4, xfs, btrfs and f2fs; never through clamd)\n"
      "  --cache-clear     empty the verdict cache; check nothing\n"
      "  --history         list the past checks, one a line: ID, start (ISO 8601), targets,\n"
      "                    exit status, files checked, found and not checked, tab-separated\n"
      "  --history-show ID print the report of a past check\n"
      "  --no-history      keep no record of this check; by default every check leaves its\n"
      "                    report, for people and as JSON, in $XDG_STATE_HOME/vexatron/history\n"
      "                    (~/.local/state/vexatron/history), which keeps the last 100 checks\n"
      "                    or 100 MB, whichever is less\n"
      "  --help, --version\n"
      "\n"
      "A file counts as checked only when the engine examined it to its end. A file it could\n"
      "not examine (unreadable, over a size limit, too many files in an archive, nested too\n"
      "deep, encrypted, refused by the daemon, interrupted) is named and counted as not\n"
      "checked. Links, FIFOs, sockets, devices, other file systems, /proc /sys /dev /run, what\n"
      "--exclude and --include leave out and, without /g, files that are not programs are left\n"
      "out by design and are neither.\n"
      "The engine line names the database: the version and build date of its newest file and\n"
      "each file's signatures; signatures more than 7 days old get a warning to run freshclam.\n"
      "\n"
      "Exit status: 0 nothing found, 1 something found, 2 an error stopped the check,\n"
      "3 nothing found but not every file examined. In full:\n"
      "  0  every file the walk chose was examined, and nothing was found\n"
      "  1  something was found\n"
      "  2  the check could not run or stopped: a usage error, no signatures, no daemon\n"
      "     left, a /p copy or --json file that could not be written (unless\n"
      "     something was found)\n"
      "  3  the check ran to its end and found nothing, but some chosen files could not be\n"
      "     examined (a user who is not root sees this on C:, for the files only root reads)\n"
      "after Ctrl+C the scanner ends by SIGINT.\n"
      "\n"
      "Examples:\n"
      "  vexatron --all-files ~/Downloads\n"
      "            check a folder and everything below it, every file and not only programs\n"
      "  30 2 * * * vexatron --report \"$HOME/vexatron.log\" \"$HOME:/f\"\n"
      "            a line for crontab -e: check your home from cron each night at 2:30, move\n"
      "            what is found into the quarantine and append the report to a log\n"
      "  vexatron --quarantine-list\n"
      "  vexatron --quarantine-restore ID --to ~/restored.exe\n"
      "            list what is in the quarantine, then put one entry's file back (ID from the\n"
      "            list) under another name\n"
      "  vexatron --history\n"
      "  vexatron --history-show ID\n"
      "            list the past checks, then read one check's report (ID from the list)\n";
  PeopleOutput(STDOUT_FILENO).write(text);
}

// --list-drives: one line per letter, its fields parted by tabs: the letter, the folder, the
// file system and where the letter comes from. Nothing is scanned.
int list_drives() {
  auto loaded = load_drive_map();
  if (auto* error = std::get_if<std::string>(&loaded)) {
    PeopleOutput(STDERR_FILENO).write("vexatron: " + *error + "\n");
    return status_error;
  }
  const DriveMap& map = std::get<DriveMap>(loaded);
  std::string text;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const auto& drive = map.drive(letter);
    if (!drive) continue;
    text += std::string(1, letter) + ":\t" + escape_path(drive->root) + "\t" +
            (drive->file_system.empty() ? "-" : escape_path(drive->file_system)) + "\t" +
            (drive->from_drive_file ? "drives file" : "mount table") + "\n";
  }
  PeopleOutput(STDOUT_FILENO).write(text);
  return status_clean;
}

// Root with another user's HOME or XDG folder keeps its files under its own home: said once,
// before the command that would use them.
void say_passed_over(const std::vector<UserFolderKind>& kinds) {
  if (const std::string notice = passed_over_notice(kinds); !notice.empty())
    PeopleOutput(STDERR_FILENO).write(notice + "\n");
}

// --quarantine-list, --quarantine-restore, --quarantine-delete: work on the user's quarantine
// and check nothing. Exit status 2 when the entry cannot be restored or deleted.
int quarantine_command(const QuarantineCommand& command, SignalEnding& ending) {
  using Action = QuarantineCommand::Action;
  PeopleOutput out(STDOUT_FILENO);
  PeopleOutput errors(STDERR_FILENO);
  const std::string folder = quarantine_folder();
  const bool all = command.action == Action::erase && command.id == "all";
  if (folder.empty() || (::access(folder.c_str(), F_OK) != 0 && errno == ENOENT)) {
    if (command.action == Action::list || all) return status_clean;  // nothing quarantined yet
    errors.write("vexatron: no entry " + escape_path(command.id) + " in the quarantine\n");
    return status_error;
  }
  auto opened = Quarantine::open(folder, false);
  if (auto* error = std::get_if<std::string>(&opened)) {
    errors.write("vexatron: " + *error + "\n");
    return status_error;
  }
  Quarantine& quarantine = std::get<Quarantine>(opened);
  auto tell = [&](const Outcome& outcome) {
    (outcome.done ? out : errors).write((outcome.done ? "" : "vexatron: ") + outcome.text + "\n");
    return outcome.done;
  };
  if (command.action == Action::list) {
    for (const QuarantineEntry& entry : quarantine.entries()) {
      if (entry.record) {
        out.write(list_line(entry) + "\n");
      } else {
        errors.write("vexatron: entry " + escape_path(entry.id) + ": " + entry.problem + "\n");
      }
    }
    return status_clean;
  }
  if (command.action == Action::restore)
    return tell(quarantine.restore(command.id, command.to, ::geteuid())) ? status_clean
                                                                         : status_error;
  if (!all) return tell(quarantine.remove(command.id)) ? status_clean : status_error;
  const std::vector<QuarantineEntry> entries = quarantine.entries();
  if (entries.empty()) return status_clean;
  PeopleOutput asked_on(STDOUT_FILENO);
  TerminalAsker asker(asked_on, ending);
  // Only the user at a terminal answers this: a "y" waiting in a pipe is nobody's answer.
  const bool terminal = [] {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    termios modes{};
    return tty && ::tcgetattr(tty.get(), &modes) == 0;
  }();
  if (!command.yes &&
      (!terminal || !asker.confirm("Delete all " + std::to_string(entries.size()) +
                                   " entries of the quarantine for good? (y/n) "))) {
    errors.write("vexatron: nothing deleted (without a terminal, --yes deletes without asking)\n");
    return status_error;
  }
  bool every = true;
  for (const QuarantineEntry& entry : entries) every = tell(quarantine.remove(entry.id)) && every;
  return every ? status_clean : status_error;
}

// --cache-clear: the cache emptied, nothing checked.
int clear_cache(const Options& options) {
  const CacheTexts texts(options.language);
  const std::string folder = cache_folder();
  if (folder.empty()) return status_clean;
  auto opened = CacheStore::open(folder, ::geteuid());
  std::optional<CacheRefusal> refused;
  if (auto* store = std::get_if<CacheStore>(&opened)) {
    refused = store->clear();
  } else {
    refused = std::get<CacheRefusal>(opened);
  }
  if (refused) {
    PeopleOutput(STDERR_FILENO).write("vexatron: " + texts.not_used(*refused) + "\n");
    return status_error;
  }
  PeopleOutput(STDOUT_FILENO).write(texts.cleared(folder) + "\n");
  return status_clean;
}

// --history, --history-show: read the history of checks, check nothing. Exit status 2 when the
// history or the check asked for cannot be read.
int history_command(const HistoryCommand& command) {
  PeopleOutput out(STDOUT_FILENO);
  PeopleOutput errors(STDERR_FILENO);
  const std::string folder = history_folder();
  if (command.action == HistoryCommand::Action::show) {
    if (const auto why = show_history(folder, ::geteuid(), command.id, out)) {
      errors.write("vexatron: " + *why + "\n");
      return status_error;
    }
    return status_clean;
  }
  if (folder.empty()) return status_clean;
  auto listed = list_history(folder, ::geteuid());
  if (auto* why = std::get_if<std::string>(&listed)) {
    errors.write("vexatron: " + *why + "\n");
    return status_error;
  }
  const HistoryListing& listing = std::get<HistoryListing>(listed);
  std::string text;
  for (const std::string& line : listing.lines) text += line + "\n";
  out.write(text);
  for (const std::string& problem : listing.problems)
    errors.write("vexatron: check " + problem + "\n");
  return status_clean;
}

// This check's record in the history: none under --no-history, nor where there is no folder for
// it (neither XDG_STATE_HOME nor HOME). One that cannot be begun is said once, and the check
// goes on without it.
std::unique_ptr<HistoryRecord> begin_history(const Options& options, Output& screen) {
  if (!options.keep_history) return nullptr;
  const std::string folder = history_folder();
  if (folder.empty()) return nullptr;
  auto begun = HistoryRecord::begin(folder, ::geteuid(), std::time(nullptr));
  if (auto* why = std::get_if<std::string>(&begun)) {
    screen.write(HistoryTexts(options.language).not_kept(*why) + "\n");
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<HistoryRecord>>(begun));
}

// The end of a check that reached its summary: its record kept and named on the summary's last
// line, or the one warning why not, which changes no exit status; then, on a terminal, the
// recap of what it found. `status`: its exit status, 128 + the number of a signal that ended it.
void end_history(HistoryRecord* history, const std::vector<ScanRun::Root>& targets,
                 const Totals& totals, int status, Language language, ConsoleReport& report,
                 Output& screen) {
  std::string id;
  if (history != nullptr) {
    CheckEnd end;
    for (const ScanRun::Root& target : targets) end.targets.push_back(target.path);
    end.status = status;
    end.files = totals.files;
    end.found = totals.infected;
    end.not_checked = totals.unexamined();
    const HistoryTexts words(language);
    if (const auto why = history->keep(end)) {
      screen.write(words.not_kept(*why) + "\n");
    } else {
      if (report.summary_shown()) screen.write(words.kept(history->text_path()) + "\n");
      id = history->id();
    }
  }
  report.recap(id, people_text == nullptr);
}

// What the user reads when the targets cannot all be found, one message a line.
std::vector<std::string> target_failure_messages(const TargetFailure& failure, const Texts& texts) {
  switch (failure.kind) {
    case TargetFailure::Kind::drive_file:
      return {failure.drive_file_error};
    case TargetFailure::Kind::not_ready:
      return {texts.not_ready(failure.letter)};
    case TargetFailure::Kind::missing:
      break;
  }
  std::vector<std::string> messages;
  for (const TargetFailure::Missing& m : failure.missing) {
    std::string message = m.error_number != 0 ? texts.cannot_check(m.path, m.error_number)
                                              : texts.cannot_check(m.path, m.why());
    if (const std::string hint = switch_hint(m.path); !hint.empty())
      message += "; " + escape_path(hint);
    messages.push_back(std::move(message));
  }
  return messages;
}

// `filter`: the user's regular expressions, which outlive the check.
std::vector<ScanRun::Root> walk_roots(const std::vector<Target>& targets,
                                      const PathFilter& filter) {
  std::vector<ScanRun::Root> roots;
  for (const Target& t : targets) {
    WalkRules rules;
    rules.one_file_system = t.one_file_system;
    rules.filter = &filter;
    roots.push_back({t.path, rules, t.standard_input});
  }
  return roots;
}

// A finding moved into a folder that the walk has yet to reach would be found there again: the
// walk never enters the folder of --move, which is no path to check either.
std::optional<std::string> keep_out_of_walk(const std::string& folder,
                                            std::vector<ScanRun::Root>& roots) {
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return std::nullopt;
  for (ScanRun::Root& root : roots) {
    if (root.path == resolved)
      return "--move " + escape_path(folder) +
             ": findings cannot be moved into a folder that is checked itself";
    root.rules.excluded.push_back(resolved);
  }
  return std::nullopt;
}

// The quarantine that /f moves infected files into, opened before the check; none without /f.
std::variant<std::optional<Quarantine>, std::string> quarantine_for(const Options& options) {
  if (options.treatment != Treatment::quarantine) return std::optional<Quarantine>();
  const std::string folder = quarantine_folder();
  if (folder.empty())
    return std::string(
        "no folder for the quarantine: neither XDG_DATA_HOME nor HOME names one "
        "that can be used");
  auto opened = Quarantine::open(folder);
  if (auto* error = std::get_if<std::string>(&opened)) return std::move(*error);
  return std::optional<Quarantine>(std::move(std::get<Quarantine>(opened)));
}

// What the check is about to run with, said before it starts: the engine line and a warning
// about old signatures, the /p copy's header, the switches that do nothing here.
void announce(const LoadedEngine& loaded, ConsoleReport& report, JsonReport* json,
              const Texts& texts, const Options& options, const std::string& command_line) {
  report.line(texts.engine(loaded.line(options.language)), false);
  const std::time_t now = std::time(nullptr);
  const std::string stale = loaded.database_info
                                ? texts.stale_signatures(*loaded.database_info, now)
                                : texts.stale_daemon_signatures(loaded.daemon_built, now);
  if (!stale.empty()) report.line(stale, false);
  if (json && loaded.database_info) json->set_database(*loaded.database_info);
  report.copy_only(
      texts.copy_header(local_date_time(now), command_line, loaded.line(options.language)));
  if (!options.ignored.empty()) {
    std::string list;
    for (const auto& s : options.ignored) list += (list.empty() ? "" : " ") + s;
    report.line(texts.ignored_switches(list), false);
  }
}

// How the check runs: the user's choices, the workers and the queue that feeds them, and the
// verdict cache (null: none). `daemons`: how many the check goes through, 0 for libclamav here.
RunSettings run_settings(const Options& options, std::size_t daemons, CachedVerdicts* cache) {
  RunSettings settings;
  static_cast<CheckChoices&>(settings) = options;
  settings.jobs = options.jobs != 0 ? options.jobs : cores();
  // Each worker holds one connection and waits for the daemon's answer about most of the time,
  // so two per core keep the daemon's threads busy across each round trip (make bench shows
  // it); a list of daemons gets at least two per daemon.
  if (daemons != 0 && options.jobs == 0)
    settings.jobs = 2 * std::max<unsigned>(cores(), static_cast<unsigned>(daemons));
  settings.queue_capacity = 4 * settings.jobs + 16;
  settings.user = ::geteuid();
  settings.cache = cache;
  settings.standard_input = STDIN_FILENO;
  return settings;
}

// The end of a check that ran to it: the summary, a note when it did not examine every file it
// chose, and the engine line as it stands at the end (daemons taken out, files passed on).
// Returns why no daemon was left, when none was.
std::optional<std::string> say_summary(const Totals& totals, std::chrono::seconds elapsed,
                                       const LoadedEngine& loaded, ConsoleReport& report,
                                       JsonReport* json, Language language, Output& errors) {
  const Texts texts(language);
  if (json) json->set_engine(loaded.engine->description());
  report.summary(totals, elapsed, 0);
  if (!stopping.load()) {
    if (const std::string note = texts.incomplete(totals, ::geteuid() == 0); !note.empty())
      report.summary_line(note, true, false);
  }
  if (loaded.daemons != nullptr && !loaded.daemons->vouched())
    report.summary_line(ClamdTexts(language).not_vouched(loaded.daemons->not_vouched_because()),
                        true, false);
  report.summary_line(texts.engine(loaded.line(language)), false, true);
  std::optional<std::string> lost =
      loaded.daemons != nullptr ? loaded.daemons->lost() : std::nullopt;
  if (lost) errors.write("vexatron: " + ClamdTexts(language).no_daemon_left(*lost) + "\n");
  return lost;
}

// The exit status of a check that ran to its end: 0, 1 or 3 by its totals, but 3 for 0 when a
// daemon's "OK" was not vouched for; 2 when no daemon was left, or when a copy of the report did
// not reach its end and nothing was found.
int exit_status(const Totals& totals, bool no_daemon_left, bool copy_failed, bool vouched) {
  if (no_daemon_left) return status_error;
  int status = ScanRun::status(totals);
  if (status == status_clean && !vouched) status = status_incomplete;
  if (copy_failed && status != status_found) return status_error;
  return status;
}

// Leaves libclamav's engine to the end of the process rather than freeing it: freeing 1.1 million
// signatures takes a fifth of a second, which a check that is over would spend for nothing (a
// re-check after a small change takes about two seconds in all). Held by a static, so that it
// stays reachable, as what is never freed on purpose should.
void keep_until_exit(std::unique_ptr<ScanEngine> engine) {
#if defined(__SANITIZE_ADDRESS__)
  // libclamav keeps the signatures' parts in memory pools of its own, which the leak checker
  // does not search: it would take what they point to for leaks. Under it the engine is freed.
  engine.reset();
#else
  // Volatile: a static that is only ever written may be optimised away, and the engine with it
  // become unreachable.
  [[maybe_unused]] static ScanEngine* volatile kept = nullptr;
  kept = engine.release();
#endif
}

int run(const Options& options, SignalEnding& ending, const std::vector<std::string>& arguments) {
  const Texts texts(options.language);
  // With --json -, standard output holds the JSON alone and the report for people goes to
  // standard error.
  const bool json_to_stdout = options.json && *options.json == "-";
  const int screen_fd = json_to_stdout ? STDERR_FILENO : STDOUT_FILENO;
  const bool terminal = ::isatty(screen_fd) == 1;
  const bool may_wait = waits_for_key(options.wait_for_key);
  PeopleOutput screen(screen_fd);
  PeopleOutput errors(STDERR_FILENO);
  const auto fail_with = [&](const std::vector<std::string>& messages) {
    for (const std::string& message : messages) errors.write("vexatron: " + message + "\n");
    if (may_wait) wait_for_key(texts, ending, screen_fd);
    return status_error;
  };
  const auto fail = [&](const std::string& message) { return fail_with({message}); };

  // What to check: every target is found before anything is scanned. A drive that is not ready
  // waits for its key too, each disk of the menu's all-disks action in turn, as a DOS "not
  // ready" did.
  auto resolved = resolve_targets(options);
  if (auto* failure = std::get_if<TargetFailure>(&resolved))
    return fail_with(target_failure_messages(*failure, texts));
  // The command line's expressions were read once already: this only compiles them again.
  auto made_filter = PathFilter::make(options.patterns);
  if (auto* error = std::get_if<std::string>(&made_filter)) return fail(escape_path(*error));
  const PathFilter& filter = std::get<PathFilter>(made_filter);
  std::vector<ScanRun::Root> targets = walk_roots(std::get<std::vector<Target>>(resolved), filter);

  const std::unique_ptr<HistoryRecord> history = begin_history(options, screen);

  // Where the report copy goes; checked before anything is scanned.
  auto opened_copies = ReportCopies::open(options, texts, history.get());
  if (auto* error = std::get_if<std::string>(&opened_copies))
    return fail(options.log_hint.empty() ? *error : *error + "; " + escape_path(options.log_hint));
  ReportCopies& copies = *std::get<std::unique_ptr<ReportCopies>>(opened_copies);
  JsonReport* const json = copies.json();

  auto opened_quarantine = quarantine_for(options);
  if (auto* error = std::get_if<std::string>(&opened_quarantine)) return fail(*error);
  std::optional<Quarantine>& quarantine = std::get<std::optional<Quarantine>>(opened_quarantine);
  // The folder of --move, opened before anything is scanned as the quarantine is.
  std::optional<MoveFolder> move_folder;
  if (options.move_to) {
    auto opened = MoveFolder::open(*options.move_to);
    if (auto* error = std::get_if<std::string>(&opened)) return fail(*error);
    move_folder.emplace(std::move(std::get<MoveFolder>(opened)));
    if (auto error = keep_out_of_walk(*options.move_to, targets)) return fail(*error);
  }
  FindingDestination* const destination = quarantine
                                              ? static_cast<FindingDestination*>(&*quarantine)
                                              : (move_folder ? &*move_folder : nullptr);

  // libclamav's scratch files go into a private folder, removed on every way out; folders that
  // scanners killed earlier left behind go first.
  for (const std::string& parent : ScratchFolder::parents(std::getenv("TMPDIR")))
    ScratchFolder::remove_stale(parent, ::geteuid());
  auto made_scratch = ScratchFolder::make(std::getenv("TMPDIR"));
  if (auto* error = std::get_if<std::string>(&made_scratch))
    return fail(texts.no_scratch_folder(*error));
  ScratchFolder& scratch = *std::get<std::unique_ptr<ScratchFolder>>(made_scratch);
  ending.set_scratch(&scratch);
  struct ScratchRelease {
    SignalEnding& ending;
    ~ScratchRelease() { ending.set_scratch(nullptr); }
  } scratch_release{ending};

  ConsoleReport report(screen, copies.copy(), options.language, terminal,
                       terminal_columns(screen_fd));
  if (json) report.set_events(json);
  report.show_on_screen(options.screen);
  if (terminal)
    report.follow_width(&window_resized, [screen_fd] { return terminal_columns(screen_fd); });

  // The check's time, from the end of the load; until then the load's.
  auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            start);
  };
  // A report copy that did not reach its end is said once, and the check does not pass for a
  // complete one: status 2, unless something was found.
  bool copy_failed = false;
  const auto finish_copies = [&] { copy_failed = !copies.finish(errors); };
  const std::string command_line = command_line_text(arguments);
  // A signal while the engine loads or the daemons start: the summary of a check that examined
  // nothing yet, marked interrupted, as the check's own ending says it.
  ending.set_ending([&](int number) {
    report.copy_only(
        texts.copy_header(local_date_time(std::time(nullptr)), command_line, texts.not_loaded()));
    report.summary(Totals{}, elapsed(), number);
    finish_copies();
    if (may_wait && number == SIGINT) wait_for_key(texts, ending, screen_fd);
  });
  auto setup = load_engine(
      EngineSetupInputs{options, texts, report, ending, scratch.path(), interrupted, stopping});
  ending.set_ending(nullptr);
  if (auto* failure = std::get_if<EngineSetupFailure>(&setup))
    return failure->interrupted ? -1 : fail(failure->message);
  LoadedEngine& loaded = *std::get<std::unique_ptr<LoadedEngine>>(setup);
  ScanEngine& engine = *loaded.engine;
  announce(loaded, report, json, texts, options, command_line);
  for (const auto& t : targets) report.line(texts.checking(t.path), true);

  // The user's quarantine and verdict cache are never walked, once both are there: a check of a
  // folder that holds them would take the quarantine's own entries in again.
  const std::vector<FolderId> own = folder_ids({quarantine_folder(), cache_folder()});
  for (ScanRun::Root& root : targets) root.rules.left_out = own;
  RunSettings settings = run_settings(options, loaded.daemon_count, loaded.cache_from_now());
  settings.scratch_folder = scratch.path();
  TerminalAsker asker(screen, ending);
  ScanRun scan(engine, settings, report, asker, destination, stopping);
  scan.before_threads([&ending] { ending.start(); });
  start = std::chrono::steady_clock::now();
  if (json) json->set_engine(engine.description());
  // On a signal: the summary of what was done, with the files in flight named as interrupted;
  // after Ctrl+C the key is still waited for, since the menu redraws its screen at once.
  ending.set_ending([&](int number) {
    // First: a question being put finishes setting the terminal's modes (and no other starts),
    // so the modes the ending gives back are the ones from before it.
    const std::optional<termios> before_question = asker.modes_before_question();
    const Totals cut = scan.interrupt();
    report.summary(cut, elapsed(), number);
    finish_copies();
    end_history(history.get(), targets, cut, 128 + number, options.language, report, screen);
    if (may_wait && number == SIGINT) wait_for_key(texts, ending, screen_fd, before_question);
  });
  struct EndingRelease {
    SignalEnding& ending;
    ~EndingRelease() { ending.set_ending(nullptr); }
  } ending_release{ending};
  const auto failed = scan.check(targets);
  ending.start();  // a signal during a check that stayed on one thread ends the program here
  if (loaded.lazy != nullptr) {
    if (const auto why = loaded.lazy->failure()) {
      ending.set_ending(nullptr);
      return fail(*why);
    }
  }
  const std::optional<ScanRun::Failure> cut_short = scan.failure();
  if (cut_short && cut_short->kind == ScanRun::Failure::Kind::no_workers) {
    ending.set_ending(nullptr);
    return fail(cut_short->message);
  }
  keep_verdicts(loaded, report, CacheTexts(options.language), interrupted.load());
  if (failed) {
    ending.set_ending(nullptr);
    return fail(texts.cannot_check(failed->path, failed->error_number));
  }
  Totals totals;
  std::optional<std::string> lost;
  ending.finish([&] {
    totals = scan.totals();
    lost = say_summary(totals, elapsed(), loaded, report, json, options.language, errors);
  });
  finish_copies();
  // Memory ran out in the check's own work: the summary says what it did before it stopped.
  if (cut_short) errors.write("vexatron: " + cut_short->message + "\n");
  const int status = cut_short
                         ? status_error
                         : exit_status(totals, lost.has_value(), copy_failed,
                                       loaded.daemons == nullptr || loaded.daemons->vouched());
  end_history(history.get(), targets, totals, status, options.language, report, screen);
  if (loaded.daemons == nullptr) keep_until_exit(std::move(loaded.engine));
  if (may_wait) wait_for_key(texts, ending, screen_fd);
  if (interrupted.load()) return -1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Never destroyed: its thread may end the process at any moment up to the last. Held by a
  // static pointer, so that the leak checker sees it kept on purpose even on the ways out that
  // never start that thread.
  static SignalEnding* const kept_ending = new SignalEnding(interrupted, stopping);
  SignalEnding& ending = *kept_ending;
  ::signal(SIGPIPE, SIG_IGN);
  // A report copy that meets the file-size limit must fail with EFBIG and be reported as
  // failed, not end the check without its summary.
  ::signal(SIGXFSZ, SIG_IGN);
  // The walk needs few descriptors whatever the depth, but the workers, libclamav's unpacking
  // and the queued files each hold some: take what the hard limit allows.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  struct sigaction resize {};
  resize.sa_handler = on_resize;
  sigemptyset(&resize.sa_mask);
  resize.sa_flags = SA_RESTART;  // a resize must not end the wait for a key
  ::sigaction(SIGWINCH, &resize, nullptr);

  // Never destroyed, like `ending`: workers may still write when a signal ends the process. Held
  // by a static, so that it stays reachable, as what is never freed on purpose should.
  static const LocaleText* const locale_text = new LocaleText(locale_charset_name());
  const LocaleText& locale = *locale_text;
  if (!locale.is_utf8()) people_text = &locale;
  set_path_decoder(locale.path_decoder());
  set_paths_in_ascii(locale.is_ascii());
  // Never destroyed either, for the same reason; null when the environment names no locale.
  static const MessageLocale* const message_locale = MessageLocale::from_environment().release();
  set_message_locale(message_locale);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = parse_command_line(arguments);
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    PeopleOutput(STDERR_FILENO)
        .write("vexatron: " + escape_path(error->message) +
               "\nTry 'vexatron --help' for more information.\n");
    // In English, as the message is.
    if (waits_for_key(error->wait_for_key)) wait_for_key(Texts(Language::english), ending);
    return status_error;
  }
  Options& options = std::get<Options>(parsed);
  // An ASCII set has no Russian letters: they would all be escaped.
  if (locale.is_ascii()) options.language = Language::english;
  if (options.help) {
    print_help();
    return status_clean;
  }
  if (options.version) {
    std::printf("vexatron %s (libclamav)\n", VEXATRON_VERSION);
    return status_clean;
  }
  // The commands other than a check start the signal ending at once; only a check on libclamav
  // keeps to one thread until its engine is loaded.
  if (options.list_drives || options.cache_clear ||
      options.quarantine.action != QuarantineCommand::Action::none ||
      options.history.action != HistoryCommand::Action::none) {
    ending.start();
    if (options.list_drives) return list_drives();
    if (options.history.action != HistoryCommand::Action::none) {
      say_passed_over({UserFolderKind::state});
      return history_command(options.history);
    }
    if (options.quarantine.action != QuarantineCommand::Action::none) {
      say_passed_over({UserFolderKind::data});
      return quarantine_command(options.quarantine, ending);
    }
    say_passed_over({UserFolderKind::cache});
    return clear_cache(options);
  }
  std::vector<UserFolderKind> kept;  // where this check may keep files of the user's
  if (options.treatment == Treatment::quarantine) kept.push_back(UserFolderKind::data);
  if (options.use_cache) kept.push_back(UserFolderKind::cache);
  if (options.keep_history) kept.push_back(UserFolderKind::state);
  say_passed_over(kept);
  int status = status_error;
  try {
    status = run(options, ending, arguments);
  } catch (const std::bad_alloc&) {
    // Memory ran out outside the check's workers, which end a check themselves: everything the
    // run held is freed on the way here, its scratch folder removed. Said without allocating.
    constexpr std::string_view message = "vexatron: out of memory\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message.data(), message.size());
  }
  // The backup of the signal ending: a signal that came while the check kept to one thread (and
  // was not acted on since), or that cut the check short (status -1), ends the program here by
  // that signal, the way the caller expects of Ctrl+C, so that the menu's all-disks loop stops.
  // After a signal this does not return.
  ending.start();
  return status < 0 ? status_error : status;
}
