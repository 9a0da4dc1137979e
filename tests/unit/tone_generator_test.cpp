// ToneGenerator: argument checks and the divisor/length rules of play_tone, the queue's bound,
// the player's tick timeline, stop/finish/clear, and their races with the player.
#include "console/tone_generator.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error_number.hpp"
#include "fakes/instant_clock.hpp"
#include "fakes/recording_speaker.hpp"
#include "linux/thread_signals.hpp"

namespace vexa {
namespace {

using testing::InstantClock;
using testing::RecordingSpeaker;
using Change = RecordingSpeaker::Change;
using Sounding = RecordingSpeaker::Sounding;

// Whether thread `tid` of this process is asleep, blocked in a wait: its state in
// /proc/self/task/TID/stat is S. The threads watched here block only in the generator's waits.
bool asleep(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Until `done()`; a generator that never lets it happen shows as the test's time-out.
template <typename Done>
void wait_until(Done done) {
  while (!done()) std::this_thread::yield();
}

std::optional<ErrorNumber> error_of(ToneGenerator& tones, int frequency, double duration) {
  try {
    tones.play_tone(frequency, duration);
  } catch (const Failure& failure) {
    return failure.number();
  }
  return std::nullopt;
}

struct ToneCase {
  int frequency_hz;
  double duration_ticks;
  std::uint16_t divisor;  // queued; unused when an error is expected
  std::uint32_t fast_ticks;
  bool fails;
};

TEST(PlayTone, TurnsFrequencyAndDurationIntoDivisorAndLength) {
  const std::vector<ToneCase> cases = {
      {207, 0.1, 5764, 3, false},       // the border animation's tone
      {207, 0.01, 5764, 1, false},      // 0.32 fast ticks: 0, raised to 1
      {207, 1.0, 5764, 32, false},      // one clock tick
      {207, 0.5 / 32, 5764, 1, false},  // an exact half goes to even 0, then 1
      {207, 1.5 / 32, 5764, 2, false},  // an exact half goes to even 2
      {207, 2.5 / 32, 5764, 2, false},  // and down to even 2
      {207, 2.6 / 32, 5764, 3, false},  // above the half rounds up
      {284, 0.1, 4201, 3, false},       // the sweep's top
      {37, 1.0, 32248, 32, false},      // the lowest frequency allowed
      {32767, 1.0, 36, 32, false},      // the highest a 16-bit frequency gives
      {36, 1.0, 0, 0, true},            // below 37 Hz
      {-207, 1.0, 0, 0, true},          //
      {207, -0.5, 0, 0, true},          // a negative duration
      {207, 67108864.5, 0, 0, true},    // beyond 2^26 clock ticks
      {207, std::numeric_limits<double>::quiet_NaN(), 0, 0, true},
      {207, std::numeric_limits<double>::infinity(), 0, 0, true},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frequency_hz << " Hz for " << c.duration_ticks);
    RecordingSpeaker speaker;
    InstantClock clock;
    ToneGenerator tones(speaker, clock);
    const std::optional<ErrorNumber> error = error_of(tones, c.frequency_hz, c.duration_ticks);
    tones.finish_tones();
    if (c.fails) {
      EXPECT_EQ(error, ErrorNumber::invalid_request);
      EXPECT_EQ(tones.waiting_tones(), 0u);
      EXPECT_TRUE(speaker.changes().empty()) << "nothing may be queued or played";
      continue;
    }
    EXPECT_EQ(error, std::nullopt);
    // Start pitch at tick 0, the tone from the first fast tick, silence when it has run out.
    const std::vector<Change> expected = {
        {player_start_divisor, 0}, {c.divisor, 1}, {0, 1 + std::uint64_t{c.fast_ticks}}};
    EXPECT_EQ(speaker.changes(), expected);
  }
}

TEST(PlayTone, AcceptsTheLongestDuration) {
  RecordingSpeaker speaker;
  InstantClock clock;
  clock.hold();
  ToneGenerator tones(speaker, clock);
  EXPECT_EQ(error_of(tones, 207, max_duration_clock_ticks), std::nullopt);
  EXPECT_EQ(tones.waiting_tones(), 1u);
}

TEST(PlayTone, ZeroDurationNeedsNoValidFrequencyAndQueuesNothing) {
  RecordingSpeaker speaker;
  InstantClock clock;
  ToneGenerator tones(speaker, clock);
  EXPECT_EQ(error_of(tones, 0, 0.0), std::nullopt);
  EXPECT_EQ(error_of(tones, -5, -0.0), std::nullopt);
  EXPECT_EQ(tones.waiting_tones(), 0u);
  EXPECT_FALSE(tones.playing());
  EXPECT_TRUE(speaker.changes().empty());
}

// A player held with its first tone sounding and `waiting` more in the queue.
class HeldPlayer : public ::testing::Test {
 protected:
  void start(int waiting) {
    clock.hold_after(1);  // the wait for tick 1 passes; the one for tick 2 holds
    for (int i = 0; i <= waiting; ++i) tones.queue_tone(static_cast<std::uint16_t>(1000 + i), 3);
    clock.wait_until_held();
    ASSERT_EQ(tones.tones_taken(), 1u);
    ASSERT_EQ(tones.waiting_tones(), static_cast<std::size_t>(waiting));
  }

