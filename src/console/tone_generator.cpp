// ToneGenerator: the bounded tone queue and its player thread.
//
// One mutex guards the queue and the player's state; three condition variables carry the
// hand-offs (wake the player, room in the queue, the player went idle). The player acts on the
// fast ticks at which a tone ends, each on its absolute deadline, and sleeps in between; the
// producer's append and the start of an idle player happen under the same lock, so the player never
// sees one without the other.
#include "console/tone_generator.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/error_number.hpp"

namespace vexa {

namespace {

constexpr std::uint64_t pit_clock_hz_int = 1193182;
constexpr std::uint64_t fast_tick_ns_numerator = 2048ull * 1'000'000'000ull;  // per pit_clock_hz

// d x 32 to the nearest whole number, an exact half going to the even neighbour; done by hand
// so that it does not depend on the floating-point rounding mode of the moment.
std::uint32_t fast_ticks_of(double duration_ticks) {
  const double x = duration_ticks * fast_ticks_per_clock_tick;
  double whole = std::floor(x);
  const double fraction = x - whole;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  return static_cast<std::uint32_t>(whole);
}

}  // namespace

std::chrono::nanoseconds fast_tick_time(std::uint64_t tick) {
  // Split so that the product never overflows 64 bits.
  const std::uint64_t whole_seconds_part = tick / pit_clock_hz_int * fast_tick_ns_numerator;
  const std::uint64_t rest = tick % pit_clock_hz_int * fast_tick_ns_numerator / pit_clock_hz_int;
  return std::chrono::nanoseconds(static_cast<long long>(whole_seconds_part + rest));
}

std::chrono::nanoseconds SteadyPlayerClock::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void SteadyPlayerClock::wait_until(std::unique_lock<std::mutex>& lock,
                                   std::condition_variable& wake,
                                   std::chrono::nanoseconds deadline) {
  wake.wait_until(lock,
                  std::chrono::steady_clock::time_point(
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
}

ToneGenerator::ToneGenerator(Speaker& speaker, PlayerClock& clock, ThreadStarter& threads)
    : speaker_(&speaker), clock_(clock), origin_(clock.now()) {
  player_ = threads.start([this] { player_loop(); });
}

ToneGenerator::ToneGenerator(Speaker& speaker, PlayerClock& clock)
    : speaker_(&speaker), clock_(clock), origin_(clock.now()) {
  PlainThreadStarter plain;
  player_ = plain.start([this] { player_loop(); });
}

ToneGenerator::~ToneGenerator() {
  {
    const std::lock_guard lock(mutex_);
    if (playing_) stop_locked(current_tick_locked());
    shutdown_ = true;
    player_wake_.notify_all();
  }
  player_.join();
}

void ToneGenerator::play_tone(int frequency_hz, double duration_ticks) {
  // Written so that a NaN duration fails the test as well.
  if (!(duration_ticks >= 0.0 && duration_ticks <= max_duration_clock_ticks)) {
    raise(ErrorNumber::invalid_request);
  }
  if (duration_ticks == 0.0) {
    stop_tones();
    return;
  }
  if (frequency_hz < min_frequency_hz) raise(ErrorNumber::invalid_request);
  const auto divisor =
      static_cast<std::uint16_t>(pit_clock_hz_int / static_cast<std::uint64_t>(frequency_hz));
  queue_tone(divisor, std::max<std::uint32_t>(fast_ticks_of(duration_ticks), 1));
}

void ToneGenerator::queue_tone(std::uint16_t divisor, std::uint32_t fast_ticks) {
  std::unique_lock lock(mutex_);
  while (count_ == tone_queue_capacity) {
    // A stopped player can leave a full queue behind; waiting for room then would wait for
    // ever, so the waiting tones are set going first (they would sound next anyway).
    if (!playing_) start_locked();
    room_.wait(lock);
  }
  queue_[(head_ + count_) % tone_queue_capacity] =
      Tone{divisor, std::max<std::uint32_t>(fast_ticks, 1)};
  ++count_;
  if (!playing_) start_locked();
}

void ToneGenerator::stop_tones() {
  const std::lock_guard lock(mutex_);
  if (!playing_) return;
  run_due_ticks_locked();
  if (playing_) stop_locked(current_tick_locked());
}

void ToneGenerator::finish_tones() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !playing_; });
}

void ToneGenerator::clear_tones() {
  const std::lock_guard lock(mutex_);
  if (playing_) {
    run_due_ticks_locked();
    if (playing_) stop_locked(current_tick_locked());
  }
  head_ = 0;
  count_ = 0;
  room_.notify_all();
}

void ToneGenerator::suspend_sound() {
  const std::lock_guard lock(mutex_);
  try {
    speaker_->suspend();
  } catch (const std::exception&) {
    speaker_ = &muted_;
  }
}

void ToneGenerator::resume_sound() {
  const std::lock_guard lock(mutex_);
  try {
    speaker_->resume();
  } catch (const std::exception&) {
    speaker_ = &muted_;
  }
}

