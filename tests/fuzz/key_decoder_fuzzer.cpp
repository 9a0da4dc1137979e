// Fuzz target for KeyDecoder: terminal input is outside data, so random bytes in random splits and
// at random times must never crash it, and must keep these promises:
//  - the keys do not depend on how bytes that arrive together are split across feeds;
//  - a deadline, when one is reported, lies after the feed that left the partial sequence, and a
//    settle at that deadline leaves nothing held;
//  - no Ctrl+C, NUL or DEL byte comes out as a character key, and no extended key has scan code 0;
//  - a complete sequence amid plain ASCII yields exactly the ASCII keys and at most its one key
//    (the known key when the sequence is a known one): nothing of a sequence leaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/key_decoder.hpp"

namespace {

using vexa::Key;
using vexa::KeyDecoder;
using Clock = KeyDecoder::Clock;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1h;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "key decoder invariant broken: %s\n", what);
    std::abort();
  }
}

// Deterministic split points and times, drawn from the input itself.
class Random {
 public:
  explicit Random(std::string_view data) {
    for (const char c : data) state_ = (state_ ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ULL;
  }
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_ = 0xCBF29CE484222325ULL;
};

struct Outcome {
  std::vector<Key> keys;
  bool broke = false;
};

void check_key(const Key& key) {
  if (key.extended()) {
    check(key.scan_code != 0, "extended key without scan code");
  } else {
    check(key.character != 3, "Ctrl+C came out as a key");
    check(key.character != 0x7F, "DEL came out as a key");
  }
}

// Feeds `bytes` in random pieces, all at `now`, then settles once the terminal is quiet.
Outcome decode_in_pieces(std::string_view bytes, Random& random, bool one_piece) {
  KeyDecoder decoder;
  std::deque<Key> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = one_piece ? bytes.size() : 1 + random.below(bytes.size() - at);
    decoder.feed(bytes.substr(at, n), t0, out);
    at += n;
  }
  if (const auto deadline = decoder.settle_deadline()) decoder.settle(*deadline, out);
  check(!decoder.settle_deadline().has_value(), "partial state left after settle");
  for (const Key& key : out) check_key(key);
  return Outcome{{out.begin(), out.end()}, decoder.take_break()};
}

void check_split_invariance(std::string_view bytes) {
  Random random(bytes);
  const Outcome whole = decode_in_pieces(bytes, random, true);
  const Outcome pieces = decode_in_pieces(bytes, random, false);
  check(whole.keys == pieces.keys, "keys depend on the split");
  check(whole.broke == pieces.broke, "break depends on the split");
}

void check_timed_feeds(std::string_view bytes) {
  Random random(bytes);
  KeyDecoder decoder;
  std::deque<Key> out;
  Clock::time_point now = t0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = 1 + random.below(bytes.size() - at);
    decoder.feed(bytes.substr(at, n), now, out);
    at += n;
    if (const auto deadline = decoder.settle_deadline()) {
      check(*deadline > now, "deadline not after the feed that left it");
    }
    now += std::chrono::milliseconds(random.below(2 * KeyDecoder::esc_timeout.count()));
    if (random.below(4) == 0) decoder.settle(now, out);
  }
  if (const auto deadline = decoder.settle_deadline()) decoder.settle(*deadline, out);
  check(!decoder.settle_deadline().has_value(), "partial state left after settle");
  for (const Key& key : out) check_key(key);
}

struct Known {
  std::string_view bytes;
  Key key;
};

constexpr Known known[] = {
    {"\x1b[A", {0, 72}},      {"\x1b[1;5D", {0, 115}}, {"\x1bOP", {0, 59}},
    {"\x1b[[E", {0, 63}},     {"\x1b[24$", {0, 136}},  {"\x1b[2^", {0, 146}},
    {"\x1b[Z", {0, 15}},      {"\x1b[6;3~", {0, 161}}, {"\x1bOc", {0, 116}},
    {"\x1bq", {0, 16}},       {"\x1b[3~", {0, 83}},    {"\x1bO5A", {0, 141}},
    {"\x1b[23;2~", {0, 135}}, {"\x1b[11^", {0, 94}},   {"\x1b=", {0, 131}},
};
constexpr std::size_t known_count = sizeof(known) / sizeof(known[0]);

std::uint8_t in_range(std::uint8_t b, std::uint8_t low, std::uint8_t high) {
  return static_cast<std::uint8_t>(low + b % (high - low + 1));
}

