// What a signature folder holds, read from its files' headers without loading an engine.
#include "scanner/database_info.hpp"

#include <algorithm>
#include <array>

#include "scanner/escape.hpp"

namespace vexatron {

namespace {

// The extensions libclamav's folder loader takes, as it tests them: a case-insensitive end.
constexpr std::array signature_extensions = {
    ".db",  ".hdb", ".hdu", ".fp",   ".mdb",  ".mdu", ".hsb",  ".hsu", ".sfp", ".msb",
    ".msu", ".ndb", ".ndu", ".ldb",  ".ldu",  ".sdb", ".zmd",  ".rmd", ".pdb", ".gdb",
    ".wdb", ".cbc", ".ftm", ".cfg",  ".cvd",  ".cld", ".cud",  ".cdb", ".cat", ".crb",
    ".idb", ".ioc", ".yar", ".yara", ".pwdb", ".ign", ".ign2", ".imp", ".info"};

std::string count_text(std::uint64_t signatures, Language language) {
  if (language == Language::english)
    return std::to_string(signatures) + (signatures == 1 ? " signature" : " signatures");
  // Russian takes the word's form from the number's last two digits: 1 and 21 сигнатура,
  // 2 to 4 and 22 сигнатуры, 5 to 20 and 11 to 14 сигнатур.
  const std::uint64_t last = signatures % 10, last_two = signatures % 100;
  // This form is the default because it also covers 0 and the teens: 112 ends in 2, but its last
  // two digits are 12, so both tests below fail and it stays.
  const char* word = "сигнатур";
  if (last == 1 && last_two != 11) {
    word = "сигнатура";
  } else if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14)) {
    word = "сигнатуры";
  }
  return std::to_string(signatures) + " " + word;
}

}  // namespace

bool ends_with_ignoring_case(std::string_view name, std::string_view end) {
  // Without this check the subtraction below would wrap around for a short name and substr would
  // throw.
  if (name.size() < end.size()) return false;
  const std::string_view tail = name.substr(name.size() - end.size());
  // Only the name's side is folded, and only A to Z, whatever the locale; a capital in `end` would
  // never match.
  return std::equal(tail.begin(), tail.end(), end.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

bool is_signature_file(std::string_view name) {
  return std::any_of(signature_extensions.begin(), signature_extensions.end(),
                     [&](const char* e) { return ends_with_ignoring_case(name, e); });
}

// The result points into `info.files`, so it is good only while `info` lives and that vector is
// unchanged. Null means that no file gives a usable build time, which callers must check.
const DatabaseFile* newest_file(const DatabaseInfo& info) {
  const DatabaseFile* newest = nullptr;
  for (const auto& f : info.files) {
    if (!f.has_header || f.superseded || f.build_time == 0) continue;
    // The comparison is strict, so of two files built at the same second the earlier in the list
    // wins.
    if (newest == nullptr || f.build_time > newest->build_time) newest = &f;
  }
  return newest;
}

bool is_stale(const DatabaseInfo& info, std::time_t now) {
  const DatabaseFile* newest = newest_file(info);
  // Exactly seven days is not yet stale; one second more is. A build time ahead of the clock gives
  // a negative age, so it is not stale either.
  return newest != nullptr && now - newest->build_time > stale_after_s;
}

long age_days(const DatabaseInfo& info, std::time_t now) {
  const DatabaseFile* newest = newest_file(info);
  if (newest == nullptr || now <= newest->build_time) return 0;
  // The division drops the part day: at 7 days and 23 hours this gives 7, though `is_stale` is
  // already true.
  return static_cast<long>((now - newest->build_time) / (24 * 60 * 60));
}

std::string format_build_date(std::time_t when) {
  tm parts{};
  // gmtime_r fills the local `parts`, so threads share no buffer; it fails when the year does not
  // fit its field.
  if (::gmtime_r(&when, &parts) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

std::string describe_database(const DatabaseInfo& info, Language language) {
  const bool english = language == Language::english;
  const std::string of = english ? " of " : " от ";
  std::string files;
  bool any_header = false;
  for (const auto& f : info.files) {
    if (f.superseded) continue;
    if (!files.empty()) files += "; ";
    files += escape_path(f.name);
    if (f.has_header) {
      any_header = true;
      files += " " + std::to_string(f.version);
      if (f.build_time != 0) files += of + format_build_date(f.build_time);
    }
    files += ": " + count_text(f.signatures, language);
  }
  const std::string path = escape_path(info.path);
  std::string head;
  // The version shown is that of the latest build, not the highest number. A header without a
  // build time cannot get here, hence the separate `any_header` case below.
  if (const DatabaseFile* newest = newest_file(info)) {
    head = (english ? "database " : "база ") + std::to_string(newest->version) + of +
           format_build_date(newest->build_time) + (english ? " in " : " в ") + path;
  } else if (any_header) {
    head = (english ? "database in " : "база в ") + path;
  } else if (info.single_file) {
    head = (english ? "database: signature file " : "база: файл сигнатур ") + path;
  } else {
    head =
        (english ? "database: folder of signature files " : "база: папка файлов сигнатур ") + path;
  }
  // Also reached when the list has files but each is superseded.
  if (files.empty()) return head + (english ? " (no signature files)" : " (файлов сигнатур нет)");
  return head + " (" + files + ")";
}

}  // namespace vexatron
