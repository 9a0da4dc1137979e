// KeyDecoder: the terminal's key sequences as PC keys. The sequences of xterm, VT220, rxvt/urxvt,
// the Linux console and tmux/screen are one table of base forms; the two ways terminals encode
// modifiers on top of them (xterm's ";m" parameter, rxvt's "$ ^ @" final bytes) are decoded by
// one small function, so the table holds every key once per form. The state machine only decides
// where a sequence ends (ECMA-48 grammar, plus the few terminal quirks noted below); what a
// finished sequence means is left to the table, and a sequence it does not know is swallowed.
#include "terminal/key_decoder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "console/cp866.hpp"

namespace vexa {

namespace {

constexpr std::uint8_t esc_byte = 0x1B;
constexpr std::uint8_t break_byte = 0x03;    // Ctrl+C
constexpr std::uint8_t suspend_byte = 0x1A;  // Ctrl+Z
constexpr std::uint8_t bel_byte = 0x07;
constexpr std::uint8_t esc_key = 27;
constexpr std::uint8_t backspace_key = 8;
// Real key sequences are a handful of bytes; anything longer is unknown and only needs its end.
constexpr std::size_t held_capacity = 32;
constexpr int mouse_report_bytes = 3;

// Modifier bits as xterm counts them: its parameter is 1 plus this mask.
constexpr unsigned shift_bit = 1;
constexpr unsigned alt_bit = 2;
constexpr unsigned ctrl_bit = 4;
constexpr unsigned meta_bit = 8;

// What one key gives alone and with each modifier; a modified scan code of 0 means the PC has no
// code for that combination, and the key then arrives as if the modifier were not held.
struct KeyCodes {
  Key plain;
  std::uint8_t shift = 0;
  std::uint8_t ctrl = 0;
  std::uint8_t alt = 0;
};

constexpr KeyCodes extended(std::uint8_t plain, std::uint8_t shift, std::uint8_t ctrl,
                            std::uint8_t alt) {
  return KeyCodes{Key{0, plain}, shift, ctrl, alt};
}
constexpr KeyCodes character(char c) {
  return KeyCodes{Key{static_cast<std::uint8_t>(c), 0}};
}
// F1..F10 run in four blocks of ten: 59.., Shift 84.., Ctrl 94.., Alt 104...
constexpr KeyCodes function_key(int n) {
  return extended(static_cast<std::uint8_t>(58 + n), static_cast<std::uint8_t>(83 + n),
                  static_cast<std::uint8_t>(93 + n), static_cast<std::uint8_t>(103 + n));
}

constexpr KeyCodes up = extended(72, 0, 141, 152);
constexpr KeyCodes down = extended(80, 0, 145, 160);
constexpr KeyCodes left = extended(75, 0, 115, 155);
constexpr KeyCodes right = extended(77, 0, 116, 157);
constexpr KeyCodes home = extended(71, 0, 119, 151);
constexpr KeyCodes end = extended(79, 0, 117, 159);
constexpr KeyCodes page_up = extended(73, 0, 132, 153);
constexpr KeyCodes page_down = extended(81, 0, 118, 161);
constexpr KeyCodes insert = extended(82, 0, 146, 162);
constexpr KeyCodes del = extended(83, 0, 147, 163);
constexpr KeyCodes back_tab = extended(15, 0, 0, 0);
constexpr KeyCodes f11 = extended(133, 135, 137, 139);
constexpr KeyCodes f12 = extended(134, 136, 138, 140);

struct Binding {
  std::string_view bytes;
  KeyCodes codes;
  unsigned modifiers = 0;  // held by the form itself (rxvt's shifted and ctrl arrows)
};

// Base forms only: "ESC [ 1 ; 5 A" and "ESC [ 2 ^" are found through "ESC [ A" and "ESC [ 2 ~".
constexpr auto bindings = std::to_array<Binding>({
    // Cursor keys, normal (CSI) and application (SS3) mode; rxvt's Shift and Ctrl forms.
    {"\x1b[A", up},
    {"\x1b[B", down},
    {"\x1b[C", right},
    {"\x1b[D", left},
    {"\x1bOA", up},
    {"\x1bOB", down},
    {"\x1bOC", right},
    {"\x1bOD", left},
    {"\x1b[a", up, shift_bit},
    {"\x1b[b", down, shift_bit},
    {"\x1b[c", right, shift_bit},
    {"\x1b[d", left, shift_bit},
    {"\x1bOa", up, ctrl_bit},
    {"\x1bOb", down, ctrl_bit},
    {"\x1bOc", right, ctrl_bit},
    {"\x1bOd", left, ctrl_bit},
    // Home and End: xterm's letters, VT220's Find/Select (Linux console, screen, tmux), rxvt's 7/8.
    {"\x1b[H", home},
    {"\x1b[F", end},
    {"\x1bOH", home},
    {"\x1bOF", end},
    {"\x1b[1~", home},
    {"\x1b[4~", end},
    {"\x1b[7~", home},
    {"\x1b[8~", end},
    {"\x1b[2~", insert},
    {"\x1b[3~", del},
    {"\x1b[5~", page_up},
    {"\x1b[6~", page_down},
    {"\x1b[Z", back_tab},
    // F1..F4: xterm's SS3 letters, rxvt's and old xterm's 11~..14~, the Linux console's ESC [ [.
    {"\x1bOP", function_key(1)},
    {"\x1bOQ", function_key(2)},
    {"\x1bOR", function_key(3)},
    {"\x1bOS", function_key(4)},
    {"\x1b[11~", function_key(1)},
    {"\x1b[12~", function_key(2)},
    {"\x1b[13~", function_key(3)},
    {"\x1b[14~", function_key(4)},
    {"\x1b[15~", function_key(5)},
    {"\x1b[[A", function_key(1)},
    {"\x1b[[B", function_key(2)},
    {"\x1b[[C", function_key(3)},
    {"\x1b[[D", function_key(4)},
    {"\x1b[[E", function_key(5)},
    {"\x1b[17~", function_key(6)},
    {"\x1b[18~", function_key(7)},
    {"\x1b[19~", function_key(8)},
    {"\x1b[20~", function_key(9)},
    {"\x1b[21~", function_key(10)},
    {"\x1b[23~", f11},
    {"\x1b[24~", f12},
    // rxvt's Shift+F3..F10 (the VT220's F13..F20). Its Shift+F1/F2 reuse 23~/24~, which every
    // other terminal sends for F11/F12; those keep the F11/F12 meaning.
    {"\x1b[25~", function_key(3), shift_bit},
    {"\x1b[26~", function_key(4), shift_bit},
    {"\x1b[28~", function_key(5), shift_bit},
    {"\x1b[29~", function_key(6), shift_bit},
    {"\x1b[31~", function_key(7), shift_bit},
    {"\x1b[32~", function_key(8), shift_bit},
    {"\x1b[33~", function_key(9), shift_bit},
    {"\x1b[34~", function_key(10), shift_bit},
    // The numeric keypad in application mode, which a terminal may have been left in: its keys
    // are the characters printed on them.
    {"\x1bOM", character('\r')},
    {"\x1bOX", character('=')},
    {"\x1bOj", character('*')},
    {"\x1bOk", character('+')},
    {"\x1bOl", character(',')},
    {"\x1bOm", character('-')},
    {"\x1bOn", character('.')},
    {"\x1bOo", character('/')},
    {"\x1bOp", character('0')},
    {"\x1bOq", character('1')},
    {"\x1bOr", character('2')},
    {"\x1bOs", character('3')},
    {"\x1bOt", character('4')},
    {"\x1bOu", character('5')},
    {"\x1bOv", character('6')},
    {"\x1bOw", character('7')},
    {"\x1bOx", character('8')},
    {"\x1bOy", character('9')},
});

// Alt+letter scan codes, A to Z: the PC's rows QWERTYUIOP 16.., ASDFGHJKL 30.., ZXCVBNM 44...
constexpr std::array<std::uint8_t, 26> alt_letter_scan_codes{
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,
};
constexpr std::uint8_t alt_o_scan_code = 24;
constexpr std::uint8_t alt_p_scan_code = 25;

// The scan code of Alt with the key that types `c` (ESC c), or 0 when the PC has none.
std::uint8_t alt_scan_code(std::uint8_t c) {
  if (c >= 'a' && c <= 'z') return alt_letter_scan_codes[c - 'a'];
  if (c >= 'A' && c <= 'Z') return alt_letter_scan_codes[c - 'A'];
  if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(120 + (c - '1'));
  switch (c) {
    case '0':
      return 129;
    case '-':
      return 130;
    case '=':
      return 131;
    default:
      return 0;
  }
}

const Binding* find_binding(std::string_view bytes) {
  const auto* found = std::find_if(bindings.begin(), bindings.end(),
                                   [bytes](const Binding& b) { return b.bytes == bytes; });
  return found == bindings.end() ? nullptr : found;
}

// The PC's own precedence when several modifiers are held: Alt, then Ctrl, then Shift.
Key resolve(const Binding& binding, unsigned modifiers) {
  modifiers |= binding.modifiers;
  const KeyCodes& codes = binding.codes;
  if ((modifiers & (alt_bit | meta_bit)) != 0 && codes.alt != 0) return Key{0, codes.alt};
  if ((modifiers & ctrl_bit) != 0 && codes.ctrl != 0) return Key{0, codes.ctrl};
  if ((modifiers & shift_bit) != 0 && codes.shift != 0) return Key{0, codes.shift};
  return codes.plain;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// xterm's modifier parameter "m" (2..16) as a modifier mask.
std::optional<unsigned> modifier_parameter(std::string_view text) {
  if (!all_digits(text) || text.size() > 2) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < 1 || value > 16) return std::nullopt;
  return value - 1;
}

// An escape sequence of three bytes or more, cut where the modifier forms look: its
// introducer (ESC [ or ESC O), its parameter bytes and its final byte.
struct SequenceParts {
  std::string_view intro;
  std::string_view params;
  char final_byte;
  bool csi() const { return intro == "\x1b["; }
};

// The key of the base form `intro body fin`, with `modifiers` added.
std::optional<Key> lookup(std::string_view intro, std::string_view body, char fin,
                          unsigned modifiers) {
  std::string base(intro);
  base += body;
  base += fin;
  if (const Binding* b = find_binding(base)) return resolve(*b, modifiers);
  return std::nullopt;
}

// rxvt: "ESC [ n $" is Shift, "^" Ctrl, "@" Ctrl+Shift on the key of "ESC [ n ~"; the
// modifiers of such a form, nothing for any other.
std::optional<unsigned> rxvt_modifiers(const SequenceParts& seq) {
  if (!seq.csi() || !all_digits(seq.params)) return std::nullopt;
  switch (seq.final_byte) {
    case '$':
      return shift_bit;
    case '^':
      return ctrl_bit;
    case '@':
      return ctrl_bit | shift_bit;
    default:
      return std::nullopt;
  }
}

// xterm: "n ; m ~" and "1 ; m X"; in SS3 also "m X".
std::optional<Key> xterm_modified_key(const SequenceParts& seq) {
  std::string_view number = seq.params;
  std::optional<unsigned> modifiers;
  if (const auto semicolon = seq.params.find(';'); semicolon != std::string_view::npos) {
    number = seq.params.substr(0, semicolon);
    modifiers = modifier_parameter(seq.params.substr(semicolon + 1));
  } else if (!seq.csi()) {
    number = {};
    modifiers = modifier_parameter(seq.params);
  }
  if (!modifiers) return std::nullopt;
  if (seq.final_byte == '~') {
    if (!seq.csi() || !all_digits(number)) return std::nullopt;
    return lookup(seq.intro, number, '~', *modifiers);
  }
  if (!number.empty() && number != "1") return std::nullopt;
  if (!seq.csi()) return lookup(seq.intro, {}, seq.final_byte, *modifiers);
  // xterm moves the modified F1..F4 from SS3 to CSI ("ESC [ 1 ; 2 P"); nothing else moves.
  if (seq.final_byte >= 'P' && seq.final_byte <= 'S')
    return lookup("\x1bO", {}, seq.final_byte, *modifiers);
  return lookup(seq.intro, {}, seq.final_byte, *modifiers);
}

// The key a complete escape sequence stands for, if it is one: a base form from the table, or
// one with rxvt's or xterm's modifiers on top.
std::optional<Key> key_for_sequence(std::string_view seq) {
  if (const Binding* b = find_binding(seq)) return resolve(*b, 0);
  if (seq.size() < 3) return std::nullopt;
  const SequenceParts parts{seq.substr(0, 2), seq.substr(2, seq.size() - 3), seq.back()};
  if (const auto modifiers = rxvt_modifiers(parts))
    return lookup(parts.intro, parts.params, '~', *modifiers);
  return xterm_modified_key(parts);
}

bool is_control(std::uint8_t b) {
  return b < 0x20 || b == 0x7F;
}
bool is_printable(std::uint8_t b) {
  return b >= 0x20 && b < 0x7F;
}
bool is_parameter(std::uint8_t b) {
  return b >= 0x30 && b <= 0x3F;
}
bool is_intermediate(std::uint8_t b) {
  return b >= 0x20 && b <= 0x2F;
}
bool is_final(std::uint8_t b) {
  return b >= 0x40 && b <= 0x7E;
}

// The code page 866 byte for each byte 0x80..0xFF of a single-byte character set, 0 where the
// code page has no printable byte for it; nothing for a set read as UTF-8.
std::optional<std::array<std::uint8_t, 128>> single_byte_table(const TerminalCharset& charset) {
  if (charset.utf8 || !charset.high_bytes) return std::nullopt;
  std::array<std::uint8_t, 128> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const char32_t code_point = (*charset.high_bytes)[i];
    if (code_point == 0) continue;
    if (const auto b = cp866_from_unicode(code_point); b && *b >= 0x80) table[i] = *b;
  }
  return table;
}

}  // namespace

