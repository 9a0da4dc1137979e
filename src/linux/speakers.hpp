// The Linux speakers behind ToneGenerator, the square-wave synthesis they share, and the choice
// among them by the VEXAMENU_SOUND setting.
//
// VEXAMENU_SOUND values (make_speaker):
//   auto, empty or unset  the first of alsa (default device) and console that opens, else off
//   alsa                  ALSA's "default" PCM (which reaches PulseAudio or PipeWire)
//   alsa:DEVICE           the named ALSA PCM
//   console               the PC speaker through the Linux virtual console (KIOCSOUND); only when
//                         the terminal is a virtual console
//   wav:FILE              writes what the speaker would play into FILE (mono, 16-bit, 48 kHz),
//                         sample-exact to the player's timeline while sound plays; a silence
//                         longer than a second is cut to one second
//   off                   silence; the tones keep their timing
// Anything else is not understood (parse_sound_setting), which the program refuses before it
// starts. A device that does not open falls back to silence; one that fails while running goes
// quiet and the program carries on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/tone_generator.hpp"
#include "terminal/square_wave_synth.hpp"

namespace vexa {

// Silence, with the same timing.
class OffSpeaker : public Speaker {
 public:
  void sound(std::uint16_t, std::uint64_t) override {}
  void silence(std::uint64_t) override {}
};

inline constexpr std::size_t wav_header_bytes = 44;
// The longest silence a WAV file keeps. Idle time would otherwise fill the disk at about 96 KB a
// second, and be written all at once, on the player's thread, when the next tone comes.
inline constexpr std::uint64_t wav_longest_silence_samples = synth_sample_rate_hz;

// The header of a mono 16-bit 48 kHz PCM file holding `data_bytes` of samples; a size beyond what
// the format's 32-bit fields can say is given as the largest they can.
std::array<std::uint8_t, wav_header_bytes> wav_header(std::uint64_t data_bytes);

// Writes the wave into a WAV file, sample 0 being tick 0 of the player's timeline. While sound
// plays or rings out the file follows the timeline sample for sample; a silence longer than
// wav_longest_silence_samples (the player idle, or an inaudible pitch) is cut to that length,
// by whole samples, so the wave's phase is kept. The header is fixed up, to what is on the disk,
// whenever the sound stops, before a child program runs (suspend) and on destruction, so a
// program killed in between leaves a valid file up to its last stop. A write error turns it
// silent.
class WavSpeaker : public Speaker {
 public:
  // nullptr when the file cannot be created.
  static std::unique_ptr<WavSpeaker> open(const std::string& path);
  ~WavSpeaker() override;
  WavSpeaker(const WavSpeaker&) = delete;
  WavSpeaker& operator=(const WavSpeaker&) = delete;

  void sound(std::uint16_t divisor, std::uint64_t tick) override;
  void silence(std::uint64_t tick) override;
  void suspend() override;

 private:
  explicit WavSpeaker(std::FILE* file) : file_(file) {}
  void render_until(std::uint64_t end);
  void fix_up_header();

  std::FILE* file_ = nullptr;
  bool failed_ = false;
  SquareWaveSynth synth_{};
  std::vector<std::int16_t> buffer_;
  std::uint64_t skipped_samples_ = 0;  // silence cut out so far
};

// The PC speaker of a Linux virtual console: KIOCSOUND takes the timer divisor itself.
class ConsoleSpeaker : public Speaker {
 public:
  // nullptr unless `terminal_fd` is a Linux virtual console that lets us sound it.
  static std::unique_ptr<ConsoleSpeaker> open(int terminal_fd);
  ~ConsoleSpeaker() override;
  ConsoleSpeaker(const ConsoleSpeaker&) = delete;
  ConsoleSpeaker& operator=(const ConsoleSpeaker&) = delete;

  void sound(std::uint16_t divisor, std::uint64_t tick) override;
  void silence(std::uint64_t tick) override;
  void suspend() override;

 private:
  explicit ConsoleSpeaker(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A VEXAMENU_SOUND value as understood: which speaker, and its ALSA device or WAV file.
struct SoundSetting {
  enum class Kind { automatic, alsa, console, wav, off };
  Kind kind = Kind::automatic;
  std::string target;
  friend bool operator==(const SoundSetting&, const SoundSetting&) = default;
};

// nullopt for a value that is not understood ("foo", "wav:" or "alsa:" with nothing behind).
// Cheap: it opens nothing.
std::optional<SoundSetting> parse_sound_setting(std::string_view value);

// The speaker of a setting, opened; nullptr when its device or file does not open (for auto:
// when none does, and for off: always, as silence needs none).
std::unique_ptr<Speaker> open_speaker(const SoundSetting& setting, int terminal_fd);

// The speaker named by a VEXAMENU_SOUND value (see the top of this file); never nullptr: silence
// for a value that is not understood or a device that does not open.
std::unique_ptr<Speaker> make_speaker(std::string_view setting, int terminal_fd);

// A speaker opened late, by `open` on the player's thread at its prepare(), so that probing a
// device (and building the synthesis table) never stands between the program's start and its
// first frame. Changes told before then are kept and handed on, in order, once it is open; when
// `open` gives nothing, silence. Safe to call from any thread.
class DeferredSpeaker : public Speaker {
 public:
  using Opener = std::function<std::unique_ptr<Speaker>()>;
  explicit DeferredSpeaker(Opener open) : open_(std::move(open)) {}

  void prepare() override;
  void sound(std::uint16_t divisor, std::uint64_t tick) override;
  void silence(std::uint64_t tick) override { sound(0, tick); }
  void suspend() override;
  void resume() override;

  // Whether prepare() has run and `open` gave no speaker.
  bool failed_to_open() const;

 private:
  struct Change {
    std::uint16_t divisor = 0;  // 0: silence
    std::uint64_t tick = 0;
  };
  static void tell(Speaker& speaker, const Change& change);

  Opener open_;
  mutable std::mutex mutex_;
  bool prepared_ = false;
  bool suspended_ = false;  // between suspend() and resume(), whether open or not yet
  std::unique_ptr<Speaker> speaker_;
  std::vector<Change> early_;  // told before the speaker was open
};

}  // namespace vexa