// A complete sequence built from `data`, of a kind the decoder must swallow or turn into one key.
std::string generated_sequence(std::uint8_t kind, std::string_view data) {
  std::string seq;
  auto byte_at = [&](std::size_t i) {
    return i < data.size() ? static_cast<std::uint8_t>(data[i]) : std::uint8_t{0};
  };
  const std::size_t length = data.empty() ? 0 : byte_at(0) % 8;
  switch (kind % 4) {
    case 0: {  // CSI: parameter bytes and a final byte
      seq = "\x1b[";
      for (std::size_t i = 1; i <= length; ++i)
        seq += static_cast<char>(in_range(byte_at(i), 0x30, 0x3F));
      std::uint8_t final_byte = in_range(byte_at(length + 1), 0x40, 0x7E);
      // Directly after ESC [ these two start longer forms (Linux F-keys, mouse reports).
      if (length == 0 && (final_byte == '[' || final_byte == 'M')) final_byte = 'A';
      seq += static_cast<char>(final_byte);
      break;
    }
    case 1: {  // SS3
      seq = "\x1bO";
      for (std::size_t i = 1; i <= length; ++i)
        seq += static_cast<char>(in_range(byte_at(i), 0x30, 0x3F));
      seq += static_cast<char>(in_range(byte_at(length + 1), 0x40, 0x7E));
      break;
    }
    case 2: {  // OSC string, ended by BEL or ST
      seq = "\x1b]";
      for (std::size_t i = 1; i <= length; ++i)
        seq += static_cast<char>(in_range(byte_at(i), 0x20, 0x7E));
      seq += (byte_at(length + 1) % 2 == 0) ? "\x07" : "\x1b\\";
      break;
    }
    default: {  // X10 mouse report: three raw bytes of 32..255
      seq = "\x1b[M";
      for (std::size_t i = 1; i <= 3; ++i)
        seq += static_cast<char>(in_range(byte_at(i), 0x20, 0xFF));
      break;
    }
  }
  return seq;
}

std::string plain_ascii(std::string_view data, std::size_t max_length) {
  std::string text;
  for (std::size_t i = 0; i < data.size() && i < max_length; ++i) {
    text += static_cast<char>(in_range(static_cast<std::uint8_t>(data[i]), 0x20, 0x7E));
  }
  return text;
}

void check_embedded_sequence(std::string_view data) {
  if (data.empty()) return;
  const auto selector = static_cast<std::uint8_t>(data[0]);
  data.remove_prefix(1);
  const std::string prefix = plain_ascii(data.substr(0, data.size() / 3), 16);
  const std::string suffix = plain_ascii(data.substr(data.size() / 3, data.size() / 3), 16);
  const std::string_view rest = data.substr(2 * (data.size() / 3));

  const bool is_known = selector < 2 * known_count && selector % 2 == 0;
  const std::string seq =
      is_known ? std::string(known[selector / 2].bytes) : generated_sequence(selector, rest);

  const std::string input = prefix + seq + suffix;
  Random random(input);
  const Outcome got = decode_in_pieces(input, random, false);
  check(!got.broke, "break from a sequence without Ctrl+C");
  check(got.keys.size() >= prefix.size() + suffix.size() &&
            got.keys.size() <= prefix.size() + suffix.size() + 1,
        "a sequence amid text gave more than one key or ate text");
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    check(got.keys[i] == Key{static_cast<std::uint8_t>(prefix[i]), 0}, "text before changed");
  }
  const std::size_t suffix_start = got.keys.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    check(got.keys[suffix_start + i] == Key{static_cast<std::uint8_t>(suffix[i]), 0},
          "text after changed");
  }
  if (is_known) {
    check(got.keys.size() == prefix.size() + suffix.size() + 1, "known sequence gave no key");
    check(got.keys[prefix.size()] == known[selector / 2].key, "known sequence gave the wrong key");
  } else if (selector % 4 == 2 || selector % 4 == 3) {
    check(got.keys.size() == prefix.size() + suffix.size(), "string or mouse report gave a key");
  } else if (selector % 4 == 0 && got.keys.size() > prefix.size() + suffix.size()) {
    check(got.keys[prefix.size()].extended(), "CSI sequence gave a character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_split_invariance(bytes);
  check_timed_feeds(bytes);
  check_embedded_sequence(bytes);
  return 0;
}
