// The daemon's replies, read strictly.
//
// Each reply record (its NUL terminator already taken off) is parsed against the request it
// answers and, inside an IDSESSION, the number the daemon gives that request. Only the forms
// the daemon documents are accepted; anything else is `unexpected`, which the caller treats as
// a failure of the daemon for that one file and as the end of the connection, since it no
// longer knows where the daemon's replies stand.
//
// A reply's text keeps the daemon's own bytes (cut to a length fit for a message): whoever
// shows it escapes it, once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vexatron {

enum class ClamdRequest { ping, version, fildes, instream };

struct ClamdReply {
  enum class Kind {
    pong,        // PING answered
    version,     // VERSION answered: text is the version line
    clean,       // "...: OK"
    found,       // "...: NAME FOUND": text is the signature name
    file_error,  // the daemon could not scan the file: text says why
    unreadable,  // this side could not read the file it was streaming: text says why
    over_limit,  // "INSTREAM size limit exceeded": the file is larger than the daemon streams
    unexpected,  // a reply not understood: text holds its bytes, cut by reply_excerpt
    cut_short,   // the daemon closed the connection inside a reply: text holds what came
    timed_out,   // no reply, or the daemon took no data, before the deadline: text says which
    broken,      // no reply: the connection failed or was closed before one; text says how
  };
  Kind kind = Kind::broken;
  std::string text;
  // A stream's bytes read from the file and sent, counted on this side: what the daemon saw.
  std::uint64_t streamed_bytes = 0;
};

// `id` is the request's number inside a session, 0 outside one.
ClamdReply parse_clamd_reply(std::string_view record, ClamdRequest request, unsigned id);

// The first 120 bytes of a reply for a message, with "..." when there were more; not escaped.
std::string reply_excerpt(std::string_view bytes);

// The parts of a VERSION line "ClamAV 1.4.6/27480/Mon Dec 21 08:25:02 2026" (the database
// parts are missing when the daemon has no versioned database).
struct ClamdVersion {
  std::string program;   // "1.4.6"
  std::string database;  // "27480", or empty
  // When the database was built: the line's date, which the daemon writes in its own local
  // time and is read in ours (the same machine over a socket); 0 when there is none.
  std::time_t built = 0;
};
std::optional<ClamdVersion> parse_clamd_version(std::string_view line);

}  // namespace vexatron
