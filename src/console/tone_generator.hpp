// ToneGenerator: the tone queue (32 waiting tones) and the player that works it off at the fast
// tick on its own thread, driving a Speaker. The shell's thread only queues tones; it waits only
// for room in the queue. Timing comes from a PlayerClock on absolute deadlines, whether or not a
// sound device is present.
//
// (Skeleton of the public interface; the implementation owns everything below it.)
#pragma once

#include <chrono>
#include <cstdint>

#include "console/text_screen.hpp"

namespace vexa {

inline constexpr double pit_clock_hz = 1193182.0;
inline constexpr int fast_ticks_per_clock_tick = 32;
inline constexpr double fast_tick_s = 2048.0 / pit_clock_hz;
inline constexpr std::uint16_t player_start_divisor = 36;
inline constexpr std::uint16_t bell_divisor = 1492;
inline constexpr std::uint32_t bell_fast_ticks = 144;

// What the player drives: a square wave of 1193182 / divisor Hz, or silence, from a given fast
// tick of the player's timeline on.
class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void sound(std::uint16_t divisor, std::uint64_t tick) = 0;
  virtual void silence(std::uint64_t tick) = 0;
};

class ToneGenerator : public BellSink {
 public:
  // Error 5 for a duration outside 0..67108864 clock ticks or (unless the duration is 0) a
  // frequency below 37. Duration 0 only stops a sounding tone.
  void play_tone(int frequency_hz, double duration_ticks);
  // Queues a tone by divisor and length (steps 5 to 7 of play_tone).
  void queue_tone(std::uint16_t divisor, std::uint32_t fast_ticks);
  void ring_bell() override { queue_tone(bell_divisor, bell_fast_ticks); }

  void stop_tones();    // a playing player stops at once; waiting tones stay queued
  void finish_tones();  // waits while the player plays
  void clear_tones();   // empties the queue; the player is idle
};

}  // namespace vexa
