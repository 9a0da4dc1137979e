// The check's identity for the verdict cache: the digest of what can change a verdict.
#include "scanner/check_identity.hpp"

#include "scanner/sha256.hpp"

namespace vexatron {

namespace {

// Each fact as a length-prefixed field, so that no two different lists read the same.
void field(std::string& out, std::string_view value) {
  // The length counts bytes. "ab" and "c" become "2:ab1:c", while "a" and "bc" become "1:a2:bc".
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

void field(std::string& out, std::int64_t value) {
  field(out, std::to_string(value));
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::string check_identity(const CheckFacts& facts) {
  std::string text = "vexatron check 1;";
  field(text, facts.scanner_version);
  field(text, facts.engine_version);
  field(text, static_cast<std::int64_t>(facts.settings.size()));
  for (const auto& [name, value] : facts.settings) {
    field(text, name);
    field(text, value);
  }
  field(text, facts.database.path);
  field(text, facts.database.single_file ? 1 : 0);
  field(text, static_cast<std::int64_t>(facts.database.files.size()));
  for (const DatabaseFile& f : facts.database.files) {
    field(text, f.name);
    field(text, f.has_header ? 1 : 0);
    field(text, f.version);
    field(text, static_cast<std::int64_t>(f.build_time));
    field(text, static_cast<std::int64_t>(f.signatures));
    field(text, f.superseded ? 1 : 0);
    field(text, static_cast<std::int64_t>(f.device));
    field(text, static_cast<std::int64_t>(f.inode));
    field(text, f.size);
    field(text, nanoseconds(f.modified));
    field(text, nanoseconds(f.changed));
  }
  Sha256 hash;
  hash.update(text);
  std::string digest = hash.hex_digest();
  // Should libcrypto fail, the facts themselves still tell this check from any other.
  return digest.empty() ? text : digest;
}

}  // namespace vexatron
