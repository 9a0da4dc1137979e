// The off, WAV and console speakers, and make_speaker.
#include "linux/speakers.hpp"
#include "linux/thread_signals.hpp"

#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#if VEXAMENU_HAVE_ALSA
#include "linux/alsa_speaker.hpp"
#endif

namespace vexa {

namespace {

void put_le(std::uint8_t* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// --- WavSpeaker ------------------------------------------------------------------------------

std::array<std::uint8_t, wav_header_bytes> wav_header(std::uint64_t data_bytes) {
  // The RIFF size (36 + data) must fit 32 bits too, and the data stays whole samples.
  constexpr std::uint64_t largest_data_bytes = (0xFFFFFFFFu - 36u) & ~std::uint64_t{1};
  const auto data = static_cast<std::uint32_t>(std::min(data_bytes, largest_data_bytes));
  std::array<std::uint8_t, wav_header_bytes> header{};
  const auto text = [&](int at, const char* four) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<std::uint8_t>(four[i]);
  };
  text(0, "RIFF");
  put_le(&header[4], 36 + data, 4);
  text(8, "WAVE");
  text(12, "fmt ");
  put_le(&header[16], 16, 4);                        // format chunk size
  put_le(&header[20], 1, 2);                         // PCM
  put_le(&header[22], 1, 2);                         // mono
  put_le(&header[24], synth_sample_rate_hz, 4);      // frames per second
  put_le(&header[28], synth_sample_rate_hz * 2, 4);  // bytes per second
  put_le(&header[32], 2, 2);                         // bytes per frame
  put_le(&header[34], 16, 2);                        // bits per sample
  text(36, "data");
  put_le(&header[40], data, 4);
  return header;
}

std::unique_ptr<WavSpeaker> WavSpeaker::open(const std::string& path) {
  // Close-on-exec: the scanner and its interpreter have no business with the file.
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return nullptr;
  // A large buffer keeps file-system writes, which the player's thread would wait for, rare.
  std::setvbuf(file, nullptr, _IOFBF, std::size_t{1} << 20);
  std::unique_ptr<WavSpeaker> speaker(new WavSpeaker(file));
  const std::array<std::uint8_t, wav_header_bytes> header = wav_header(0);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) speaker->failed_ = true;
  return speaker;
}

WavSpeaker::~WavSpeaker() {
  // A tone still sounding ends where the last change was; then the wave rings out.
  synth_.change(0, static_cast<double>(synth_.position()));
  constexpr std::uint64_t tail_limit = synth_sample_rate_hz;
  const std::uint64_t limit = synth_.position() + tail_limit;
  while (!synth_.quiet() && synth_.position() < limit) render_until(synth_.position() + 256);
  fix_up_header();
  std::fclose(file_);
}

void WavSpeaker::sound(std::uint16_t divisor, std::uint64_t tick) {
  double at = sample_of_tick(tick) - static_cast<double>(skipped_samples_);
  // Everything up to the kernel's reach before this change is settled now.
  const auto settled = [&] { return std::floor(at) - SquareWaveSynth::kernel_half_width; };
  const auto position = [&] { return static_cast<double>(synth_.position()); };
  // What sounds or rings out before the change is written in full; only then is the rest of the
  // stretch a silence that may be cut.
  constexpr double step = 4096;
  while (!synth_.quiet() && settled() > position()) {
    render_until(static_cast<std::uint64_t>(std::min(settled(), position() + step)));
  }
  const double silence = settled() - position();
  if (synth_.quiet() && silence > static_cast<double>(wav_longest_silence_samples)) {
    const double cut = std::floor(silence - static_cast<double>(wav_longest_silence_samples));
    skipped_samples_ += static_cast<std::uint64_t>(cut);
    at -= cut;
  }
  if (settled() > position()) render_until(static_cast<std::uint64_t>(settled()));
  synth_.change(divisor, at);
}

void WavSpeaker::silence(std::uint64_t tick) {
  sound(0, tick);
  fix_up_header();
}

void WavSpeaker::suspend() {
  fix_up_header();
}

void WavSpeaker::render_until(std::uint64_t end) {
  constexpr std::size_t chunk = 4096;
  std::array<std::uint8_t, chunk * 2> bytes{};
  buffer_.resize(chunk);
  while (synth_.position() < end) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - synth_.position()));
    synth_.render(std::span(buffer_.data(), count));
    if (failed_) continue;
    for (std::size_t i = 0; i < count; ++i) {
      put_le(&bytes[2 * i], static_cast<std::uint16_t>(buffer_[i]), 2);
    }
    if (std::fwrite(bytes.data(), 2, count, file_) != count) failed_ = true;
  }
}

void WavSpeaker::fix_up_header() {
  // The sizes are taken from the file itself, so that they hold whatever writes went through.
  if (std::fflush(file_) != 0) failed_ = true;
  const int fd = ::fileno(file_);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t data = size > wav_header_bytes ? (size - wav_header_bytes) & ~1ull : 0;
  const std::array<std::uint8_t, wav_header_bytes> header = wav_header(data);
  // pwrite leaves the stream's position where the samples go on.
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, header.data(), header.size(), 0);
}

// --- ConsoleSpeaker --------------------------------------------------------------------------

void hold_console_speaker_off(bool off) noexcept {
  console_speaker_held_off.store(off);
  if (!off) return;
  const int fd = console_speaker_fd.load();
  if (fd >= 0) ::ioctl(fd, KIOCSOUND, 0);
}