std::size_t ToneGenerator::waiting_tones() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

bool ToneGenerator::playing() const {
  const std::lock_guard lock(mutex_);
  return playing_;
}

std::uint64_t ToneGenerator::tones_taken() const {
  const std::lock_guard lock(mutex_);
  return taken_;
}

void ToneGenerator::start_locked() {
  playing_ = true;
  remaining_ = 0;
  const std::chrono::nanoseconds now = clock_.now();
  const std::uint64_t tick = tick_at_locked(now);
  // The fast tick begins with the start, as a timer programmed afresh would: the timeline moves
  // forward (by less than a tick) so that the start lies exactly on `tick` and the first tone
  // comes a whole fast tick later. Tick numbers still never go backwards.
  origin_ = now - fast_tick_time(tick);
  next_tick_ = tick + 1;
  tell_sound(player_start_divisor, tick);
  player_wake_.notify_all();
}

void ToneGenerator::stop_locked(std::uint64_t tick) {
  playing_ = false;
  remaining_ = 0;
  tell_silence(tick);
  idle_.notify_all();
  player_wake_.notify_all();
}

std::uint64_t ToneGenerator::next_event_tick_locked() const {
  // The ticks before the sounding tone's last one only count it down; the last one takes the
  // next tone or stops the player.
  return next_tick_ + (remaining_ > 1 ? remaining_ - 1 : 0);
}

void ToneGenerator::act_at_event_locked() {
  const std::uint64_t event = next_event_tick_locked();
  remaining_ -= static_cast<std::uint32_t>(std::min<std::uint64_t>(event - next_tick_, remaining_));
  next_tick_ = event;
  on_tick_locked(next_tick_++);
}

void ToneGenerator::run_due_ticks_locked() {
  const std::chrono::nanoseconds now = clock_.now();
  while (playing_ && origin_ + fast_tick_time(next_event_tick_locked()) <= now) {
    act_at_event_locked();
  }
}

void ToneGenerator::on_tick_locked(std::uint64_t tick) {
  if (remaining_ > 0) --remaining_;
  if (remaining_ > 0) return;
  if (count_ == 0) {
    stop_locked(tick);
    return;
  }
  const Tone tone = queue_[head_];
  head_ = (head_ + 1) % tone_queue_capacity;
  --count_;
  ++taken_;
  room_.notify_all();
  remaining_ = tone.fast_ticks;
  tell_sound(std::max(tone.divisor, player_start_divisor), tick);
}

std::uint64_t ToneGenerator::current_tick_locked() {
  return tick_at_locked(clock_.now());
}

std::uint64_t ToneGenerator::tick_at_locked(std::chrono::nanoseconds now) const {
  const long long elapsed_ns = std::max<long long>((now - origin_).count(), 0);
  // A first guess in floating point, then made exact against the integer tick times.
  auto tick = static_cast<std::uint64_t>(static_cast<double>(elapsed_ns) * pit_clock_hz /
                                         static_cast<double>(fast_tick_ns_numerator));
  while (tick > 0 && fast_tick_time(tick).count() > elapsed_ns) --tick;
  while (fast_tick_time(tick + 1).count() <= elapsed_ns) ++tick;
  // Ticks told to the speaker never go backwards, even if the clock were to.
  return std::max(tick, next_tick_ > 0 ? next_tick_ - 1 : 0);
}

void ToneGenerator::tell_sound(std::uint16_t divisor, std::uint64_t tick) {
  try {
    speaker_->sound(divisor, tick);
  } catch (const std::exception&) {
    speaker_ = &muted_;  // the timing goes on without sound
  }
}

void ToneGenerator::tell_silence(std::uint64_t tick) {
  try {
    speaker_->silence(tick);
  } catch (const std::exception&) {
    speaker_ = &muted_;
  }
}

void ToneGenerator::player_loop() {
  std::unique_lock lock(mutex_);
  while (!shutdown_) {
    if (!playing_) {
      player_wake_.wait(lock);  // idle: no timer runs
      continue;
    }
    if (!prepared_) {
      prepared_ = true;
      Speaker* speaker = speaker_;
      lock.unlock();
      try {
        speaker->prepare();
      } catch (const std::exception&) {
        // A speaker that cannot get ready fails again at its first tone and is muted then.
      }
      lock.lock();
      continue;
    }
    // The player sleeps until the tick at which the sounding tone ends (or the first tone is
    // taken), not from tick to tick: the ticks between only count the tone down.
    const std::chrono::nanoseconds deadline = origin_ + fast_tick_time(next_event_tick_locked());
    if (clock_.now() < deadline) {
      // Woken early by a stop or a new start, the loop looks at the state afresh.
      clock_.wait_until(lock, player_wake_, deadline);
      continue;
    }
    act_at_event_locked();
  }
}

}  // namespace vexa
