// The check identity of a check through one local daemon; see cache_identity.hpp.
#include "scanner/clamd/cache_identity.hpp"

#include <sys/stat.h>

#include <array>

#include "scanner/check_identity.hpp"

namespace vexatron {
namespace {

// A setting changes a verdict when its name is one of these, or starts with one ending in '*'.
constexpr std::array<std::string_view, 20> verdict_setting_names = {
    "Max*",
    "PCRE*",
    "Scan*",
    "Alert*",
    "Heuristic*",
    "Bytecode*",
    "DetectPUA",
    "IncludePUA",
    "ExcludePUA",
    "OfficialDatabaseOnly",
    "Phishing*",
    "Structured*",
    "DisableCertCheck",
    "ForceToDisk",
    // The older names clamd still reads for the same things.
    "BlockMax",
    "ArchiveBlockEncrypted",
    "AlgorithmicDetection",
    "DetectBrokenExecutables",
    "ArchiveBlock*",
    "MailFollowURLs",
};

// Of the Max* settings, those that size the daemon itself rather than what it reads of a file
// (files reach it one at a time, so how deep its own SCAN of a folder goes never matters here).
constexpr std::array<std::string_view, 4> process_setting_names = {
    "MaxThreads", "MaxQueue", "MaxConnectionQueueLength", "MaxDirectoryRecursion"};

bool changes_verdicts(std::string_view name) {
  for (std::string_view process : process_setting_names)
    if (name == process) return false;
  for (std::string_view pattern : verdict_setting_names) {
    if (pattern.ends_with('*') ? name.starts_with(pattern.substr(0, pattern.size() - 1))
                               : name == pattern)
      return true;
  }
  return false;
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t last_change_ns(const DatabaseFile& f) {
  return std::max(nanoseconds(f.modified), nanoseconds(f.changed));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> clamd_verdict_settings(const ClamdConfig& config) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const ClamdSetting& s : config.settings())
    if (changes_verdicts(s.name)) settings.emplace_back(s.name, s.value);
  return settings;
}

std::string clamd_database_folder(const ClamdConfig& config) {
  return std::string(config.value("DatabaseDirectory").value_or(clamd_default_database));
}

std::string program_file_identity() {
  struct stat status {};
  if (::stat("/proc/self/exe", &status) != 0) return {};
  return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
         std::to_string(status.st_size) + " " + std::to_string(nanoseconds(status.st_mtim)) + " " +
         std::to_string(nanoseconds(status.st_ctim));
}

std::variant<ClamdCacheIdentity, std::string> clamd_cache_identity(const ClamdCacheFacts& facts) {
  const ClamdTrust& trust = facts.trust;
  if (!trust.vouches)
    return trust.why_not.empty() ? std::string("its configuration is not known") : trust.why_not;
  if (!trust.config || !trust.started_ns)
    return std::string("its configuration or its start is not known");
  if (facts.version_reply.empty()) return std::string("it did not answer VERSION");
  if (facts.scanner_file.empty()) return std::string("cannot read /proc/self/exe");
  const ClamdConfig& config = *trust.config;
  const std::string& folder = facts.database.path;
  if (facts.database.files.empty()) return "no signature file in its DatabaseDirectory " + folder;
  const auto self_check = config.number("SelfCheck", clamd_default_self_check_s);
  if (!self_check) return std::string("its SelfCheck is not a number");
  // What changed after the daemon started is loaded by its next SelfCheck, or a RELOAD nobody
  // here sees: until a whole interval has passed, the daemon may still scan without it.
  const std::int64_t interval_ns = static_cast<std::int64_t>(*self_check) * 1'000'000'000;
  const auto loaded_surely = [&](std::int64_t changed_ns) {
    return changed_ns < *trust.started_ns ||
           (*self_check != 0 && changed_ns + interval_ns < facts.now_ns);
  };
  const std::string wait =
      *self_check == 0
          ? "clamd has no SelfCheck, so it loads it only on a RELOAD"
          : "clamd loads it within its SelfCheck of " + std::to_string(*self_check) + " s";
  for (const DatabaseFile& f : facts.database.files)
    if (!loaded_surely(last_change_ns(f)))
      return folder + "/" + f.name + " changed after clamd started, and " + wait;
  if (!loaded_surely(facts.folder_changed_ns))
    return folder + " changed after clamd started, and " + wait;

  CheckFacts check;
  check.scanner_version = VEXATRON_VERSION;
  check.engine_version = "clamd " + facts.version_reply;
  check.settings = clamd_verdict_settings(config);
  check.settings.emplace_back("vouches", "1");
  check.settings.emplace_back("scanner file", facts.scanner_file);
  check.database = facts.database;
  return ClamdCacheIdentity{check_identity(check)};
}

}  // namespace vexatron
