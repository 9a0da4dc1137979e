// Parsing the daemon's replies.
#include "scanner/clamd/reply.hpp"

namespace vexatron {
namespace {

constexpr std::string_view ok_word = "OK";
// The leading space is part of the suffix, so cutting it off leaves the bare name.
constexpr std::string_view found_suffix = " FOUND";
constexpr std::string_view error_suffix = " ERROR";
constexpr std::string_view over_limit_text = "INSTREAM size limit exceeded. ERROR";
constexpr std::size_t excerpt_bytes_max = 120;

bool all_digits(std::string_view s) {
  // Without this an empty number would pass, and "fd[]: OK" would be read as clean.
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size is compared first, since the subtraction would wrap round for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The daemon's error text without its " ERROR" and the full stop some messages end with.
std::string error_text(std::string_view message) {
  // The caller must have checked that the suffix is there. "No file descriptor received. ERROR"
  // becomes "No file descriptor received".
  message.remove_suffix(error_suffix.size());
  if (!message.empty() && message.back() == '.') message.remove_suffix(1);
  return std::string(message);
}

ClamdReply unexpected(std::string_view record) {
  return {ClamdReply::Kind::unexpected, reply_excerpt(record)};
}

// A signature name is one word of visible ASCII.
bool is_signature_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Spaces are allowed here, unlike in a signature name. An empty text passes, so callers check the
// length themselves.
bool is_visible_text(std::string_view text) {
  for (const char c : text) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// The part after "fd[N]: " or "stream: ", or nothing when the prefix is not there.
std::optional<std::string_view> strip_file_prefix(std::string_view body, ClamdRequest request) {
  if (request == ClamdRequest::instream) {
    constexpr std::string_view prefix = "stream: ";
    if (body.substr(0, prefix.size()) != prefix) return std::nullopt;
    return body.substr(prefix.size());
  }
  constexpr std::string_view open = "fd[";
  if (body.substr(0, open.size()) != open) return std::nullopt;
  const auto close = body.find("]: ", open.size());
  if (close == std::string_view::npos) return std::nullopt;
  // The number only has to be digits; it is not compared with any descriptor. "fd[12]: OK" gives
  // "OK", while "fd[x]: OK" gives nothing.
  if (!all_digits(body.substr(open.size(), close - open.size()))) return std::nullopt;
  return body.substr(close + 3);
}

}  // namespace

// A text of 120 bytes is returned whole; one of 121 loses its last byte and gains the dots.
std::string reply_excerpt(std::string_view bytes) {
  std::string out(bytes.substr(0, excerpt_bytes_max));
  if (bytes.size() > excerpt_bytes_max) out += "...";
  return out;
}

// An `id` of 0 means the record carries no number. With id 7, "7: fd[10]: Eicar FOUND" loses "7:
// ", then "fd[10]: ", then " FOUND", and gives found with "Eicar". What fits no known form becomes
// unexpected, never clean.
ClamdReply parse_clamd_reply(std::string_view record, ClamdRequest request, unsigned id) {
  std::string_view body = record;
  if (id != 0) {
    // The colon is part of the comparison, so id 1 does not match a record that starts with "12:
    // ".
    const std::string prefix = std::to_string(id) + ": ";
    if (body.substr(0, prefix.size()) != prefix) return unexpected(record);
    body.remove_prefix(prefix.size());
  }
  switch (request) {
    case ClamdRequest::ping:
      if (body == "PONG") return {ClamdReply::Kind::pong, {}};
      return unexpected(record);
    case ClamdRequest::version:
      if (parse_clamd_version(body)) return {ClamdReply::Kind::version, std::string(body)};
      return unexpected(record);
    case ClamdRequest::fildes:
    case ClamdRequest::instream:
      break;
  }
  // Has to come before the general error case below, which would also match this text and turn it
  // into a file error; the engine would then neither learn the limit nor use the fallback.
  if (request == ClamdRequest::instream && body == over_limit_text) {
    return {ClamdReply::Kind::over_limit, {}};
  }
  const auto result = strip_file_prefix(body, request);
  if (!result) {
    // Errors about the request itself ("No file descriptor received. ERROR") come without the
    // file's prefix.
    if (ends_with(body, error_suffix) && body.size() > error_suffix.size() &&
        is_visible_text(body)) {
      return {ClamdReply::Kind::file_error, error_text(body)};
    }
    return unexpected(record);
  }
  if (*result == ok_word) return {ClamdReply::Kind::clean, {}};
  if (ends_with(*result, found_suffix)) {
    const auto name = result->substr(0, result->size() - found_suffix.size());
    if (is_signature_name(name)) return {ClamdReply::Kind::found, std::string(name)};
    return unexpected(record);
  }
  if (ends_with(*result, error_suffix) && result->size() > error_suffix.size() &&
      is_visible_text(*result)) {
    return {ClamdReply::Kind::file_error, error_text(*result)};
  }
  return unexpected(record);
}

// "ClamAV 1.4.6" alone is accepted, with no database or build time. After a slash the database
// must be digits or the whole line is rejected, whereas an unreadable date only leaves `built`
// unset.
std::optional<ClamdVersion> parse_clamd_version(std::string_view line) {
  constexpr std::string_view prefix = "ClamAV ";
  if (line.substr(0, prefix.size()) != prefix || !is_visible_text(line)) return std::nullopt;
  line.remove_prefix(prefix.size());
  ClamdVersion v;
  const auto slash = line.find('/');
  v.program = std::string(line.substr(0, slash));
  if (v.program.empty() || v.program.find(' ') != std::string::npos) return std::nullopt;
  if (slash != std::string_view::npos) {
    const auto rest = line.substr(slash + 1);
    const auto second = rest.find('/');
    const auto database = rest.substr(0, second);
    if (!all_digits(database)) return std::nullopt;
    v.database = std::string(database);
    if (second != std::string_view::npos) {
      // strptime needs a terminating NUL, which a string_view does not promise, hence the copy.
      const std::string date(rest.substr(second + 1));
      tm parts{};
      const char* end = ::strptime(date.c_str(), "%a %b %d %H:%M:%S %Y", &parts);
      // The date must be used up to its end; text left over after the year means it is not
      // trusted.
      if (end != nullptr && *end == '\0') {
        // -1 lets mktime work out whether daylight saving applies; the 0 from the initialiser
        // would claim that it does not. The date is read as local time on this machine.
        parts.tm_isdst = -1;
        const std::time_t when = std::mktime(&parts);
        if (when != static_cast<std::time_t>(-1)) v.built = when;
      }
    }
  }
  return v;
}

}  // namespace vexatron