KeyDecoder::KeyDecoder(const TerminalCharset& charset) : high_bytes_(single_byte_table(charset)) {}

void KeyDecoder::feed(std::string_view bytes, Clock::time_point now, std::deque<Key>& out) {
  // Bytes that come after the timeout cannot continue what is held: it is settled first, so that
  // a late caller still gets Esc then 'a' rather than Alt+A.
  settle(now, out);
  for (const char c : bytes) step(static_cast<std::uint8_t>(c), out);
  if (!bytes.empty()) last_byte_at_ = now;
}

void KeyDecoder::settle(Clock::time_point now, std::deque<Key>& out) {
  const auto deadline = settle_deadline();
  if (!deadline || now < *deadline) return;
  // What a prefix means on its own, when nothing followed it in time.
  switch (state_) {
    case State::escape:
      out.push_back(Key{esc_key, 0});
      break;
    case State::ss3:
      if (held_ == "\x1bO") out.push_back(Key{0, alt_o_scan_code});
      break;
    case State::dcs_intro:
      out.push_back(Key{0, alt_p_scan_code});
      break;
    default:
      break;  // an unfinished sequence, string or UTF-8 character is dropped
  }
  reset();
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::settle_deadline() const {
  if (!holding()) return std::nullopt;
  return last_byte_at_ + esc_timeout;
}

bool KeyDecoder::take_break() {
  const bool seen = break_seen_;
  break_seen_ = false;
  return seen;
}

bool KeyDecoder::take_suspend() {
  const bool seen = suspend_seen_;
  suspend_seen_ = false;
  return seen;
}

bool KeyDecoder::holding() const {
  return state_ != State::ground || utf8_bytes_left_ > 0;
}

void KeyDecoder::reset() {
  state_ = State::ground;
  held_.clear();
  held_overflow_ = false;
  mouse_bytes_left_ = 0;
  utf8_code_point_ = 0;
  utf8_bytes_left_ = 0;
}

void KeyDecoder::hold(std::uint8_t byte) {
  if (held_.size() < held_capacity) {
    held_ += static_cast<char>(byte);
  } else {
    held_overflow_ = true;
  }
}

void KeyDecoder::step(std::uint8_t byte, std::deque<Key>& out) {
  switch (state_) {
    case State::ground:
      ground(byte, out);
      return;
    case State::escape:
      escape(byte, out);
      return;
    case State::csi:
      csi_byte(byte, out);
      return;
    case State::linux_fkey:
      linux_fkey_byte(byte, out);
      return;
    case State::mouse:
      mouse_byte(byte, out);
      return;
    case State::ss3:
      ss3_byte(byte, out);
      return;
    case State::dcs_intro:
      dcs_intro_byte(byte, out);
      return;
    case State::string:
      string_byte(byte, out);
      return;
    case State::string_escape:
      string_escape_byte(byte, out);
      return;
  }
}

// Inside a sequence, a control byte other than ESC cannot belong to it: a terminal never sends
// one there, so it is a key typed after a broken sequence. The sequence is dropped and the byte
// decoded afresh, which also keeps a Ctrl+C from ever being lost.
void KeyDecoder::restart(std::uint8_t byte, std::deque<Key>& out) {
  reset();
  step(byte, out);
}

void KeyDecoder::csi_byte(std::uint8_t byte, std::deque<Key>& out) {
  if (held_ == "\x1b[" && leave_csi(byte)) return;
  if (byte == '$' && !held_overflow_ && all_digits(std::string_view(held_).substr(2))) {
    // rxvt ends its Shift forms with '$', which the grammar counts as an intermediate byte.
    end_sequence(byte, out);
  } else if (is_parameter(byte) || is_intermediate(byte)) {
    hold(byte);
  } else if (is_final(byte)) {
    end_sequence(byte, out);
  } else {
    restart(byte, out);
  }
}

bool KeyDecoder::leave_csi(std::uint8_t byte) {
  if (byte == '[') {
    hold(byte);
    state_ = State::linux_fkey;
    return true;
  }
  if (byte == 'M') {
    mouse_bytes_left_ = mouse_report_bytes;
    state_ = State::mouse;
    return true;
  }
  return false;
}

void KeyDecoder::linux_fkey_byte(std::uint8_t byte, std::deque<Key>& out) {
  if (is_printable(byte)) {
    end_sequence(byte, out);
  } else {
    restart(byte, out);
  }
}

void KeyDecoder::mouse_byte(std::uint8_t byte, std::deque<Key>& out) {
  // The report's bytes are raw values plus 32, any of 32..255.
  if (byte < 0x20) {
    restart(byte, out);
  } else if (--mouse_bytes_left_ == 0) {
    reset();
  }
}

void KeyDecoder::ss3_byte(std::uint8_t byte, std::deque<Key>& out) {
  if (is_parameter(byte)) {
    hold(byte);
  } else if (is_printable(byte)) {
    end_sequence(byte, out);
  } else {
    // ESC O followed by something that is no SS3 byte was Alt+O.
    if (held_ == "\x1bO") out.push_back(Key{0, alt_o_scan_code});
    restart(byte, out);
  }
}

void KeyDecoder::dcs_intro_byte(std::uint8_t byte, std::deque<Key>& out) {
  if (is_printable(byte)) {
    state_ = State::string;
  } else {
    out.push_back(Key{0, alt_p_scan_code});
    restart(byte, out);
  }
}

void KeyDecoder::string_byte(std::uint8_t byte, std::deque<Key>& out) {
  if (byte == bel_byte) {
    reset();
  } else if (byte == esc_byte) {
    state_ = State::string_escape;
  } else if (is_control(byte)) {
    restart(byte, out);
  }
  // Everything else (UTF-8 of a window title, say) is the string's body.
}

void KeyDecoder::string_escape_byte(std::uint8_t byte, std::deque<Key>& out) {
  // ESC \ ends the string; ESC with anything else ends it too and starts a new sequence.
  reset();
  if (byte == '\\') return;
  held_.assign(1, static_cast<char>(esc_byte));
  state_ = State::escape;
  if (byte != esc_byte) escape(byte, out);
}

void KeyDecoder::ground(std::uint8_t byte, std::deque<Key>& out) {
  if (utf8_bytes_left_ > 0) {
    utf8_byte(byte, out);
    return;
  }
  if (byte == esc_byte) {
    held_.assign(1, static_cast<char>(esc_byte));
    state_ = State::escape;
  } else if (byte == break_byte) {
    break_seen_ = true;
  } else if (byte == suspend_byte) {
    suspend_seen_ = true;
  } else if (byte == 0x7F || byte == 0x08) {
    out.push_back(Key{backspace_key, 0});
  } else if (byte == 0) {
    // NUL (Ctrl+Space) has no ordinary key; a Key with character 0 would read as extended.
  } else if (byte < 0x80) {
    out.push_back(Key{byte, 0});
  } else if (high_bytes_) {
    if (const std::uint8_t b = (*high_bytes_)[byte - 0x80]; b != 0) out.push_back(Key{b, 0});
  } else {
    utf8_lead(byte);
  }
}

void KeyDecoder::utf8_lead(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    utf8_code_point_ = byte & 0x1Fu;
    utf8_bytes_left_ = 1;
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    utf8_code_point_ = byte & 0x0Fu;
    utf8_bytes_left_ = 2;
    utf8_low_ = byte == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    utf8_high_ = byte == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    utf8_code_point_ = byte & 0x07u;
    utf8_bytes_left_ = 3;
    utf8_low_ = byte == 0xF0 ? 0x90 : 0x80;
    utf8_high_ = byte == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
  }
  // Any other byte at or above 0x80 cannot start a character in UTF-8 and is dropped.
}

