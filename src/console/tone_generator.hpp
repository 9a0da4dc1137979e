// ToneGenerator: the tone queue (32 waiting tones) and the player that works it off at the fast
// tick on its own thread, driving a Speaker. The shell's thread only queues tones; it waits only
// for room in the queue. Timing comes from a PlayerClock on absolute deadlines, whether or not a
// sound device is present: tick n of the timeline is due n fast ticks after the timeline's
// origin, so a late wake is caught up without drift and no tone is shortened or dropped. Each
// start of the player moves the origin forward by less than a tick, so that the fast tick begins
// with the start.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "console/text_screen.hpp"
#include "console/thread_starter.hpp"

namespace vexa {

inline constexpr double pit_clock_hz = 1193182.0;
inline constexpr int fast_ticks_per_clock_tick = 32;
inline constexpr double fast_tick_s = 2048.0 / pit_clock_hz;
inline constexpr std::uint16_t player_start_divisor = 36;
inline constexpr std::uint16_t bell_divisor = 1492;
inline constexpr std::uint32_t bell_fast_ticks = 144;
inline constexpr std::size_t tone_queue_capacity = 32;
inline constexpr double max_duration_clock_ticks = 67108864.0;  // 2^26
inline constexpr int min_frequency_hz = 37;

// The time of fast tick `tick` after the timeline's origin, exact to the nanosecond (rounded
// down): 2048 / 1193182 s per tick.
std::chrono::nanoseconds fast_tick_time(std::uint64_t tick);

// What the player drives: a square wave of 1193182 / divisor Hz, or silence, from a given fast
// tick of the player's timeline on. Calls come from the player's thread (and from the thread
// that stops or clears the tones), one at a time, with ticks that never go backwards. A speaker
// may throw std::exception when its device fails; the generator then carries on without it.
class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void sound(std::uint16_t divisor, std::uint64_t tick) = 0;
  virtual void silence(std::uint64_t tick) = 0;
  // Hand the sound device to a child program and take it back; only a speaker that holds a
  // device open (ALSA's PCM) does anything here.
  virtual void suspend() {}
  virtual void resume() {}
  // Called once, on the player's thread and outside the generator's lock, when the player first
  // has a tone to play: a speaker may open its device here, after the program's first frame and
  // without holding up the thread that queues the tones.
  virtual void prepare() {}
};

// The player's time source. Times are on a monotonic scale with an arbitrary zero.
class PlayerClock {
 public:
  virtual ~PlayerClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  // Blocks the player until `deadline`, or until `wake` is notified, whichever comes first; may
  // also return early for no reason. `lock` holds the mutex that goes with `wake` and is
  // released while waiting.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                          std::chrono::nanoseconds deadline) = 0;
};

// Real time: the monotonic clock.
class SteadyPlayerClock : public PlayerClock {
 public:
  std::chrono::nanoseconds now() override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  std::chrono::nanoseconds deadline) override;
};

class ToneGenerator : public BellSink {
 public:
  // The player thread starts here, idle, from `threads` (which is needed only here); without
  // one, as a plain std::thread. `speaker` and `clock` must outlive the generator.
  ToneGenerator(Speaker& speaker, PlayerClock& clock, ThreadStarter& threads);
  ToneGenerator(Speaker& speaker, PlayerClock& clock);
  // Silences the speaker and joins the player; queued tones are dropped.
  ~ToneGenerator() override;
  ToneGenerator(const ToneGenerator&) = delete;
  ToneGenerator& operator=(const ToneGenerator&) = delete;

  // Error 5 for a duration outside 0..67108864 clock ticks or (unless the duration is 0) a
  // frequency below 37. Duration 0 only stops a sounding tone.
  void play_tone(int frequency_hz, double duration_ticks);
  // Queues a tone by divisor and length (steps 5 to 7 of play_tone).
  void queue_tone(std::uint16_t divisor, std::uint32_t fast_ticks);
  void ring_bell() override { queue_tone(bell_divisor, bell_fast_ticks); }

  void stop_tones();    // a playing player stops at once; waiting tones stay queued
  void finish_tones();  // waits while the player plays
  void clear_tones();   // empties the queue; the player is idle

  // Releases the sound device for a child program and re-opens it afterwards. Call them with
  // the player idle (after finish_tones); tones queued meanwhile keep their timing in silence.
  void suspend_sound();
  void resume_sound();

  // Observations, for tests and benchmarks.
  std::size_t waiting_tones() const;  // tones in the queue, not counting the one sounding
  bool playing() const;
  std::uint64_t tones_taken() const;  // tones the player has taken since construction

 private:
  struct Tone {
    std::uint16_t divisor = 0;
    std::uint32_t fast_ticks = 0;
  };

  // Everything below runs with mutex_ held.
  void start_locked();
  void stop_locked(std::uint64_t tick);
  void run_due_ticks_locked();
  std::uint64_t next_event_tick_locked() const;
  void act_at_event_locked();
  void on_tick_locked(std::uint64_t tick);
  std::uint64_t current_tick_locked();
  std::uint64_t tick_at_locked(std::chrono::nanoseconds now) const;
  void tell_sound(std::uint16_t divisor, std::uint64_t tick);
  void tell_silence(std::uint64_t tick);
  void player_loop();

  class MutedSpeaker : public Speaker {
   public:
    void sound(std::uint16_t, std::uint64_t) override {}
    void silence(std::uint64_t) override {}
  };

  MutedSpeaker muted_{};
  Speaker* speaker_ = nullptr;  // becomes &muted_ once the real speaker has failed
  PlayerClock& clock_;
  std::chrono::nanoseconds origin_{0};  // the time of tick 0

  mutable std::mutex mutex_;
  std::condition_variable player_wake_;  // start, stop, clear and shutdown
  std::condition_variable room_;         // a waiting tone was taken or the queue was emptied
  std::condition_variable idle_;         // the player stopped

  std::array<Tone, tone_queue_capacity> queue_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;

  bool playing_ = false;
  bool shutdown_ = false;
  bool prepared_ = false;        // the speaker's prepare() has run
  std::uint32_t remaining_ = 0;  // fast ticks left of the sounding tone at next_tick_; 0 before
                                 // the first
  std::uint64_t next_tick_ = 0;  // the next tick not yet counted off
  std::uint64_t taken_ = 0;

  std::thread player_;
};

}  // namespace vexa
