// AlsaSpeaker: ALSA PCM output of the shared square-wave synthesis.
#include "linux/alsa_speaker.hpp"
#include "linux/thread_signals.hpp"

#include <cerrno>
#include <vector>

namespace vexa {

namespace {

constexpr unsigned buffer_latency_us = 10000;
constexpr long chunk_frames = 120;  // 2.5 ms per write
constexpr long buffer_frames = synth_sample_rate_hz / 1000 * buffer_latency_us / 1000;
// The writer fills the device's buffer ahead of real time, so the timeline must lead it by more
// than the buffer, plus the synthesis kernel's look-ahead and some scheduling slack.
constexpr double lead_samples = 0.015 * synth_sample_rate_hz;
// Silence written for this long lets the stream stop until the next tone.
constexpr long idle_after_frames = synth_sample_rate_hz / 20;
constexpr int wait_timeout_ms = 100;
constexpr int stalled_after_timeouts = 20;

void swallow_alsa_message(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

std::unique_ptr<AlsaSpeaker> AlsaSpeaker::open(const std::string& device) {
  snd_lib_error_set_handler(swallow_alsa_message);
  std::unique_ptr<AlsaSpeaker> speaker(new AlsaSpeaker(device));
  if (!speaker->open_pcm()) return nullptr;
  speaker->start_writer();
  return speaker;
}

AlsaSpeaker::~AlsaSpeaker() {
  stop_writer();
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
}

bool AlsaSpeaker::open_pcm() {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    return false;
  }
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                         synth_sample_rate_hz, 1, buffer_latency_us) < 0) {
    snd_pcm_close(pcm);
    return false;
  }
  pcm_ = pcm;
  return true;
}

void AlsaSpeaker::sound(std::uint16_t divisor, std::uint64_t tick) {
  const std::lock_guard lock(mutex_);
  if (failed_ || pcm_ == nullptr) return;
  if (!anchored_) {
    anchored_ = true;
    anchor_tick_ = tick;
    anchor_sample_ = static_cast<double>(synth_.position()) + lead_samples;
  }
  synth_.change(divisor, anchor_sample_ + sample_of_tick(tick) - sample_of_tick(anchor_tick_));
  wake_.notify_all();
}

void AlsaSpeaker::silence(std::uint64_t tick) {
  sound(0, tick);
}

void AlsaSpeaker::suspend() {
  stop_writer();
  const std::lock_guard lock(mutex_);
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
  pcm_ = nullptr;
  anchored_ = false;
  synth_ = SquareWaveSynth{};
}

void AlsaSpeaker::resume() {
  {
    const std::lock_guard lock(mutex_);
    if (pcm_ != nullptr || failed_) return;
    if (!open_pcm()) {
      failed_ = true;  // the device went away while the child ran: carry on silent
      return;
    }
  }
  start_writer();
}

bool AlsaSpeaker::failed() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

void AlsaSpeaker::start_writer() {
  stop_.store(false);
  writer_ = start_helper_thread([this] { writer_loop(); });
}

void AlsaSpeaker::stop_writer() {
  if (!writer_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    // Whatever still sounds ends here and rings out through its ramp.
    synth_.change(0, static_cast<double>(synth_.position()));
    stop_.store(true);
    wake_.notify_all();
  }
  writer_.join();
}

bool AlsaSpeaker::write_frames(const std::int16_t* frames, long count) {
  int timeouts = 0;
  while (count > 0) {
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, frames, count);
    if (written == -EAGAIN) {
      const int ready = snd_pcm_wait(pcm_, wait_timeout_ms);
      if (ready == 0 && (++timeouts >= stalled_after_timeouts || stop_.load())) return false;
      if (ready < 0 && snd_pcm_recover(pcm_, ready, 1) < 0) return false;
      continue;
    }
    if (written < 0) {
      if (snd_pcm_recover(pcm_, static_cast<int>(written), 1) < 0) return false;
      continue;
    }
    frames += written;
    count -= written;
    timeouts = 0;
  }
  return true;
}

void AlsaSpeaker::writer_loop() {
  std::vector<std::int16_t> chunk(chunk_frames);
  std::unique_lock lock(mutex_);
  bool streaming = false;
  long quiet_frames = 0;
  for (;;) {
    if (failed_) break;
    // Stopping waits until the device's buffer holds nothing but silence, so that dropping it
    // cuts no ramp short.
    if (stop_.load() && synth_.quiet() && (!streaming || quiet_frames >= buffer_frames)) break;
    if (!streaming && synth_.quiet()) {
      wake_.wait(lock);  // nothing to play: no writes, no wake-ups
      continue;
    }
    if (!streaming) {
      if (snd_pcm_prepare(pcm_) < 0) {
        failed_ = true;
        break;
      }
      streaming = true;
      quiet_frames = 0;
    }
    synth_.render(chunk);
    quiet_frames = synth_.quiet() ? quiet_frames + chunk_frames : 0;
    lock.unlock();
    const bool ok = write_frames(chunk.data(), chunk_frames);
    lock.lock();
    if (!ok) {
      failed_ = true;
      break;
    }
    if (quiet_frames >= idle_after_frames) {
      // Only silence is left in the device's buffer, so it can be dropped.
      snd_pcm_drop(pcm_);
      streaming = false;
      anchored_ = false;
    }
  }
  if (streaming && !failed_) snd_pcm_drop(pcm_);
  anchored_ = false;
}

}  // namespace vexa
