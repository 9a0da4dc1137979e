// AlsaSpeaker: the square wave synthesised into an ALSA PCM (48 kHz, mono, 16-bit), played by a
// writer thread of its own a small, fixed lead behind the player's timeline (about 15 ms), so
// that sound follows the player closely and every change lands on its own sample. A device that
// stalls or fails turns the speaker silent; ALSA's own messages are swallowed so that they never
// reach the screen.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "linux/speakers.hpp"

namespace vexa {

class AlsaSpeaker : public Speaker {
 public:
  // nullptr when the PCM `device` does not open with our format.
  static std::unique_ptr<AlsaSpeaker> open(const std::string& device);
  ~AlsaSpeaker() override;
  AlsaSpeaker(const AlsaSpeaker&) = delete;
  AlsaSpeaker& operator=(const AlsaSpeaker&) = delete;

  void sound(std::uint16_t divisor, std::uint64_t tick) override;
  void silence(std::uint64_t tick) override;
  // Lets the wave ring out, closes the PCM for a child program, and opens it again.
  void suspend() override;
  void resume() override;

  bool failed() const;

 private:
  explicit AlsaSpeaker(std::string device) : device_(std::move(device)) {}
  bool open_pcm();
  void start_writer();
  void stop_writer();
  void writer_loop();
  bool write_frames(const std::int16_t* frames, long count);

  std::string device_;
  snd_pcm_t* pcm_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  SquareWaveSynth synth_{};
  bool anchored_ = false;  // while streaming: which synth sample a tick maps to
  std::uint64_t anchor_tick_ = 0;
  double anchor_sample_ = 0.0;
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace vexa