  RecordingSpeaker speaker;
  InstantClock clock;
  ToneGenerator tones{speaker, clock};
};

TEST_F(HeldPlayer, AFailedCallLeavesTheSoundingToneAndTheQueueAlone) {
  start(2);
  EXPECT_EQ(error_of(tones, 36, 1.0), ErrorNumber::invalid_request);
  EXPECT_EQ(error_of(tones, 207, -1.0), ErrorNumber::invalid_request);
  EXPECT_TRUE(tones.playing());
  EXPECT_EQ(tones.waiting_tones(), 2u);
  EXPECT_EQ(speaker.changes().back(), (Change{1000, 1}));
}

TEST_F(HeldPlayer, ZeroDurationStopsAtOnceAndTheWaitingTonesSoundBeforeTheNextOne) {
  start(2);
  tones.play_tone(0, 0.0);
  EXPECT_FALSE(tones.playing());
  EXPECT_TRUE(speaker.silent());
  EXPECT_EQ(tones.waiting_tones(), 2u);

  clock.release();
  tones.queue_tone(2000, 3);
  tones.finish_tones();
  const std::vector<Change> expected = {
      {player_start_divisor, 0}, {1000, 1}, {0, 1},  // stopped while the first tone sounded
      {player_start_divisor, 1}, {1001, 2}, {1002, 5}, {2000, 8}, {0, 11}};
  EXPECT_EQ(speaker.changes(), expected);
}

TEST_F(HeldPlayer, ClearTonesEmptiesTheQueueAndSilencesTheSpeaker) {
  start(5);
  tones.clear_tones();
  EXPECT_FALSE(tones.playing());
  EXPECT_EQ(tones.waiting_tones(), 0u);
  EXPECT_TRUE(speaker.silent());

  clock.release();
  tones.queue_tone(2000, 2);
  tones.finish_tones();
  const std::vector<Sounding> expected = {{1000, 1, 1}, {2000, 2, 4}};
  EXPECT_EQ(speaker.tones(), expected);
}

TEST_F(HeldPlayer, AFullQueueLeftByAStopIsSetGoingByTheNextTone) {
  // A stop leaves 32 tones waiting with the player idle; the next tone must not wait for room
  // that only a running player can make.
  start(32);
  tones.stop_tones();
  ASSERT_EQ(tones.waiting_tones(), tone_queue_capacity);
  clock.release();
  tones.queue_tone(2000, 3);
  tones.finish_tones();
  const std::vector<Sounding> heard = speaker.tones();
  ASSERT_EQ(heard.size(), 34u);
  for (std::size_t i = 1; i < 33; ++i) EXPECT_EQ(heard[i].divisor, 1000 + i);
  EXPECT_EQ(heard.back().divisor, 2000);
}

TEST_F(HeldPlayer, FinishTonesWaitsForEveryQueuedTone) {
  start(4);
  std::atomic<bool> finished{false};
  std::thread finisher([&] {
    tones.finish_tones();
    finished = true;
  });
  clock.release();
  finisher.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(tones.playing());
  const std::vector<Sounding> expected = {
      {1000, 1, 4}, {1001, 4, 7}, {1002, 7, 10}, {1003, 10, 13}, {1004, 13, 16}};
  EXPECT_EQ(speaker.tones(), expected);
  EXPECT_EQ(speaker.changes().back(), (Change{0, 16}));
}

TEST(ToneQueue, HoldsThirtyTwoWaitingTonesAndThenMakesTheProducerWait) {
  RecordingSpeaker speaker;
  InstantClock clock;
  clock.hold();  // the player never reaches its first tick
  ToneGenerator tones(speaker, clock);
  for (int i = 0; i < 32; ++i) tones.play_tone(207 + i, 0.1);  // none of these may wait
  EXPECT_EQ(tones.waiting_tones(), 32u);
  EXPECT_EQ(tones.tones_taken(), 0u);

  std::atomic<bool> returned{false};
  std::atomic<pid_t> producer_tid{0};
  std::thread producer([&] {
    producer_tid = ::gettid();
    tones.play_tone(207 + 32, 0.1);
    returned = true;
  });
  clock.wait_until_held();
  // The producer goes to sleep in its wait for room; one that does not wait returns instead.
  wait_until([&] { return returned || asleep(producer_tid); });
  EXPECT_FALSE(returned);
  EXPECT_EQ(tones.waiting_tones(), 32u);

  clock.release();
  producer.join();
  tones.finish_tones();
  const std::vector<Sounding> heard = speaker.tones();
  ASSERT_EQ(heard.size(), 33u);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].divisor, 1193182 / (207 + i));
  }
}

