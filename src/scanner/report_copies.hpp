// The copies of a check's report besides the screen: the /p copy (a file appended to, or the
// printer through lp, which gets the whole copy at the end), the --json report (a file
// appended to, or standard output), and the check's record in the history, which gets both: the
// lines of the /p copy and the JSON events. Each is opened before anything is scanned, so that a
// copy that cannot be made stops the check before it starts; every write is checked, and the end
// says once for each copy that did not reach its end. The history's record is kept or given up
// by its own end (HistoryRecord::keep), never as a failed copy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/descriptors.hpp"
#include "linux/fd_output.hpp"
#include "scanner/history.hpp"
#include "scanner/json_report.hpp"
#include "scanner/options.hpp"
#include "scanner/report.hpp"

namespace vexatron {

class ReportCopies {
 public:
  // The copies `options` asks for, opened, and the history's record (null: none) fed as well;
  // the failure is the message for the user.
  [[nodiscard]] static std::variant<std::unique_ptr<ReportCopies>, std::string> open(
      const Options& options, const Texts& texts, HistoryRecord* history = nullptr);
  ReportCopies(const ReportCopies&) = delete;
  ReportCopies& operator=(const ReportCopies&) = delete;

  // The /p copy and the history's report for people, for the console report; null without
  // either.
  Output* copy() { return copy_; }
  // The machine-readable report, to --json and the history; null without either.
  JsonReport* json() { return json_ ? &*json_ : nullptr; }

  // Closes the files and hands the printer its copy. Each copy that did not reach its end is
  // said on `errors`, and the result is false then.
  bool finish(Output& errors);

 private:
  class StringOutput final : public Output {
   public:
    void write(std::string_view bytes) override { text += bytes; }
    std::string text;
  };
  // The same bytes to each of several outputs.
  class Outputs final : public Output {
   public:
    void write(std::string_view bytes) override {
      for (Output* out : outputs) out->write(bytes);
    }
    std::vector<Output*> outputs;
  };

  explicit ReportCopies(const Options& options, const Texts& texts)
      : options_(options), texts_(texts) {}
  bool finish_one(const vexa::FdOutput& out, vexa::UniqueFd& file, const std::string& what,
                  Output& errors);

  const Options& options_;
  const Texts& texts_;
  Output* copy_ = nullptr;
  vexa::UniqueFd report_file_;
  // Each copy's writer: after the first failure (a full disk, `ulimit -f`, a closed pipe) nothing
  // more is tried, so that the one message about it can say what went wrong first.
  std::optional<vexa::FdOutput> report_file_output_;
  std::string printer_;  // the lp program, for /p to the printer
  StringOutput printer_copy_;
  vexa::UniqueFd json_file_;
  std::optional<vexa::FdOutput> json_output_;
  Outputs people_;  // the /p copy and the history's, when there is a history
  Outputs events_;  // --json and the history's JSON
  std::optional<JsonReport> json_;
};

}  // namespace vexatron