std::unique_ptr<ConsoleSpeaker> ConsoleSpeaker::open(int terminal_fd) {
  if (terminal_fd < 0) return nullptr;
  char keyboard_type = 0;
  // Only a virtual console answers KDGKBTYPE; a pseudo-terminal or a file does not.
  if (::ioctl(terminal_fd, KDGKBTYPE, &keyboard_type) != 0) return nullptr;
  if (::ioctl(terminal_fd, KIOCSOUND, 0) != 0) return nullptr;  // not ours to sound
  // From here on a stop or a fatal signal switches this speaker off (thread_signals.hpp).
  console_speaker_fd.store(terminal_fd);
  return std::unique_ptr<ConsoleSpeaker>(new ConsoleSpeaker(terminal_fd));
}

ConsoleSpeaker::~ConsoleSpeaker() {
  int ours = fd_;
  console_speaker_fd.compare_exchange_strong(ours, -1);
  ::ioctl(fd_, KIOCSOUND, 0);
}

void ConsoleSpeaker::sound(std::uint16_t divisor, std::uint64_t) {
  if (console_speaker_held_off.load()) return;
  if (::ioctl(fd_, KIOCSOUND, static_cast<unsigned long>(divisor)) != 0) {
    throw std::runtime_error("console speaker failed");
  }
  // A handler that switched the speaker off between the look above and the ioctl would
  // otherwise leave it sounding for good.
  if (console_speaker_held_off.load()) ::ioctl(fd_, KIOCSOUND, 0);
}

void ConsoleSpeaker::silence(std::uint64_t) {
  if (::ioctl(fd_, KIOCSOUND, 0) != 0) throw std::runtime_error("console speaker failed");
}

void ConsoleSpeaker::suspend() {
  ::ioctl(fd_, KIOCSOUND, 0);
}

// --- make_speaker ----------------------------------------------------------------------------

namespace {

std::unique_ptr<Speaker> open_alsa([[maybe_unused]] std::string_view device) {
#if VEXAMENU_HAVE_ALSA
  return AlsaSpeaker::open(std::string(device));
#else
  return nullptr;
#endif
}

}  // namespace

std::optional<SoundSetting> parse_sound_setting(std::string_view value) {
  using Kind = SoundSetting::Kind;
  const auto with_target = [&](std::string_view prefix, Kind kind) -> std::optional<SoundSetting> {
    if (value.size() == prefix.size()) return std::nullopt;
    return SoundSetting{kind, std::string(value.substr(prefix.size()))};
  };
  if (value.empty() || value == "auto") return SoundSetting{Kind::automatic, ""};
  if (value == "alsa") return SoundSetting{Kind::alsa, "default"};
  if (value.starts_with("alsa:")) return with_target("alsa:", Kind::alsa);
  if (value == "console") return SoundSetting{Kind::console, ""};
  if (value.starts_with("wav:")) return with_target("wav:", Kind::wav);
  if (value == "off") return SoundSetting{Kind::off, ""};
  return std::nullopt;
}

std::unique_ptr<Speaker> open_speaker(const SoundSetting& setting, int terminal_fd) {
  std::unique_ptr<Speaker> chosen;
  switch (setting.kind) {
    case SoundSetting::Kind::automatic:
      chosen = open_alsa("default");
      if (!chosen) chosen = ConsoleSpeaker::open(terminal_fd);
      break;
    case SoundSetting::Kind::alsa:
      chosen = open_alsa(setting.target);
      break;
    case SoundSetting::Kind::console:
      chosen = ConsoleSpeaker::open(terminal_fd);
      break;
    case SoundSetting::Kind::wav:
      chosen = WavSpeaker::open(setting.target);
      break;
    case SoundSetting::Kind::off:
      break;
  }
  return chosen;
}

std::unique_ptr<Speaker> make_speaker(std::string_view setting, int terminal_fd) {
  std::unique_ptr<Speaker> chosen;
  if (const std::optional<SoundSetting> understood = parse_sound_setting(setting)) {
    chosen = open_speaker(*understood, terminal_fd);
  }
  if (!chosen) chosen = std::make_unique<OffSpeaker>();
  return chosen;
}

// --- DeferredSpeaker -------------------------------------------------------------------------

void DeferredSpeaker::prepare() {
  {
    const std::lock_guard lock(mutex_);
    if (prepared_) return;
  }
  // Opened without the lock held, so that tones told meanwhile are only noted, not held up.
  std::unique_ptr<Speaker> opened = open_ ? open_() : nullptr;
  const std::lock_guard lock(mutex_);
  prepared_ = true;
  speaker_ = std::move(opened);
  if (speaker_) {
    for (const Change& change : early_) tell(*speaker_, change);
    // A child program that started while the device was being opened must not hear it.
    if (suspended_) speaker_->suspend();
  }
  early_.clear();
  early_.shrink_to_fit();
}

void DeferredSpeaker::tell(Speaker& speaker, const Change& change) {
  if (change.divisor == 0) {
    speaker.silence(change.tick);
  } else {
    speaker.sound(change.divisor, change.tick);
  }
}

void DeferredSpeaker::sound(std::uint16_t divisor, std::uint64_t tick) {
  const std::lock_guard lock(mutex_);
  if (speaker_) {
    tell(*speaker_, Change{divisor, tick});
  } else if (!prepared_) {
    early_.push_back(Change{divisor, tick});
  }
}

void DeferredSpeaker::suspend() {
  const std::lock_guard lock(mutex_);
  suspended_ = true;
  if (speaker_) speaker_->suspend();
}

void DeferredSpeaker::resume() {
  const std::lock_guard lock(mutex_);
  suspended_ = false;
  if (speaker_) speaker_->resume();
}

bool DeferredSpeaker::failed_to_open() const {
  const std::lock_guard lock(mutex_);
  return prepared_ && !speaker_;
}

}  // namespace vexa