TEST(ToneQueue, FortyQuickTonesOnTheRealClockSoundInOrderWithoutGaps) {
  RecordingSpeaker speaker;
  SteadyPlayerClock clock;
  ToneGenerator tones(speaker, clock);
  for (int k = 1; k <= 40; ++k) {
    tones.play_tone(206 + k, 0.1);
    // Room for the k-th tone means the player had taken all but 32 of those before it.
    EXPECT_GE(tones.tones_taken() + 32, static_cast<std::uint64_t>(k)) << "call " << k;
    EXPECT_LE(tones.waiting_tones(), 32u);
  }
  tones.finish_tones();
  const std::vector<Sounding> heard = speaker.tones();
  ASSERT_EQ(heard.size(), 40u);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "tone " << i + 1);
    EXPECT_EQ(heard[i].divisor, 1193182 / (207 + i));
    EXPECT_EQ(heard[i].end - heard[i].start, 3u);
    if (i > 0) {
      EXPECT_EQ(heard[i].start, heard[i - 1].end);
    }
  }
  const std::vector<Change> changes = speaker.changes();
  EXPECT_EQ(changes.front().divisor, player_start_divisor);
  EXPECT_EQ(heard.front().start, changes.front().tick + 1);
  EXPECT_EQ(changes.back(), (Change{0, heard.back().end}));
}

// Wakes every player wait several ticks late, as a loaded machine might.
class LateClock : public InstantClock {
 public:
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  std::chrono::nanoseconds deadline) override {
    InstantClock::wait_until(lock, wake,
                             deadline + fast_tick_time(5) + std::chrono::nanoseconds(123));
  }
};

TEST(Player, CatchesUpAfterLateWakesWithoutShorteningOrDroppingTones) {
  RecordingSpeaker speaker;
  LateClock clock;
  clock.hold();  // all 20 tones wait before the player's first tick
  ToneGenerator tones(speaker, clock);
  for (int i = 0; i < 20; ++i) tones.queue_tone(static_cast<std::uint16_t>(3000 + i), 2);
  clock.release();
  tones.finish_tones();
  const std::vector<Sounding> heard = speaker.tones();
  ASSERT_EQ(heard.size(), 20u);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].divisor, 3000 + i);
    EXPECT_EQ(heard[i].start, 1 + 2 * i) << "tone " << i + 1 << " drifted";
    EXPECT_EQ(heard[i].end, 3 + 2 * i);
  }
}

