// KeyDecoder: turns the bytes a terminal sends for key presses into PC keys (a character byte, or
// 0 and a scan code), one constant table of sequences walked by a small state machine that knows
// about the lone-Esc timeout. Typed characters become code page 866 bytes, from UTF-8 or from the
// terminal's single-byte character set (KOI8-R, CP1251, ...); characters the code page lacks are
// dropped. It is fed bytes and the time they arrived; it never reads a file.
// Promises: no byte of a recognised or swallowed escape sequence ever comes out as a key, the
// result does not depend on how the bytes are split across feeds, and a settle at or after
// settle_deadline() leaves nothing held.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "console/keyboard.hpp"
#include "terminal/terminal_charset.hpp"

namespace vexa {

class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  // A lone Esc is told apart from the start of a sequence by this much silence behind it.
  static constexpr std::chrono::milliseconds esc_timeout{25};

  // A terminal that speaks UTF-8.
  KeyDecoder() = default;
  // A terminal of `charset`. UTF-8, a plain-ASCII name and any character set with more than one
  // byte per character are read as UTF-8; a single-byte one through its table.
  explicit KeyDecoder(const TerminalCharset& charset);

  // Decodes `bytes` that arrived at `now`; complete keys are appended to `out`. A Ctrl+C byte is
  // no key: it is noted as a break; nor is a Ctrl+Z byte, noted as a request to suspend.
  void feed(std::string_view bytes, Clock::time_point now, std::deque<Key>& out);
  // With no new bytes at `now`: a partial sequence that has waited esc_timeout is settled (a lone
  // Esc becomes the Esc key; anything else incomplete is dropped).
  void settle(Clock::time_point now, std::deque<Key>& out);
  // When the partial sequence held now must be settled, if one is held.
  std::optional<Clock::time_point> settle_deadline() const;
  // Whether a Ctrl+C byte has been seen since the last call; clears it.
  bool take_break();
  // Whether a Ctrl+Z byte has been seen since the last call; clears it.
  bool take_suspend();

 private:
  // Where the state machine stands between bytes.
  enum class State : std::uint8_t {
    ground,         // between keys (possibly inside a UTF-8 character)
    escape,         // ESC seen
    csi,            // ESC [ and its parameter and intermediate bytes
    linux_fkey,     // ESC [ [, the Linux console's F1..F5: one letter follows
    mouse,          // ESC [ M, an X10 mouse report: three raw bytes follow
    ss3,            // ESC O and its parameter bytes
    dcs_intro,      // ESC P: Alt+P, or a device control string if more follows at once
    string,         // the body of an OSC, DCS, PM or APC string
    string_escape,  // ESC inside a string: a backslash ends it
  };

  // One byte, handed to the step of the state the machine stands in.
  void step(std::uint8_t byte, std::deque<Key>& out);
  // Drops what is held and decodes `byte` from the ground state.
  void restart(std::uint8_t byte, std::deque<Key>& out);
  void ground(std::uint8_t byte, std::deque<Key>& out);
  // A byte at or above 0x80 on a UTF-8 terminal: the first of a character, or dropped.
  void utf8_lead(std::uint8_t byte);
  void utf8_byte(std::uint8_t byte, std::deque<Key>& out);
  void escape(std::uint8_t byte, std::deque<Key>& out);
  void csi_byte(std::uint8_t byte, std::deque<Key>& out);
  // Right after ESC [: '[' (the Linux console's F1..F5) and 'M' (a mouse report) leave the CSI
  // grammar for a state of their own; true when `byte` did.
  bool leave_csi(std::uint8_t byte);
  void linux_fkey_byte(std::uint8_t byte, std::deque<Key>& out);
  void mouse_byte(std::uint8_t byte, std::deque<Key>& out);
  void ss3_byte(std::uint8_t byte, std::deque<Key>& out);
  void dcs_intro_byte(std::uint8_t byte, std::deque<Key>& out);
  void string_byte(std::uint8_t byte, std::deque<Key>& out);
  void string_escape_byte(std::uint8_t byte, std::deque<Key>& out);
  // Holds the sequence's last byte and hands the whole to the table; the key it names, if any,
  // comes out, and the machine is back on the ground.
  void end_sequence(std::uint8_t final_byte, std::deque<Key>& out);
  void hold(std::uint8_t byte);
  void reset();
  bool holding() const;

  // For a single-byte character set: the code page 866 byte of each byte 0x80..0xFF, 0 for none.
  std::optional<std::array<std::uint8_t, 128>> high_bytes_;
  State state_ = State::ground;
  // The bytes of the sequence being read, up to held_capacity; longer ones are unknown anyway.
  std::string held_;
  bool held_overflow_ = false;
  int mouse_bytes_left_ = 0;
  // A UTF-8 character under way: what it has so far, how many bytes are still due, and the range
  // the next byte must lie in (narrower than 80..BF after some lead bytes, to refuse overlong
  // forms, surrogates and code points beyond U+10FFFF).
  char32_t utf8_code_point_ = 0;
  int utf8_bytes_left_ = 0;
  std::uint8_t utf8_low_ = 0x80;
  std::uint8_t utf8_high_ = 0xBF;
  Clock::time_point last_byte_at_{};
  bool break_seen_ = false;
  bool suspend_seen_ = false;
};

}  // namespace vexa