void KeyDecoder::utf8_byte(std::uint8_t byte, std::deque<Key>& out) {
  if (byte < utf8_low_ || byte > utf8_high_) {
    // The character is broken; the byte that broke it may start the next key.
    utf8_bytes_left_ = 0;
    ground(byte, out);
    return;
  }
  utf8_code_point_ = (utf8_code_point_ << 6) | (byte & 0x3Fu);
  utf8_low_ = 0x80;
  utf8_high_ = 0xBF;
  if (--utf8_bytes_left_ > 0) return;
  // Only printable code page bytes count: the PC's symbol glyphs for bytes below 32 are no
  // typed characters, and would otherwise turn a typed symbol into a control key.
  if (const auto b = cp866_from_unicode(utf8_code_point_); b && *b >= 0x80) {
    out.push_back(Key{*b, 0});
  }
}

void KeyDecoder::escape(std::uint8_t byte, std::deque<Key>& out) {
  if (byte == esc_byte) {
    // The first ESC had nothing behind it: it was the Esc key, and the second one starts afresh.
    out.push_back(Key{esc_key, 0});
    return;
  }
  switch (byte) {
    case '[':
      hold(byte);
      state_ = State::csi;
      return;
    case 'O':
      hold(byte);
      state_ = State::ss3;
      return;
    case 'P':
      state_ = State::dcs_intro;
      return;
    case ']':
    case '^':
    case '_':
      state_ = State::string;  // OSC, PM, APC
      return;
    default:
      break;
  }
  reset();
  if (is_printable(byte)) {
    if (const std::uint8_t code = alt_scan_code(byte); code != 0) {
      out.push_back(Key{0, code});
      return;
    }
  }
  // Alt with a key that has no Alt code of its own arrives as that key, as Shift does.
  ground(byte, out);
}

void KeyDecoder::end_sequence(std::uint8_t final_byte, std::deque<Key>& out) {
  hold(final_byte);
  if (!held_overflow_) {
    if (const auto key = key_for_sequence(held_)) out.push_back(*key);
  }
  reset();
}

}  // namespace vexa