// Notes the clock's time of every change the player makes.
class TimedSpeaker : public Speaker {
 public:
  explicit TimedSpeaker(PlayerClock& clock) : clock_(clock) {}
  void sound(std::uint16_t, std::uint64_t) override { note(); }
  void silence(std::uint64_t) override { note(); }
  std::vector<std::chrono::nanoseconds> times() const {
    const std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  void note() {
    const std::lock_guard lock(mutex_);
    times_.push_back(clock_.now());
  }
  PlayerClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> times_;
};

TEST(Player, TakesItsFirstToneOneWholeFastTickAfterItStarts) {
  // The fast tick begins with the start, whenever the start comes: the start pitch sounds for a
  // whole fast tick before the first tone, and each tone for whole fast ticks after it.
  InstantClock clock;
  TimedSpeaker speaker(clock);
  ToneGenerator tones(speaker, clock);
  const std::chrono::nanoseconds tick = fast_tick_time(1);
  for (const double idle_ticks : {7.6, 0.25, 3.0, 12.9}) {
    SCOPED_TRACE(::testing::Message() << "started after " << idle_ticks << " idle fast ticks");
    clock.advance(std::chrono::nanoseconds(static_cast<long long>(idle_ticks * tick.count())));
    const std::size_t first = speaker.times().size();
    tones.queue_tone(1000, 2);
    tones.finish_tones();
    const std::vector<std::chrono::nanoseconds> times = speaker.times();
    ASSERT_EQ(times.size(), first + 3);  // start pitch, the tone, silence
    const std::chrono::nanoseconds start = times[first];
    EXPECT_NEAR(static_cast<double>((times[first + 1] - start).count()),
                static_cast<double>(tick.count()), 1.0);
    EXPECT_NEAR(static_cast<double>((times[first + 2] - start).count()),
                static_cast<double>(fast_tick_time(3).count()), 1.0);
  }
}

// Notes the deadline of every wait the player makes once `recording` is set.
class DeadlineClock : public InstantClock {
 public:
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  std::chrono::nanoseconds deadline) override {
    player = ::gettid();
    if (recording) {
      deadlines.push_back(deadline);
      ++recorded;
    }
    InstantClock::wait_until(lock, wake, deadline);
  }
  std::atomic<bool> recording{false};
  std::vector<std::chrono::nanoseconds> deadlines;  // the player's own; read once it is idle
  std::atomic<std::size_t> recorded{0};             // deadlines.size(), for while it is not
  std::atomic<pid_t> player{0};                     // the thread that waits
};

// The player sleeps from one change of the speaker to the next (a tone's start is the end of the
// one before), not from tick to tick, and not at all once the queue is empty.
TEST(Player, WakesOnlyWhenAToneStartsOrEnds) {
  RecordingSpeaker speaker;
  DeadlineClock clock;
  clock.hold();  // the three tones wait before the player's first tick
  ToneGenerator tones(speaker, clock);
  tones.queue_tone(3000, 5);
  tones.queue_tone(3001, 1);
  tones.queue_tone(3002, 7);
  clock.wait_until_held();
  clock.recording = true;
  clock.release();
  tones.finish_tones();

  // The start pitch until tick 1, then the tones end at ticks 6, 7 and 14.
  const std::vector<std::chrono::nanoseconds> expected{fast_tick_time(1), fast_tick_time(6),
                                                       fast_tick_time(7), fast_tick_time(14)};
  EXPECT_EQ(clock.deadlines, expected);
  EXPECT_EQ(
      speaker.changes(),
      (std::vector<Change>{{player_start_divisor, 0}, {3000, 1}, {3001, 6}, {3002, 7}, {0, 14}}));
  // Idle: time passes and the player does not wait on the clock once more.
  clock.advance(fast_tick_time(1000));
  // Idle, it sleeps on its own wake-up, which only a new tone or the end gives; a player that
  // waited on the clock again would note a deadline, and on this clock never sleep.
  wait_until([&] { return clock.recorded > expected.size() || asleep(clock.player); });
  EXPECT_EQ(clock.recorded.load(), expected.size());
}

// A speaker that notes on which thread it was prepared and what it had been told by then.
class PreparedSpeaker : public RecordingSpeaker {
 public:
  void prepare() override {
    const std::lock_guard lock(prepare_mutex);
    ++prepares;
    thread = std::this_thread::get_id();
    changes_before = changes().size();
  }
  std::mutex prepare_mutex;
  int prepares = 0;
  std::thread::id thread;
  std::size_t changes_before = 0;
};

