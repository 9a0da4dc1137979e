// Every line the scanner writes for people, in Russian or English, and the console report.
#include "scanner/report.hpp"

#include <signal.h>

#include <cstring>
#include <utility>

#include "scanner/escape.hpp"
#include "scanner/message_locale.hpp"

namespace vexatron {

// Turns the results of a check into Russian or English text and sends it to the screen, an
// optional copy and an optional event sink. Texts only builds strings, escaping paths and
// signature names as they enter a line; ConsoleReport decides where each string goes. Its
// reporting methods take one mutex, drop their work once the report is sealed, and write through
// line_locked, which removes the progress line before printing. A summary with a nonzero stop
// signal seals the report, so it has to come after the lines and events that should still appear.
// Findings and unchecked files are also gathered on a terminal for the recap.
const char* unchecked_kind_name(Unchecked why) {
  switch (why) {
    case Unchecked::other:
      return "other";
    case Unchecked::too_large:
      return "too_large";
    case Unchecked::too_many_files:
      return "too_many_files";
    case Unchecked::too_deep:
      return "too_deep";
    case Unchecked::time_exceeded:
      return "time_exceeded";
    case Unchecked::encrypted:
      return "encrypted";
    case Unchecked::interrupted:
      return "interrupted";
    case Unchecked::read_error:
      return "read_error";
    case Unchecked::refused:
      return "refused";
    case Unchecked::cannot_unpack:
      return "cannot_unpack";
    case Unchecked::changed:
      return "changed";
    case Unchecked::replaced:
      return "replaced";
    case Unchecked::out_of_memory:
      return "out_of_memory";
  }
  return "other";
}

// Takes a whole code point, since the Cyrillic letters are two bytes each in UTF-8 and could not
// be matched as a char. The Latin and Cyrillic letters count in either language, whatever language
// the question was asked in. An empty result means the key was neither a yes nor a no, which must
// not be read as a no.
std::optional<bool> answer_for_key(char32_t key) {
  switch (key) {
    case U'y':
    case U'Y':
    case U'д':
    case U'Д':
      return true;
    case U'n':
    case U'N':
    case U'н':
    case U'Н':
      return false;
    default:
      return std::nullopt;
  }
}

std::string format_size(std::uint64_t bytes, Language language) {
  const bool english = language == Language::english;
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu ", static_cast<unsigned long long>(bytes));
    return text + std::string(english ? "B" : "Б");
  }
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f ", static_cast<double>(bytes) / 1024);
    return text + std::string(english ? "KB" : "КБ");
  }
  if (bytes < 1024ull * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f ", static_cast<double>(bytes) / (1024 * 1024));
    return text + std::string(english ? "MB" : "МБ");
  }
  std::snprintf(text, sizeof text, "%.2f ", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return text + std::string(english ? "GB" : "ГБ");
}

