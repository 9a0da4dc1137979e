// The off, WAV and console speakers, the band-limited square-wave synthesis shared by the WAV and
// ALSA speakers, and make_speaker.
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

constexpr int residual_phases = 256;  // table entries per sample of the step's width
constexpr double kernel_cutoff_hz = 22000.0;
constexpr double samples_per_tick = 2048.0 * synth_sample_rate_hz / pit_clock_hz;
constexpr double no_stop = std::numeric_limits<double>::infinity();

// The band-limited unit step: the running integral of a Blackman-Harris windowed sinc with its
// cutoff at 22 kHz, tabulated over [-W, W] samples. The window's -92 dB side lobes and 3 kHz
// main lobe put everything above 25 kHz, all that could fold back below 20 kHz, far down.
const std::vector<double>& band_limited_step() {
  static const std::vector<double> table = [] {
    constexpr int half_width = SquareWaveSynth::kernel_half_width;
    constexpr int entries = 2 * half_width * residual_phases;
    constexpr int refine = 8;  // integration points between table entries
    constexpr double fc = kernel_cutoff_hz / synth_sample_rate_hz;
    const auto kernel = [&](double x) {
      const double u = (x + half_width) / (2.0 * half_width);
      const double window = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * u) +
                            0.14128 * std::cos(4 * std::numbers::pi * u) -
                            0.01168 * std::cos(6 * std::numbers::pi * u);
      const double y = 2.0 * fc * x;
      const double sinc = y == 0.0 ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
      return 2.0 * fc * sinc * window;
    };
    const double dx = 1.0 / (residual_phases * refine);
    std::vector<double> step(entries + 1, 0.0);
    double sum = 0.0;
    double previous = kernel(-half_width);
    for (int i = 1; i <= entries * refine; ++i) {
      const double value = kernel(-half_width + i * dx);
      sum += 0.5 * (previous + value) * dx;
      previous = value;
      if (i % refine == 0) step[i / refine] = sum;
    }
    for (double& v : step) v /= sum;  // exactly 0 before and 1 after
    return step;
  }();
  return table;
}

// The band-limited step at x samples after its edge, for -W < x < W.
double step_at(double x) {
  const std::vector<double>& table = band_limited_step();
  const double position = (x + SquareWaveSynth::kernel_half_width) * residual_phases;
  const auto index = static_cast<std::size_t>(position);
  if (index + 1 >= table.size()) return 1.0;
  const double fraction = position - static_cast<double>(index);
  return table[index] + fraction * (table[index + 1] - table[index]);
}

double half_period_samples(std::uint16_t divisor) {
  return divisor * (synth_sample_rate_hz / 2.0) / pit_clock_hz;
}

void put_le(std::uint8_t* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

double sample_of_tick(std::uint64_t tick) {
  return static_cast<double>(tick) * samples_per_tick;
}

bool audible_divisor(std::uint16_t divisor) {
  return divisor != 0 && pit_clock_hz / divisor <= audible_limit_hz;
}

// --- SquareWaveSynth -------------------------------------------------------------------------

SquareWaveSynth::SquareWaveSynth() {
  band_limited_step();
}

void SquareWaveSynth::change(std::uint16_t divisor, double at) {
  at = std::max(at, static_cast<double>(position_));
  if (!changes_.empty()) at = std::max(at, changes_.back().at);
  changes_.push_back({divisor, at});
}

bool SquareWaveSynth::quiet() const {
  return !running_ && edges_.empty() && envelope_ == 0.0 && changes_.empty();
}

void SquareWaveSynth::generate_edges(double horizon) {
  for (;;) {
    const Change* next = generator_next_ < changes_.size() ? &changes_[generator_next_] : nullptr;
    if (!running_) {
      if (next == nullptr || next->at > horizon) return;
      ++generator_next_;
      told_divisor_ = next->divisor;
      if (audible_divisor(next->divisor)) {
        // From rest the wave starts with an edge where the tone starts.
        running_ = true;
        sounding_divisor_ = next->divisor;
        next_edge_ = next->at;
        stop_after_ = no_stop;
      }
      continue;
    }
    if (next != nullptr && next->at <= next_edge_ && next->at <= horizon) {
      ++generator_next_;
      const bool was_audible = audible_divisor(told_divisor_);
      told_divisor_ = next->divisor;
      if (audible_divisor(told_divisor_)) {
        stop_after_ = no_stop;
      } else if (was_audible) {
        // Ring on at the old pitch while the amplitude ramps down, then rest.
        stop_after_ = next->at + ramp_samples;
      }
      continue;
    }
    if (next_edge_ > horizon) return;
    if (!audible_divisor(told_divisor_) && next_edge_ >= stop_after_) {
      running_ = false;
      continue;
    }
    generator_level_ = -generator_level_;
    edges_.push_back({next_edge_, 2.0 * generator_level_});
    if (audible_divisor(told_divisor_)) sounding_divisor_ = told_divisor_;
    next_edge_ += half_period_samples(sounding_divisor_);
  }
}

void SquareWaveSynth::render(std::span<std::int16_t> out) {
  const double end = static_cast<double>(position_ + out.size());
  generate_edges(end + kernel_half_width);
  if (!running_ && edges_.empty() && envelope_ == 0.0 && envelope_target_ == 0.0 &&
      (changes_.empty() || changes_.front().at >= end)) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    position_ += out.size();
    return;
  }
  constexpr double ramp_step = 1.0 / ramp_samples;
  for (std::int16_t& sample : out) {
    const auto n = static_cast<double>(position_);
    while (!changes_.empty() && changes_.front().at <= n) {
      envelope_target_ = audible_divisor(changes_.front().divisor) ? 1.0 : 0.0;
      changes_.pop_front();
      --generator_next_;  // the generator has always passed it: its horizon lies ahead
    }
    if (envelope_ < envelope_target_) {
      envelope_ = std::min(envelope_target_, envelope_ + ramp_step);
    } else if (envelope_ > envelope_target_) {
      envelope_ = envelope_ - ramp_step < ramp_step / 2 ? 0.0 : envelope_ - ramp_step;
    }
    while (edges_passed_ < edges_.size() && edges_[edges_passed_].at <= n) {
      output_level_ += edges_[edges_passed_].delta;
      ++edges_passed_;
    }
    while (!edges_.empty() && edges_.front().at <= n - kernel_half_width) {
      edges_.pop_front();
      --edges_passed_;
    }
    double value = output_level_;
    for (const Edge& edge : edges_) {
      const double x = n - edge.at;
      if (x <= -kernel_half_width) break;
      value += edge.delta * (step_at(x) - (x >= 0.0 ? 1.0 : 0.0));
    }
    const double scaled = std::round(amplitude * envelope_ * value);
    sample = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
    ++position_;
  }
}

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