// The speaker gets ready on the player's thread, before its first change and only once, however
// often the player stops and starts again.
TEST(Player, PreparesTheSpeakerOnItsOwnThreadBeforeTheFirstTone) {
  PreparedSpeaker speaker;
  InstantClock clock;
  ToneGenerator tones(speaker, clock);
  EXPECT_EQ(speaker.prepares, 0);  // nothing to play yet: nothing opened
  for (int run = 0; run < 3; ++run) {
    tones.queue_tone(3000, 2);
    tones.finish_tones();
  }
  const std::lock_guard lock(speaker.prepare_mutex);
  EXPECT_EQ(speaker.prepares, 1);
  EXPECT_NE(speaker.thread, std::this_thread::get_id());
  // The start pitch is told under the producer's call, before the player runs; the tone itself
  // only after the speaker is ready.
  EXPECT_EQ(speaker.changes_before, 1u);
  EXPECT_EQ(speaker.tones().size(), 3u);
}

TEST(Player, RaisesADivisorBelowTheStartDivisor) {
  RecordingSpeaker speaker;
  InstantClock clock;
  clock.hold();
  ToneGenerator tones(speaker, clock);
  tones.queue_tone(0, 1);
  tones.queue_tone(20, 0);  // a length of 0 still sounds one fast tick
  clock.release();
  tones.finish_tones();
  const std::vector<Change> expected = {{36, 0}, {36, 1}, {36, 2}, {0, 3}};
  EXPECT_EQ(speaker.changes(), expected);
}

TEST(Player, TheBellIsOneTimerDivisorToneOf144FastTicks) {
  RecordingSpeaker speaker;
  InstantClock clock;
  ToneGenerator tones(speaker, clock);
  tones.ring_bell();
  tones.finish_tones();
  const std::vector<Sounding> expected = {{1492, 1, 145}};
  EXPECT_EQ(speaker.tones(), expected);
}

TEST(Player, ARestartedPlayerContinuesTheTimeline) {
  RecordingSpeaker speaker;
  InstantClock clock;
  ToneGenerator tones(speaker, clock);
  tones.queue_tone(1000, 4);
  tones.finish_tones();
  tones.queue_tone(2000, 4);
  tones.finish_tones();
  // The second run starts on the tick the first ended: ticks never go backwards.
  const std::vector<Change> expected = {{36, 0}, {1000, 1}, {0, 5}, {36, 5}, {2000, 6}, {0, 10}};
  EXPECT_EQ(speaker.changes(), expected);
}