// 65 seconds give "1:05" and 3725 give "1:02:05". Hours are not wrapped into days, so 90000
// seconds give "25:00:00".
std::string format_elapsed(std::chrono::seconds elapsed) {
  // A negative span is shown as "0:00"; otherwise the remainders below would carry minus signs
  // into the text.
  const long long s = elapsed.count() < 0 ? 0 : elapsed.count();
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

std::string Texts::finding(std::string_view path, std::string_view signature) const {
  const std::string p = escape_path(path);
  const std::string s = escape_path(signature);
  return english_ ? p + ": infected with " + s : p + ": заражён вирусом " + s;
}

std::string Texts::quarantined(std::string_view entry) const {
  return (english_ ? "  moved to the quarantine as " : "  перемещён в карантин как ") +
         escape_path(entry);
}

std::string Texts::deleted() const {
  return english_ ? "  deleted" : "  удалён";
}

std::string Texts::moved(std::string_view path) const {
  return (english_ ? "  moved to " : "  перемещён в ") + escape_path(path);
}

// Gives the bare reason, without the "left in place" prefix, because it serves two readers: left()
// puts it into the report line, and ConsoleReport::treated sends the English wording to the event
// sink. The detail matters only for `failed`, where it is the whole reason, and for
// `in_users_quarantine`, where it follows the word "user"; both are escaped here.
std::string Texts::left_reason(LeftBecause why, std::string_view detail) const {
  switch (why) {
    case LeftBecause::report_only:
      return {};
    case LeftBecause::system_file:
      return english_ ? "a system file; only /q and a yes move it"
                      : "системный файл; только /q и ответ y";
    case LeftBecause::not_owner:
      return english_ ? "another user's file; only /q and a yes move it"
                      : "файл другого пользователя; только /q и ответ y";
    case LeftBecause::archive:
      return english_ ? "an archive, moved whole only after a yes to /q"
                      : "архив, целиком только после ответа y при /q";
    case LeftBecause::answered_no:
      return english_ ? "you said no" : "вы ответили n";
    case LeftBecause::failed:
      return escape_path(detail);
    case LeftBecause::stopped:
      return english_ ? "the check was stopped" : "проверка была остановлена";
    case LeftBecause::in_quarantine:
      return english_ ? "already in the quarantine" : "уже в карантине";
    case LeftBecause::in_users_quarantine:
      return (english_ ? "in the quarantine of user " : "в карантине пользователя ") +
             escape_path(detail);
    case LeftBecause::standard_input:
      return english_ ? "standard input is no file in a folder"
                      : "стандартный ввод не файл в папке";
  }
  return {};
}

std::string Texts::left(LeftBecause why, std::string_view detail) const {
  // Has to return before the prefix is added: left_reason is empty for this case, and treated()
  // skips the line only when the whole text is empty.
  if (why == LeftBecause::report_only) return {};
  return (english_ ? "  left in place: " : "  оставлен на месте: ") + left_reason(why, detail);
}

std::string Texts::unreadable(std::string_view path, int error_number) const {
  return escape_path(path) + (english_ ? ": cannot be read (" : ": не читается (") +
         error_text(error_number, language()) + ")";
}

// For a reason that comes as plain text, which is escaped here. The overload that takes a Verdict
// adds the result of unchecked_words unchanged, since that has already escaped its variable parts.
std::string Texts::not_checked(std::string_view path, std::string_view reason) const {
  return escape_path(path) + (english_ ? ": not checked (" : ": не проверен (") +
         escape_path(reason) + ")";
}

// A size limit as the user would give it: whole megabytes or kilobytes, else bytes.
std::string Texts::limit_size(std::uint64_t bytes) const {
  constexpr std::uint64_t kibibyte = 1024, mebibyte = 1024 * 1024;
  // The largest unit that divides the limit exactly is used, so nothing is rounded: 26214400 gives
  // "25 MB", 1572864 gives "1536 KB" and 1536 gives "1536 bytes". Zero would pass this first test
  // as "0 MB", which is why unchecked_words deals with a zero limit before it calls here.
  if (bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + (english_ ? " MB" : " МБ");
  if (bytes % kibibyte == 0) return std::to_string(bytes / kibibyte) + (english_ ? " KB" : " КБ");
  return std::to_string(bytes) + (english_ ? " bytes" : " байт");
}

// Builds the text in three steps: a phrase for the kind, then the verdict's own reason after a
// colon, then the hint about /s. A daemon's limit of 26214400 bytes with thorough_raises set and
// no reason gives "too large for the daemon's limit of 25 MB; /s raises the limit".
std::string Texts::unchecked_words(const Verdict& v) const {
  std::string words;
  switch (v.why) {
    case Unchecked::other:
      // This kind has no phrase of its own, so the reason is the whole text. Returning here keeps
      // the code after the switch from adding the same reason a second time.
      return escape_path(v.reason);
    case Unchecked::too_large:
      // A zero limit means that the verdict does not say which size was exceeded, so neither a
      // number nor the limit's owner is named.
      if (v.limit_bytes == 0) {
        words = english_ ? "over a limit" : "больше предела";
      } else {
        const std::string whose = v.daemon_limit
                                      ? (english_ ? "the daemon's limit of " : "предела демона в ")
                                      : (english_ ? "the limit of " : "предела в ");
        words = (english_ ? "too large for " : "больше ") + whose + limit_size(v.limit_bytes);
      }
      break;
    case Unchecked::too_many_files:
      words = english_ ? "too many files in the archive" : "слишком много файлов в архиве";
      break;
    case Unchecked::too_deep:
      words = english_ ? "archives nested too deep" : "архивы вложены слишком глубоко";
      break;
    case Unchecked::time_exceeded:
      words = english_ ? "scan time exceeded" : "превышено время проверки";
      break;
    case Unchecked::encrypted:
      words = english_ ? "encrypted" : "зашифрован";
      break;
    case Unchecked::interrupted:
      words = english_ ? "interrupted" : "проверка прервана";
      break;
    case Unchecked::read_error:
      words = english_ ? "read error" : "ошибка чтения";
      break;
    case Unchecked::refused:
      words = english_ ? "refused by the daemon" : "демон отказался проверять";
      break;
    case Unchecked::cannot_unpack:
      words = english_ ? "the engine cannot unpack it" : "программа проверки не может распаковать";
      break;
    case Unchecked::changed:
      words = english_ ? "changed while being checked" : "изменился во время проверки";
      break;
    case Unchecked::replaced:
      words = english_ ? "changed while being opened" : "изменился при открытии";
      break;
    case Unchecked::out_of_memory:
      words = english_ ? "out of memory" : "не хватило памяти";
      break;
  }
  // The reason is escaped here and the phrases are fixed text, so callers add the result to a line
  // as it is.
  if (!v.reason.empty()) words += ": " + escape_path(v.reason);
  if (v.thorough_raises) words += english_ ? "; /s raises the limit" : "; /s поднимает предел";
  return words;
}

std::string Texts::not_checked(std::string_view path, const Verdict& verdict) const {
  return escape_path(path) + (english_ ? ": not checked (" : ": не проверен (") +
         unchecked_words(verdict) + ")";
}

std::string Texts::unchecked_reason(const Verdict& verdict) const {
  return unchecked_words(verdict);
}

std::string Texts::shrank(std::uint64_t from_bytes, std::uint64_t to_bytes) const {
  const std::string from = std::to_string(from_bytes), to = std::to_string(to_bytes);
  return english_ ? "shrank from " + from + " to " + to + " bytes while it was read"
                  : "уменьшился с " + from + " до " + to + " байт во время чтения";
}

std::string Texts::question(std::string_view path, Treatment treatment) const {
  // Only `move` and `erase` have questions of their own; with any other treatment the user is
  // asked about the quarantine. A new Treatment that does something else needs its own branch, or
  // the user would say yes to the wrong action.
  const bool erase = treatment == Treatment::erase;
  if (treatment == Treatment::move)
    return escape_path(path) + (english_ ? ": move it to the folder of --move? (y/n) "
                                         : ": переместить в папку --move? (y/n) ");
  if (english_)
    return escape_path(path) +
           (erase ? ": delete it? (y/n) " : ": move it to the quarantine? (y/n) ");
  return escape_path(path) + (erase ? ": удалить? (y/n) " : ": переместить в карантин? (y/n) ");
}

// Puts the counters first and gives the path whatever room remains, so a long path is cut before
// the numbers are. The text holds no cursor controls; ConsoleReport::progress adds those.
std::string Texts::progress(const Totals& totals, std::string_view current_path,
                            std::chrono::seconds elapsed, std::size_t columns) const {
  std::string head = std::to_string(totals.files) + (english_ ? " files " : " файлов ") +
                     format_size(totals.bytes, language()) + " " + format_elapsed(elapsed);
  if (totals.infected > 0)
    head += (english_ ? " infected " : " заражено ") + std::to_string(totals.infected);
  head += "  ";
  // Measured in terminal columns, not bytes: a Cyrillic letter takes two bytes but one column, so
  // size() would overstate the Russian text and cut the path too early.
  const std::size_t used = count_columns(head);
  // One column is kept free so that the line never wraps on the terminal.
  if (used + 1 >= columns) return fit_to_columns(head, columns > 0 ? columns - 1 : 0);
  // The test above leaves used + 1 below columns, so this unsigned subtraction cannot wrap and the
  // path gets at least one column. With 80 columns and a head of 30, the path has 49.
  return head + fit_to_columns(escape_path(current_path), columns - 1 - used);
}

namespace {

// The summary's line for each kind of file not checked, in Unchecked's order.
constexpr std::array<const char*, unchecked_kinds> unchecked_english = {
    "for other reasons",
    "over a size limit",
    "too many files in an archive",
    "archives nested too deep",
    "scan time exceeded",
    "encrypted",
    "interrupted",
    "read errors",
    "refused by the daemon",
    "the engine cannot unpack",
    "changed while being checked",
    "changed while being opened",
    "out of memory"};
// Both tables are indexed by the same number as not_checked_by, so a new kind needs its phrase at
// the same place in each. An entry left out at the end would compile as a null pointer, which
// summary() would then try to append as a string.
constexpr std::array<const char*, unchecked_kinds> unchecked_russian = {
    "по другим причинам",
    "больше предела размера",
    "слишком много файлов в архиве",
    "архивы вложены слишком глубоко",
    "превышено время проверки",
    "зашифрованы",
    "прерваны",
    "ошибки чтения",
    "демон отказался проверять",
    "программа проверки не может распаковать",
    "изменились во время проверки",
    "изменились при открытии",
    "не хватило памяти"};

// SIGINT is not listed because summary() words it as Ctrl+C before it would call here. Other
// signals get the general word, which still fits the sentence.
const char* signal_name(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace

// Returns several lines with no newline after the last one, since line_locked adds it. A
// stop_signal of 0 means the check was not interrupted. The main totals are printed even when they
// are zero, while the indented lines and the moved count appear only when there is something to
// count.
std::string Texts::summary(const Totals& t, std::chrono::seconds elapsed, int stop_signal) const {
  std::string out;
  // Takes the table as a parameter so that both languages share the loop. It appends straight to
  // `out`, so the place of the call decides where the breakdown stands: right after the total it
  // splits up.
  const auto by_reason = [&](const std::array<const char*, unchecked_kinds>& names) {
    for (std::size_t i = 0; i < unchecked_kinds; ++i)
      if (t.not_checked_by[i] > 0)
        out += std::string("  ") + names[i] + ": " + std::to_string(t.not_checked_by[i]) + "\n";
  };
  if (english_) {
    if (stop_signal == SIGINT) {
      out += "Check interrupted by Ctrl+C.\n";
    } else if (stop_signal != 0) {
      out += std::string("Check interrupted by ") + signal_name(stop_signal) + ".\n";
    }
    out += "Files checked: " + std::to_string(t.files) + ", data: " + format_size(t.bytes) + "\n";
    if (t.from_cache > 0)
      out += "  unchanged since the last check: " + std::to_string(t.from_cache) + "\n";
    if (t.not_programs > 0)
      out += "  not programs, left out: " + std::to_string(t.not_programs) +
             " (/g checks every file)\n";
    if (t.own_folders > 0)
      out += "  the quarantine, left out: " + std::to_string(t.own_folders) + "\n";
    out += "Infected: " + std::to_string(t.infected) +
           ", quarantined: " + std::to_string(t.quarantined) +
           ", deleted: " + std::to_string(t.deleted) +
           (t.moved > 0 ? ", moved: " + std::to_string(t.moved) : "") + "\n";
    out += "Unreadable: " + std::to_string(t.unreadable) +
           ", not checked: " + std::to_string(t.not_checked) + "\n";
    by_reason(unchecked_english);
    out += "Time: " + format_elapsed(elapsed);
  } else {
    if (stop_signal == SIGINT) {
      out += "Проверка прервана (Ctrl+C).\n";
    } else if (stop_signal != 0) {
      out += std::string("Проверка прервана (") + signal_name(stop_signal) + ").\n";
    }
    out += "Проверено файлов: " + std::to_string(t.files) +
           ", данных: " + format_size(t.bytes, Language::russian) + "\n";
    if (t.from_cache > 0)
      out += "  не изменились с прошлой проверки: " + std::to_string(t.from_cache) + "\n";
    if (t.not_programs > 0)
      out += "  не программы, пропущено: " + std::to_string(t.not_programs) +
             " (/g проверяет все файлы)\n";
    if (t.own_folders > 0) out += "  карантин, пропущено: " + std::to_string(t.own_folders) + "\n";
    out += "Заражено: " + std::to_string(t.infected) +
           ", в карантине: " + std::to_string(t.quarantined) +
           ", удалено: " + std::to_string(t.deleted) +
           (t.moved > 0 ? ", перемещено: " + std::to_string(t.moved) : "") + "\n";
    out += "Не читается: " + std::to_string(t.unreadable) +
           ", не проверено: " + std::to_string(t.not_checked) + "\n";
    by_reason(unchecked_russian);
    out += "Время: " + format_elapsed(elapsed);
  }
  return out;
}

std::string Texts::incomplete(const Totals& t, bool root) const {
  // Speaks up only where a check without findings could be mistaken for a full one. With any
  // infected file, or with nothing left unexamined, the result is empty.
  if (t.infected > 0 || t.unexamined() == 0) return {};
  std::string out = english_
                        ? "Nothing was found, but not every file was examined: see the files "
                          "listed as not checked or unreadable."
                        : "Ничего не найдено, но проверены не все файлы: см. файлы, отмеченные "
                          "как не проверенные или нечитаемые.";
  // The advice is tied to unreadable files, not to all unexamined ones: root may read more files,
  // but that does not help with an encrypted archive or one over a limit.
  if (!root && t.unreadable > 0)
    out += english_ ? "\nRun the check as root to read every file."
                    : "\nЗапустите проверку от root, чтобы прочесть все файлы.";
  return out;
}

std::string Texts::not_ready(char letter) const {
  return english_ ? std::string("drive ") + letter + ": not ready"
                  : std::string("Диск ") + letter + ": не готов";
}

std::string Texts::no_signatures(std::string_view folder) const {
  const std::string f = escape_path(folder);
  return english_ ? "no virus signatures in " + f + ": run freshclam to fetch them"
                  : "в " + f + " нет сигнатур вирусов: запустите freshclam, чтобы их получить";
}

std::string Texts::test_signatures_only(std::string_view folder) const {
  const std::string f = escape_path(folder);
  return english_ ? "ONLY TEST SIGNATURES are loaded (" + f + "): real viruses are not found"
                  : "Загружены ТОЛЬКО ТЕСТОВЫЕ сигнатуры (" + f + "): настоящие вирусы не найдутся";
}

std::string Texts::engine(std::string_view description) const {
  return (english_ ? "Engine: " : "Движок: ") + std::string(description);
}

std::string Texts::not_loaded() const {
  return english_ ? "not loaded" : "не загружен";
}

std::string Texts::checking(std::string_view what) const {
  return (english_ ? "Checking " : "Проверяю ") + escape_path(what);
}

// `what` is escaped here, but `why` goes in as it is, so a caller whose reason contains a file
// name has to escape it first. The overload with an error number passes the system's error text
// this way.
std::string Texts::cannot_check(std::string_view what, std::string_view why) const {
  return escape_path(what) + (english_ ? ": cannot be checked: " : ": проверить нельзя: ") +
         std::string(why);
}

std::string Texts::cannot_check(std::string_view what, int error_number) const {
  return cannot_check(what, error_text(error_number, language()));
}

std::string Texts::press_any_key() const {
  return english_ ? "Press any key" : "Нажмите любую клавишу";
}

std::string Texts::no_scratch_folder(std::string_view why) const {
  return (english_ ? "cannot make a scratch folder: " : "не удаётся создать временную папку: ") +
         escape_path(why);
}

std::string Texts::no_printer() const {
  return english_ ? "/p: there is no printer here (no lp command); give a file name: /pFILE"
                  : "/p: принтера здесь нет (нет команды lp); укажите имя файла: /pФАЙЛ";
}

std::string Texts::ignored_switches(std::string_view list) const {
  return std::string(list) + (english_ ? ": no effect on Linux" : ": на Linux ничего не делают");
}

namespace {

// More than seven days, as is_stale counts them.
bool older_than_a_week(std::time_t built, std::time_t now) {
  // A build time of 0 stands for an unknown date and gives no warning; without that test it would
  // look like a database from 1970. An age of exactly stale_after_s is not yet stale, and a build
  // time in the future gives a negative age, which is not stale either.
  return built != 0 && now - built > stale_after_s;
}

}  // namespace

std::string Texts::stale_signatures(const DatabaseInfo& database, std::time_t now) const {
  // This test has to come first: the result of newest_file is dereferenced below without a check,
  // which relies on a stale database having a newest file.
  if (!is_stale(database, now)) return {};
  const DatabaseFile& newest = *newest_file(database);
  const std::string file = escape_path(newest.name);
  const std::string date = format_build_date(newest.build_time);
  return stale_line(now - newest.build_time,
                    english_ ? "the newest, " + file + ", was built on " + date
                             : "самый новый файл, " + file + ", собран " + date);
}

std::string Texts::stale_daemon_signatures(std::time_t built, std::time_t now) const {
  if (!older_than_a_week(built, now)) return {};
  const std::string date = format_build_date(built);
  return stale_line(now - built, english_ ? "the daemon's database was built on " + date
                                          : "база демона собрана " + date);
}

std::string Texts::stale_line(std::time_t age_s, std::string_view source) const {
  // Whole days, rounded down: an age of 770000 seconds is 8.9 days and is shown as 8.
  const std::string days = std::to_string(age_s / (24 * 60 * 60));
  return english_ ? "WARNING: the signatures are " + days + " days old (" + std::string(source) +
                        "): run freshclam to bring them up to date"
                  : "ВНИМАНИЕ: сигнатурам " + days + " дн. (" + std::string(source) +
                        "): запустите freshclam, чтобы их обновить";
}

std::string Texts::copy_header(std::string_view when, std::string_view command_line,
                               std::string_view engine) const {
  return (english_ ? "=== vexatron report of " : "=== отчёт vexatron от ") + std::string(when) +
         ": " + escape_path(command_line) + (english_ ? "; engine: " : "; движок: ") +
         std::string(engine);
}

std::string Texts::copy_failed(std::string_view what, int error_number) const {
  return escape_path(what) +
         (english_ ? ": the report could not be written to the end ("
                   : ": отчёт не удалось записать до конца (") +
         error_text(error_number, language()) + ")";
}

std::string Texts::report_file_unwritable(std::string_view file, int error_number) const {
  const std::string f = escape_path(file);
  const std::string why = error_text(error_number, language());
  return english_ ? "the report file " + f + " cannot be written: " + why
                  : "файл отчёта " + f + " записать нельзя: " + why;
}

std::string Texts::report_file_not_regular(std::string_view file) const {
  const std::string f = escape_path(file);
  return english_ ? "the report file " + f + " cannot be written: not a regular file"
                  : "файл отчёта " + f + " записать нельзя: не обычный файл";
}

std::string Texts::recap_heading() const {
  return english_ ? "Found or not checked:" : "Найдено или не проверено:";
}

// `more` is the number of lines left out, not the total. An empty history_id drops the command, so
// the line then ends after the count.
std::string Texts::recap_more(std::uint64_t more, std::string_view history_id, bool unicode) const {
  std::string text = unicode ? "…" : "...";
  text += (english_ ? " and " + std::to_string(more) + " more" : " и ещё " + std::to_string(more));
  if (!history_id.empty()) text += ": vexatron --history-show " + escape_path(history_id);
  return text;
}

ConsoleReport::ConsoleReport(Output& screen, Output* copy, Language language, bool terminal,
                             std::size_t columns, Clock clock)
    : screen_(screen),
      copy_(copy),
      texts_(language),
      terminal_(terminal),
      columns_(columns),
      clock_(std::move(clock)) {}

// The caller must hold mutex_. The sequence returns to the start of the line and erases to its
// end. It is written only while a progress line is showing, which happens only on a terminal, so
// redirected output gets no control codes from here.
void ConsoleReport::clear_progress_locked() {
  if (progress_shown_) screen_.write("\r\x1b[K");
  progress_shown_ = false;
}

void ConsoleReport::clear_progress() {
  std::lock_guard lock(mutex_);
  clear_progress_locked();
}

std::string ConsoleReport::question(std::string_view path, Treatment treatment) {
  // The progress line is removed first so that the prompt does not start in the middle of it. The
  // prompt is returned and not printed: writing it is up to the caller.
  clear_progress();
  return texts_.question(path, treatment);
}

// Every line and event passes here or checks the seal itself.
void ConsoleReport::line_locked(std::string_view text, bool to_copy, bool on_screen,
                                std::string_view screen_prefix) {
  // The caller must hold mutex_. After the seal nothing is written to either the screen or the
  // copy.
  if (sealed_) return;
  std::string whole(text);
  whole += '\n';
  if (on_screen) {
    // The progress line ends without a newline, so text written before this step would land on the
    // same row, after it.
    clear_progress_locked();
    screen_.write(std::string(screen_prefix) + whole);
  } else if (!screen_prefix.empty()) {
    // A hidden line can still have a prefix to send, such as the bell. The progress line stays,
    // since the bell does not move the cursor.
    screen_.write(screen_prefix);
  }
  // The copy does not depend on on_screen, so a quiet screen still leaves a full copy, and it
  // never gets the screen's prefix.
  if (to_copy && copy_ != nullptr) copy_->write(whole);
}

void ConsoleReport::note_for_recap_locked(const std::string& line) {
  if (!terminal_) return;
  // Only the first recap_limit lines are stored, which bounds the memory on a check with very many
  // findings, but the counter goes on. recap() takes the difference as the number of lines left
  // out: with 5 more than the limit it says "and 5 more".
  if (recap_.size() < recap_limit) recap_.push_back(line);
  ++recap_lines_;
}

void ConsoleReport::show_on_screen(const ScreenChoices& choices) {
  std::lock_guard lock(mutex_);
  screen_choices_ = choices;
}

void ConsoleReport::line(std::string_view text, bool to_copy) {
  std::lock_guard lock(mutex_);
  line_locked(text, to_copy, shows_everything());
}

bool ConsoleReport::summary_shown() {
  std::lock_guard lock(mutex_);
  return shows_summary();
}

void ConsoleReport::summary_line(std::string_view text, bool to_copy, bool information) {
  std::lock_guard lock(mutex_);
  // A line marked as information needs both choices: it is hidden when the summary is off and also
  // when the screen does not show everything. The copy gets it either way if to_copy is set.
  line_locked(text, to_copy, shows_summary() && (!information || shows_everything()));
}

void ConsoleReport::set_events(EventSink* events) {
  std::lock_guard lock(mutex_);
  events_ = events;
}

// Writes the line but sends no event. The event goes out from treated(), once it is known what
// became of the file, so a finding that is never followed by treated() does not reach the sink.
void ConsoleReport::finding(std::string_view path, std::string_view signature) {
  std::lock_guard lock(mutex_);
  // line_locked tests the seal too, but note_for_recap_locked does not; without this return a
  // finding that came after the seal would still be added to the recap.
  if (sealed_) return;
  const std::string text = texts_.finding(path, signature);
  // The bell is the finding's alone, asked for on purpose: it rings under --quiet as well.
  line_locked(text, true, shows_findings(), screen_choices_.bell ? "\a" : "");
  note_for_recap_locked(text);
}

void ConsoleReport::treated(std::string_view path, std::string_view signature,
                            const Treated& outcome) {
  std::lock_guard lock(mutex_);
  if (sealed_) return;
  std::string text;
  std::string reason;
  switch (outcome.action) {
    case Treated::Action::reported:
      // Nothing is printed, as the finding's own line says enough, but the event below is still
      // sent.
      break;
    case Treated::Action::quarantined:
      text = texts_.quarantined(outcome.detail);
      break;
    case Treated::Action::deleted:
      text = texts_.deleted();
      break;
    case Treated::Action::moved:
      text = texts_.moved(outcome.detail);
      break;
    case Treated::Action::left:
      text = texts_.left(outcome.why, outcome.detail);
      // The event's reason is taken from the English texts whatever the language of the report, so
      // that readers of the events meet one wording.
      reason = english_.left_reason(outcome.why, outcome.detail);
      break;
  }
  if (!text.empty()) line_locked(text, true, shows_findings());
  if (events_ != nullptr) events_->found(path, signature, outcome, reason);
}

void ConsoleReport::unreadable(std::string_view path, int error_number) {
  std::lock_guard lock(mutex_);
  if (sealed_) return;
  const std::string text = texts_.unreadable(path, error_number);
  line_locked(text, true, shows_findings());
  note_for_recap_locked(text);
  // The sink is called while mutex_ is held, which keeps events in the same order as the lines.
  if (events_ != nullptr)
    events_->not_checked(path, "unreadable",
                         std::string("cannot be read: ") + std::strerror(error_number));
}

void ConsoleReport::not_checked(std::string_view path, const Verdict& verdict) {
  std::lock_guard lock(mutex_);
  if (sealed_) return;
  const std::string text = texts_.not_checked(path, verdict);
  line_locked(text, true, shows_findings());
  note_for_recap_locked(text);
  if (events_ != nullptr)
    events_->not_checked(path, unchecked_kind_name(verdict.why),
                         english_.unchecked_reason(verdict));
}

void ConsoleReport::summary(const Totals& totals, std::chrono::seconds elapsed, int stop_signal) {
  std::lock_guard lock(mutex_);
  if (sealed_) return;
  line_locked(texts_.summary(totals, elapsed, stop_signal), true, shows_summary());
  if (events_ != nullptr) events_->summary(totals, stop_signal);
  // Under the same lock as the summary: no line or event can come between it and the seal.
  if (stop_signal != 0) sealed_ = true;
}

void ConsoleReport::copy_only(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (sealed_) return;
  if (copy_ == nullptr) return;
  std::string whole(text);
  whole += '\n';
  copy_->write(whole);
}

void ConsoleReport::progress(const Totals& totals, std::string_view current_path,
                             std::chrono::seconds elapsed) {
  // Tested before the lock is taken, so a report that is not on a terminal does no locking for
  // progress.
  if (!terminal_) return;
  std::lock_guard lock(mutex_);
  if (sealed_ || !shows_everything()) return;
  // exchange clears the flag before the width is read, so a change that arrives during the reading
  // sets it again and is picked up next time. A width of 0 is taken as unknown and the old one is
  // kept.
  if (width_changed_ != nullptr && width_changed_->exchange(false)) {
    const std::size_t columns = read_width_();
    if (columns > 0) columns_ = columns;
  }
  const auto now = clock_();
  // The first call always draws, as no time is stored yet. Calls that come too soon are dropped
  // and not queued; the next one draws the totals of its own moment.
  if (progress_drawn_at_ && now - *progress_drawn_at_ < progress_redraw_interval) return;
  progress_drawn_at_ = now;
  std::string text(1, '\r');  // built up in steps: GCC 12 warns falsely on "..." + string
  text += texts_.progress(totals, current_path, elapsed, columns_);
  // Erases what is left of a longer earlier line. Doing it after the new text, and not before,
  // avoids a blank moment at each redraw.
  text += "\x1b[K";
  screen_.write(text);
  progress_shown_ = true;
}

// Writes straight to the screen, so the copy never holds a recap. It does not test the seal
// either, which lets an interrupted check still show what it had found.
void ConsoleReport::recap(std::string_view history_id, bool unicode) {
  std::lock_guard lock(mutex_);
  // The recap repeats what the screen showed: not under --quiet or --no-summary.
  if (!terminal_ || recap_lines_ == 0 || !shows_summary()) return;
  // The flag is shared with progress() and whichever runs first uses it up; the new width is kept
  // in columns_, so the other sees it as well.
  if (width_changed_ != nullptr && width_changed_->exchange(false)) {
    const std::size_t columns = read_width_();
    if (columns > 0) columns_ = columns;
  }
  clear_progress_locked();
  // One column is kept free, as for the progress line, so that no line wraps and the whole
  // recap stays on the screen.
  const std::size_t width = columns_ > 1 ? columns_ - 1 : 1;
  std::string text = texts_.recap_heading() + "\n";
  for (const std::string& line : recap_) text += fit_to_columns(line, width) + "\n";
  if (recap_lines_ > recap_.size())
    text += texts_.recap_more(recap_lines_ - recap_.size(), history_id, unicode) + "\n";
  screen_.write(text);
}

// The flag stays the caller's and must outlive its use here; a null pointer turns the following
// off. When the flag is given, `read` must hold a function, because it is called without a test as
// soon as the flag is found set.
void ConsoleReport::follow_width(std::atomic<bool>* changed, std::function<std::size_t()> read) {
  std::lock_guard lock(mutex_);
  width_changed_ = changed;
  read_width_ = std::move(read);
}

}  // namespace vexatron
