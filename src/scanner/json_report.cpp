// The --json report: one whole JSON object per line, written with one call.
#include "scanner/json_report.hpp"

#include <nlohmann/json.hpp>

#include "scanner/escape.hpp"

namespace vexatron {

namespace {

using Json = nlohmann::ordered_json;  // keys in the order written: "event" first

// "path", read in the locale's set, and "path_base64" when that reading does not give the
// path's bytes back; another key and its "_base64" the same way.
void put_path(Json& object, std::string_view path, const std::string& key = "path") {
  DecodedPath decoded = decode_path(path);
  object[key] = std::move(decoded.utf8);
  if (!decoded.exact) object[key + "_base64"] = base64(path);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an action is added. The return after it serves only a value outside the listed cases.
const char* action_name(Treated::Action action) {
  switch (action) {
    case Treated::Action::reported:
      return "reported";
    case Treated::Action::quarantined:
      return "quarantined";
    case Treated::Action::deleted:
      return "deleted";
    case Treated::Action::moved:
      return "moved";
    case Treated::Action::left:
      return "left";
  }
  return "reported";
}

// Gives an empty string when gmtime_r cannot break the time down; 0 gives "1970-01-01T00:00:00Z".
std::string iso_utc(std::time_t when) {
  tm parts{};
  if (::gmtime_r(&when, &parts) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// Steps over one whole sequence at a time and stops at the first place where none begins. Empty
// input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  // A starting size, not a limit: each replaced byte grows to three, so "a\xff" is two bytes in
  // and four out.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      // Only the one bad byte is skipped, so a valid character right after it is still kept, and
      // the loop always moves on.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Room for every started group of three, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters. The integer division must come before the multiplication.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte above 0x7F would be sign-extended and
    // overwrite the bits of its neighbours. "Man" gives 0x4D616E, cut into 19, 22, 5 and 46:
    // "TWFu".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // One or two bytes are left over, and the missing low bits stay zero: "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string format_timestamp(std::time_t when) {
  tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return {};
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  const long offset = parts.tm_gmtoff;
  // The sign is taken off before dividing, so that hours and minutes both come out positive:
  // -12600 seconds is 210 minutes, written "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(text) + zone;
}

// started_ is read through clock_, since the parameter has been moved from by then. This relies on
// clock_ being declared before started_ in the class.
JsonReport::JsonReport(Output& out, std::function<std::time_t()> clock)
    : out_(out), clock_(std::move(clock)), started_(clock_()), database_("null") {}

void JsonReport::set_engine(std::string description) {
  engine_ = std::move(description);
}

void JsonReport::set_database(const DatabaseInfo& database) {
  Json object;
  put_path(object, database.path);
  if (const DatabaseFile* newest = newest_file(database)) {
    object["version"] = newest->version;
    object["built"] = iso_utc(newest->build_time);
  }
  Json files = Json::array();
  for (const auto& f : database.files) {
    if (f.superseded) continue;
    Json file;
    file["name"] = replace_invalid_utf8(f.name);
    if (f.has_header) {
      file["version"] = f.version;
      // A build time of 0 leaves the key out rather than reporting 1970.
      if (f.build_time != 0) file["built"] = iso_utc(f.build_time);
    }
    file["signatures"] = f.signatures;
    files.push_back(std::move(file));
  }
  object["files"] = std::move(files);
  // Kept as text, so the header needs no JSON type; summary() parses it back with the keys in the
  // same order.
  database_ = object.dump();
}

namespace {

// dump() without indentation escapes line breaks inside strings, so the newline added here is the
// only one and an object stays on one line.
void write_line(Output& out, const Json& object) {
  // Every string put in was made valid UTF-8 first; `replace` only keeps a slip from throwing.
  out.write(object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

}  // namespace

void JsonReport::found(std::string_view path, std::string_view signature, const Treated& outcome,
                       std::string_view reason) {
  Json object;
  object["event"] = "found";
  put_path(object, path);
  object["signature"] = replace_invalid_utf8(signature);
  object["action"] = action_name(outcome.action);
  object["reason"] = reason.empty() ? Json(nullptr) : Json(replace_invalid_utf8(reason));
  // What outcome.detail holds depends on the action: an entry's name here, but a path after a
  // move, which therefore goes through put_path and may gain "moved_to_base64".
  if (outcome.action == Treated::Action::quarantined)
    object["entry"] = replace_invalid_utf8(outcome.detail);
  if (outcome.action == Treated::Action::moved) put_path(object, outcome.detail, "moved_to");
  write_line(out_, object);
}

void JsonReport::not_checked(std::string_view path, std::string_view kind,
                             std::string_view reason) {
  Json object;
  object["event"] = "not_checked";
  put_path(object, path);
  object["kind"] = std::string(kind);
  object["reason"] = replace_invalid_utf8(reason);
  write_line(out_, object);
}

// Can be called before either setter: "engine" is then an empty string and "database" is null.
void JsonReport::summary(const Totals& totals, int stop_signal) {
  Json object;
  object["event"] = "summary";
  object["files"] = totals.files;
  object["bytes"] = totals.bytes;
  object["unchanged"] = totals.from_cache;
  object["found"] = totals.infected;
  object["quarantined"] = totals.quarantined;
  object["deleted"] = totals.deleted;
  object["moved"] = totals.moved;
  object["not_checked"] = totals.unexamined();
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  object["left_out"] = {{"not_programs", totals.not_programs}, {"quarantine", totals.own_folders}};
  object["interrupted"] = stop_signal != 0;
  object["engine"] = replace_invalid_utf8(engine_);
  object["database"] = Json::parse(database_);
  object["started"] = format_timestamp(started_);
  object["ended"] = format_timestamp(clock_());
  write_line(out_, object);
}

}  // namespace vexatron
