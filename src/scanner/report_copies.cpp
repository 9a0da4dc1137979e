// Opens, writes and finishes the report's copies; see report_copies.hpp.
#include "scanner/report_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vexatron {

namespace {

// Why FILE of /p or --json cannot take the report: its errno, or 0 when it is no regular file.
struct NotOpened {
  int error_number = 0;
};

// Opens FILE of /p or --json for appending: a regular file, never through a link. The open does
// not wait (O_NONBLOCK), so that a FIFO without a reader cannot hang the check before it starts;
// once the file is known to be a regular one, where the flag changes nothing, it is cleared all
// the same, so that writes wait as they should.
std::variant<vexa::UniqueFd, NotOpened> open_for_append(const std::string& file) {
  vexa::UniqueFd fd(
      ::open(file.c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  // ENXIO: a FIFO without a reader, a socket, or a device without its driver.
  if (!fd) return NotOpened{errno == ENXIO ? 0 : errno};
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return NotOpened{};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return NotOpened{errno};
  return fd;
}

// The user's message about FILE, named as the report's file rather than as a target.
std::string not_opened_text(const Texts& texts, const std::string& file, NotOpened why) {
  return why.error_number == 0 ? texts.report_file_not_regular(file)
                               : texts.report_file_unwritable(file, why.error_number);
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

// A copy waits for its reader (a pipe, or standard output on a terminal) however long it takes.
constexpr auto copy_waits = vexa::FdOutput::Waits::unbounded;

std::variant<std::unique_ptr<ReportCopies>, std::string> ReportCopies::open(
    const Options& options, const Texts& texts, HistoryRecord* history) {
  std::unique_ptr<ReportCopies> copies(new ReportCopies(options, texts));
  if (options.report_copy.kind == ReportCopy::Kind::file) {
    auto opened = open_for_append(options.report_copy.file);
    if (auto* why = std::get_if<NotOpened>(&opened))
      return not_opened_text(texts, options.report_copy.file, *why);
    copies->report_file_ = std::move(std::get<vexa::UniqueFd>(opened));
    copies->report_file_output_.emplace(copies->report_file_.get(), copy_waits);
    copies->copy_ = &*copies->report_file_output_;
  } else if (options.report_copy.kind == ReportCopy::Kind::printer) {
    copies->printer_ = find_program("lp");
    if (copies->printer_.empty()) return texts.no_printer();
    copies->copy_ = &copies->printer_copy_;
  }
  // With --json -, standard output holds the JSON alone.
  if (options.json && *options.json == "-") {
    copies->json_output_.emplace(STDOUT_FILENO, copy_waits);
  } else if (options.json) {
    auto opened = open_for_append(*options.json);
    if (auto* why = std::get_if<NotOpened>(&opened))
      return not_opened_text(texts, *options.json, *why);
    copies->json_file_ = std::move(std::get<vexa::UniqueFd>(opened));
    copies->json_output_.emplace(copies->json_file_.get(), copy_waits);
  }
  if (history != nullptr) {
    if (copies->copy_ != nullptr) copies->people_.outputs.push_back(copies->copy_);
    copies->people_.outputs.push_back(&history->text());
    copies->copy_ = &copies->people_;
    if (copies->json_output_) copies->events_.outputs.push_back(&*copies->json_output_);
    copies->events_.outputs.push_back(&history->json());
    copies->json_.emplace(copies->events_);
  } else if (options.json) {
    copies->json_.emplace(*copies->json_output_);
  }
  return copies;
}

// Closes a copy's file of its own (if it has one), which may report a failure the writes did not,
// and says what went wrong first.
bool ReportCopies::finish_one(const vexa::FdOutput& out, vexa::UniqueFd& file,
                              const std::string& what, Output& errors) {
  int error = out.error();
  if (file && ::close(file.release()) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0) return true;
  errors.write("vexatron: " + texts_.copy_failed(what, error) + "\n");
  return false;
}

bool ReportCopies::finish(Output& errors) {
  bool whole = true;
  if (options_.report_copy.kind == ReportCopy::Kind::file)
    whole = finish_one(*report_file_output_, report_file_, options_.report_copy.file, errors);
  if (options_.json) {
    const std::string what = *options_.json == "-" ? "--json -" : *options_.json;
    whole = finish_one(*json_output_, json_file_, what, errors) && whole;
  }
  if (printer_.empty() || printer_copy_.text.empty()) return whole;
  FILE* lp = ::popen(("'" + printer_ + "'").c_str(), "w");
  const bool written =
      lp != nullptr && std::fwrite(printer_copy_.text.data(), 1, printer_copy_.text.size(), lp) ==
                           printer_copy_.text.size();
  if (lp == nullptr || ::pclose(lp) != 0 || !written) {
    errors.write("vexatron: lp could not print the report\n");
    return false;
  }
  return whole;
}

}  // namespace vexatron