class FailingSpeaker : public Speaker {
 public:
  void sound(std::uint16_t, std::uint64_t) override {
    ++calls;
    throw std::runtime_error("device gone");
  }
  void silence(std::uint64_t) override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(Player, KeepsItsTimingWhenTheSpeakerFails) {
  FailingSpeaker speaker;
  InstantClock clock;
  ToneGenerator tones(speaker, clock);
  for (int i = 0; i < 3; ++i) tones.play_tone(207, 0.1);
  tones.finish_tones();
  EXPECT_EQ(tones.tones_taken(), 3u);
  EXPECT_FALSE(tones.playing());
  EXPECT_EQ(speaker.calls, 1) << "a failed speaker is not used again";
}

TEST(ToneGenerator, SuspendAndResumeReachTheSpeaker) {
  RecordingSpeaker speaker;
  InstantClock clock;
  ToneGenerator tones(speaker, clock);
  tones.suspend_sound();
  tones.resume_sound();
  EXPECT_EQ(speaker.suspends(), 1);
  EXPECT_EQ(speaker.resumes(), 1);
}

TEST(ToneGenerator, ThePlayerRunsOnTheThreadItsStarterGives) {
  // Starts each body on a thread of its own and remembers that thread's id.
  class RecordingStarter : public ThreadStarter {
   public:
    std::thread start(std::function<void()> body) override {
      ++starts;
      std::thread thread(std::move(body));
      started = thread.get_id();
      return thread;
    }
    int starts = 0;
    std::thread::id started;
  } starter;
  // Notes the thread that takes each tone.
  class ThreadNotingSpeaker : public Speaker {
   public:
    void sound(std::uint16_t divisor, std::uint64_t) override {
      const std::lock_guard lock(mutex);
      if (divisor == 1000) taken_on = std::this_thread::get_id();
    }
    void silence(std::uint64_t) override {}
    std::mutex mutex;
    std::thread::id taken_on;
  } speaker;
  InstantClock clock;
  {
    ToneGenerator tones(speaker, clock, starter);
    EXPECT_EQ(starter.starts, 1);
    tones.queue_tone(1000, 4);
    tones.finish_tones();
  }
  const std::lock_guard lock(speaker.mutex);
  EXPECT_NE(starter.started, std::thread::id());
  EXPECT_EQ(speaker.taken_on, starter.started) << "the tone was taken by the started thread";
}

TEST(ToneGenerator, DestructionWhilePlayingSilencesAndReturns) {
  RecordingSpeaker speaker;
  SteadyPlayerClock clock;
  {
    ToneGenerator tones(speaker, clock);
    for (int i = 0; i < 10; ++i) tones.play_tone(300, 100.0);  // 5.5 s each
  }
  EXPECT_TRUE(speaker.silent());
}

TEST(ToneGenerator, StopClearAndFinishRacingThePlayerNeitherCrashNorHang) {
  RecordingSpeaker speaker;
  SteadyPlayerClock clock;
  ToneGenerator tones(speaker, clock);
  std::atomic<bool> done{false};
  // Observers on another thread read while the shell's thread drives the generator.
  std::thread observer([&] {
    while (!done) {
      (void)tones.waiting_tones();
      (void)tones.playing();
    }
  });
  for (int round = 0; round < 100; ++round) {
    // Up to 36 tones: some rounds fill the queue and wait for room.
    for (int i = 0; i < round % 37; ++i) tones.queue_tone(static_cast<std::uint16_t>(2000 + i), 1);
    switch (round % 3) {
      case 0:
        tones.stop_tones();
        break;
      case 1:
        tones.clear_tones();
        break;
      default:
        tones.finish_tones();
        break;
    }
  }
  tones.queue_tone(1234, 1);
  tones.finish_tones();
  done = true;
  observer.join();
  EXPECT_FALSE(tones.playing());
  EXPECT_TRUE(speaker.silent());
  const std::vector<Change> changes = speaker.changes();
  for (std::size_t i = 1; i < changes.size(); ++i) {
    ASSERT_LE(changes[i - 1].tick, changes[i].tick) << "the timeline went backwards at " << i;
  }
}

TEST(FastTickTime, IsExactFarIntoTheTimeline) {
  EXPECT_EQ(fast_tick_time(0).count(), 0);
  EXPECT_EQ(fast_tick_time(1).count(), 1716418);
  EXPECT_EQ(fast_tick_time(1193182).count(), 2048LL * 1'000'000'000LL);
  // A naive tick * 2048e9 overflows 64 bits long before this.
  EXPECT_EQ(fast_tick_time(1'000'000'000'000ull).count(), 1716418786069518313LL);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// The threads of this process, by id, from /proc.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename().string());
  }
  return ids;
}

unsigned long long blocked_signals_of(const std::string& thread_id) {
  std::ifstream status("/proc/self/task/" + thread_id + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

TEST(ToneGenerator, ThePlayerThreadNeverTakesTheTerminalsSignals) {
  const std::set<std::string> before = thread_ids();
  testing::RecordingSpeaker speaker;
  testing::InstantClock clock;
  HelperThreadStarter helper_threads;  // as the program builds it
  ToneGenerator tones(speaker, clock, helper_threads);
  std::vector<std::string> started;
  for (const std::string& id : thread_ids()) {
    if (before.count(id) == 0) started.push_back(id);
  }
  ASSERT_EQ(started.size(), 1u) << "the generator starts one thread, its player";
  const unsigned long long mask = blocked_signals_of(started[0]);
  for (int signal_number : {SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGTERM, SIGHUP}) {
    EXPECT_NE(mask & (1ULL << (signal_number - 1)), 0u) << ::strsignal(signal_number);
  }
  sigset_t own;
  pthread_sigmask(SIG_SETMASK, nullptr, &own);
  EXPECT_FALSE(sigismember(&own, SIGINT)) << "the creating thread keeps its own mask";
}

}  // namespace
}  // namespace vexa
