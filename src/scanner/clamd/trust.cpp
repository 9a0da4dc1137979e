// The rules by which a daemon's configuration vouches for its "OK", and its limits.
#include "scanner/clamd/trust.hpp"

#include <array>
#include <climits>

namespace vexatron {
namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
// libclamav maps no more of a file than this, and clamd sets its file size limit to it for 0.
constexpr std::uint64_t libclamav_file_size_ceiling = INT_MAX - 2;

// One limit of clamd.conf: a size (strtoul, with K or M) or a number (atoi), and clamd 1.4's
// default.
struct LimitRow {
  std::string_view name;
  std::uint64_t ClamdLimits::*field;
  bool is_size;
  std::uint64_t fallback;
};

constexpr std::array<LimitRow, 17> limit_rows = {{
    {"MaxFileSize", &ClamdLimits::file_size, true, 100 * mib},
    {"MaxScanSize", &ClamdLimits::scan_size, true, 400 * mib},
    {"MaxFiles", &ClamdLimits::files, false, 10'000},
    {"MaxRecursion", &ClamdLimits::recursion, false, 17},
    {"MaxScanTime", &ClamdLimits::scan_time_ms, false, 120'000},
    {"MaxEmbeddedPE", &ClamdLimits::embedded_pe, true, 40 * mib},
    {"MaxHTMLNormalize", &ClamdLimits::html_normalize, true, 40 * mib},
    {"MaxHTMLNoTags", &ClamdLimits::html_no_tags, true, 8 * mib},
    {"MaxScriptNormalize", &ClamdLimits::script_normalize, true, 20 * mib},
    {"MaxZipTypeRcg", &ClamdLimits::zip_type_rcg, true, 1 * mib},
    {"MaxPartitions", &ClamdLimits::partitions, false, 50},
    {"MaxIconsPE", &ClamdLimits::icons_pe, false, 100},
    {"MaxRecHWP3", &ClamdLimits::rec_hwp3, false, 16},
    {"PCREMatchLimit", &ClamdLimits::pcre_match, false, 100'000},
    {"PCRERecMatchLimit", &ClamdLimits::pcre_rec_match, false, 2'000},
    {"PCREMaxFileSize", &ClamdLimits::pcre_max_file_size, true, 100 * mib},
    {"StreamMaxLength", &ClamdLimits::stream_max, true, 100 * mib},
}};

// The formats the in-process engine parses, by the settings that turn each off in clamd (all on
// by default).
constexpr std::array<std::string_view, 13> format_settings = {
    "ScanArchive",        "ScanPE",   "ScanELF",     "ScanMail",
    "ScanOLE2",           "ScanPDF",  "ScanSWF",     "ScanHTML",
    "ScanXMLDOCS",        "ScanHWP3", "ScanOneNote", "ScanImage",
    "ScanImageFuzzyHash",
};

// Reads booleans, remembering the first that is not one.
struct Flags {
  const ClamdConfig& config;
  std::optional<std::string>& fault;
  bool operator()(std::string_view name, bool otherwise) {
    const auto v = config.flag(name, otherwise);
    if (!v && !fault)
      fault = std::string(name) + " " + std::string(*config.value(name)) +
              ": not a boolean (yes, true, 1, no, false, 0)";
    return v.value_or(false);
  }
};

}  // namespace

ClamdLimits default_clamd_limits() {
  ClamdLimits limits;
  for (const LimitRow& row : limit_rows) limits.*row.field = row.fallback;
  return limits;
}

ClamdConfigAssessment assess_clamd_config(const ClamdConfig& config) {
  ClamdConfigAssessment a;
  a.fault = config.fault();
  Flags flag{config, a.fault};

  for (const LimitRow& row : limit_rows) {
    const auto v =
        row.is_size ? config.size(row.name, row.fallback) : config.number(row.name, row.fallback);
    if (!v && !a.fault)
      a.fault = std::string(row.name) + " " + std::string(*config.value(row.name)) + ": not " +
                (row.is_size ? "a size" : "a number");
    a.limits.*row.field = v.value_or(row.fallback);
  }
  if (a.limits.file_size == 0 || a.limits.file_size > libclamav_file_size_ceiling)
    a.limits.file_size = libclamav_file_size_ceiling;

  // clamd 1.4 takes BlockMax before AlertExceedsMax, and ArchiveBlockEncrypted beside the
  // AlertEncrypted settings.
  const bool exceeds_max = flag("BlockMax", false) || flag("AlertExceedsMax", false);
  const bool old_encrypted = flag("ArchiveBlockEncrypted", false);
  const bool encrypted = flag("AlertEncrypted", false);
  const bool encrypted_archive = old_encrypted || encrypted || flag("AlertEncryptedArchive", false);
  const bool encrypted_doc = old_encrypted || encrypted || flag("AlertEncryptedDoc", false);
  // AlgorithmicDetection off turns heuristic alerts off whatever HeuristicAlerts says.
  const bool algorithmic = flag("AlgorithmicDetection", true);
  a.heuristic_alerts = flag("HeuristicAlerts", true) && algorithmic;

  if (!exceeds_max) a.to_add.emplace_back("AlertExceedsMax yes");
  if (!encrypted_archive || !encrypted_doc) a.to_add.emplace_back("AlertEncrypted yes");
  for (const std::string_view name : format_settings)
    if (!flag(name, true)) a.to_add.push_back(std::string(name) + " yes");
  a.reports_unexamined = a.to_add.empty() && !a.fault;
  return a;
}

}  // namespace vexatron
