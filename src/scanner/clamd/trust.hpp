// What a daemon's configuration says of its answers: whether its "OK" means the file was
// examined to its end, which settings would make it so, and the limits it scans with.
//
// A daemon on clamd's stock settings answers "OK" for a file it cut short at a limit or could
// not open without a password. It reports them (as Heuristics.Limits.Exceeded.* and
// Heuristics.Encrypted.* names, which engine_names.hpp reads as "not checked") only with
// AlertExceedsMax on (or the older BlockMax) and with AlertEncrypted on (or the older
// ArchiveBlockEncrypted, or both AlertEncryptedArchive and AlertEncryptedDoc). And a format it
// is told not to parse (ScanArchive no, ScanPDF no, ...) is scanned as plain bytes without a
// word: the in-process engine parses every format, so each of those must stay on too.
//
// `assess_clamd_config` decides this from the file alone, as a pure function. Whether the file
// is the one the running daemon read is for its caller (trust_for_daemon in daemon_trust.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/clamd/config.hpp"

namespace vexatron {

// The limits a daemon scans with: each of clamd.conf's scan limits as clamd sets it, its own
// default where the file says nothing. 0: no limit.
struct ClamdLimits {
  std::uint64_t file_size = 0;         // MaxFileSize, bytes (0 in the file is libclamav's ceiling)
  std::uint64_t scan_size = 0;         // MaxScanSize, bytes
  std::uint64_t files = 0;             // MaxFiles
  std::uint64_t recursion = 0;         // MaxRecursion
  std::uint64_t scan_time_ms = 0;      // MaxScanTime
  std::uint64_t embedded_pe = 0;       // MaxEmbeddedPE, bytes
  std::uint64_t html_normalize = 0;    // MaxHTMLNormalize, bytes
  std::uint64_t html_no_tags = 0;      // MaxHTMLNoTags, bytes
  std::uint64_t script_normalize = 0;  // MaxScriptNormalize, bytes
  std::uint64_t zip_type_rcg = 0;      // MaxZipTypeRcg, bytes
  std::uint64_t partitions = 0;        // MaxPartitions
  std::uint64_t icons_pe = 0;          // MaxIconsPE
  std::uint64_t rec_hwp3 = 0;          // MaxRecHWP3
  std::uint64_t pcre_match = 0;        // PCREMatchLimit
  std::uint64_t pcre_rec_match = 0;    // PCRERecMatchLimit
  std::uint64_t pcre_max_file_size = 0;  // PCREMaxFileSize, bytes
  std::uint64_t stream_max = 0;          // StreamMaxLength, bytes
  bool operator==(const ClamdLimits&) const = default;
};

// The limits of a daemon whose file sets none: clamd 1.4's defaults.
ClamdLimits default_clamd_limits();

struct ClamdConfigAssessment {
  // Its "OK" means examined to the end: it reports what it cut short or could not open, and
  // parses every format.
  bool reports_unexamined = false;
  // The lines that would make it so, in the file's own words: "AlertExceedsMax yes", ...
  std::vector<std::string> to_add;
  ClamdLimits limits;
  // Heuristic alerts on (HeuristicAlerts, or the older AlgorithmicDetection off): what it may
  // find besides signatures, not what it examines.
  bool heuristic_alerts = true;
  // Why no daemon can be running with this file (a line clamd refuses, a value of the wrong
  // type); nothing when it can.
  std::optional<std::string> fault;
};

ClamdConfigAssessment assess_clamd_config(const ClamdConfig& config);

}  // namespace vexatron
