// Tone timing and synthesis figures: the opening sweep's length on each speaker, the lateness of
// a long run's 2000th tick, the error of 3-tick tone lengths, aliasing of the synthesised wave for
// every divisor the program plays, silence of the start pitch, synthesis CPU, idle player CPU and
// the player's wake-ups over a sweep and an idle stretch.
// Prints one Markdown table row per figure on stdout; notes go to stderr.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "console/tone_generator.hpp"
#include "linux/speakers.hpp"
#include "report_row.hpp"

#if VEXAMENU_HAVE_ALSA
#include "linux/alsa_speaker.hpp"
#endif

namespace {

using namespace vexa;
using std::chrono::nanoseconds;

// The sweep is 78 tones of 3 ticks each, 78 * 3 = 234 ticks, so the start pitch ahead of the first
// tone is not part of this length.
constexpr double sweep_ms = 234 * fast_tick_s * 1000.0;  // 401.6 ms

using vexa::bench::format;
using vexa::bench::row;

// Passes every change on and notes when the player made it, on the real clock.
class TimingSpeaker : public Speaker {
 public:
  // A divisor of 0 stands for silence. `tick` is the player's own position in its timeline, while
  // `at` is when the call really arrived; the figures compare the two.
  struct Event {
    std::uint16_t divisor = 0;
    std::uint64_t tick = 0;
    nanoseconds at{0};
  };
  explicit TimingSpeaker(Speaker& inner) : inner_(inner) {}
  // The time is taken before the inner speaker is called, so that speaker's own work does not
  // count in this change's time, though it can still delay the next one.
  void sound(std::uint16_t divisor, std::uint64_t tick) override {
    note(divisor, tick);
    inner_.sound(divisor, tick);
  }
  void silence(std::uint64_t tick) override {
    note(0, tick);
    inner_.silence(tick);
  }
  // Returns a copy made under the lock, because the player appends from its own thread.
  std::vector<Event> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void note(std::uint16_t divisor, std::uint64_t tick) {
    const std::lock_guard lock(mutex_);
    events_.push_back({divisor, tick, clock_.now()});
  }
  // Held by reference: the inner speaker must outlive this object.
  Speaker& inner_;
  SteadyPlayerClock clock_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Needs at least one value, since an empty vector has no element to index. It sorts its own copy;
// five values give the third, an even count the upper of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Five opening sweeps; adds each 3-tick tone's length error (ms) to `tone_errors`.
void sweep_figures(const std::string& name, Speaker& speaker, std::vector<double>& tone_errors) {
  std::vector<double> lengths;
  for (int run = 0; run < 5; ++run) {
    // A new recorder for each run, so that event indexes start at 0 again; the speaker behind it
    // is shared by all five runs.
    TimingSpeaker timing(speaker);
    SteadyPlayerClock clock;
    {
      // The inner scope ends the generator before the events are read, and before the recorder and
      // clock it refers to go away.
      ToneGenerator tones(timing, clock);
      // Columns 2 to 79 give 78 tones, from 207 to 284 Hz.
      for (int column = 2; column <= 79; ++column) tones.play_tone(column + 205, 0.1);
      tones.finish_tones();
    }
    const std::vector<TimingSpeaker::Event> events = timing.events();
    // A sweep in one piece makes 80 events: start pitch, 78 tones, silence. Any other count would
    // shift the indexes used below, so such a run gives no figures.
    if (events.size() != 80) {
      std::fprintf(stderr, "%s run %d: the sweep played in more than one run\n", name.c_str(), run);
      continue;
    }
    // From the first tone, events[1], to the closing silence; events[0] is the start pitch.
    lengths.push_back(
        std::chrono::duration<double, std::milli>(events.back().at - events[1].at).count());
    // Event i ends the tone that event i - 1 began, so starting at 2 yields exactly 78 lengths and
    // leaves out the start pitch.
    for (std::size_t i = 2; i < events.size(); ++i) {
      const double ms =
          std::chrono::duration<double, std::milli>(events[i].at - events[i - 1].at).count();
      // Three ticks are about 5.15 ms (401.6 / 78). The error is kept without its sign, so short
      // and long tones cannot cancel out.
      tone_errors.push_back(std::abs(ms - 3 * fast_tick_s * 1000.0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!tone_errors.empty()) {
    // `tone_errors` carries over from speaker to speaker, hence "so far" in the note. 390 errors
    // put the 99th percentile at index 386.
    std::vector<double> sorted = tone_errors;
    std::sort(sorted.begin(), sorted.end());
    std::fprintf(stderr, "%s so far: p99 %.3f ms, max %.3f ms\n", name.c_str(),
                 sorted[sorted.size() * 99 / 100], sorted.back());
  }
  if (lengths.empty()) {
    row("opening sweep length, median of 5 (" + name + ")", "no complete run", "401.6 ms ±0.5 %",
        false);
    return;
  }
  // The median may be off by 0.5 %, about 2 ms; the worst run by 2.5 %, about 10 ms, which leaves
  // room for a single disturbed run.
  const double mid = median(lengths);
  double worst = 0;
  for (const double length : lengths)
    worst = std::max(worst, std::abs(length - sweep_ms) / sweep_ms);
  row("opening sweep length, median of 5 (" + name + ")", format("%.2f ms", mid), "401.6 ms ±0.5 %",
      std::abs(mid - sweep_ms) / sweep_ms <= 0.005);
  row("opening sweep length, worst of 5 (" + name + ")", format("%.2f %% off", worst * 100),
      "≤ 2.5 %", worst <= 0.025);
}

void long_run_figure() {
  OffSpeaker off;
  TimingSpeaker timing(off);
  SteadyPlayerClock clock;
  {
    ToneGenerator tones(timing, clock);
    // One-tick tones, so tone i starts i ticks after the first. Neighbours differ in divisor
    // (1000, 1001, 1000, ...), which makes each tick a real change of pitch; 2100 of them reach
    // past the 2000th.
    for (int i = 0; i < 2100; ++i) tones.queue_tone(static_cast<std::uint16_t>(1000 + i % 2), 1);
    tones.finish_tones();
  }
  const std::vector<TimingSpeaker::Event> events = timing.events();
  // events[1] is the first tone, after the start pitch.
  const std::uint64_t first_tick = events.size() > 1 ? events[1].tick : 0;
  // The player's start lies exactly on its tick, so it gives the timeline's origin.
  const nanoseconds origin =
      events.empty() ? nanoseconds(0) : events.front().at - fast_tick_time(events.front().tick);
  for (const TimingSpeaker::Event& event : events) {
    if (event.tick != first_tick + 2000) continue;
    // Measured against the timeline's origin and not the previous event, so small delays that add
    // up over the 2000 ticks, about 3.4 s, would show here.
    const double late_ms =
        std::chrono::duration<double, std::milli>(event.at - (origin + fast_tick_time(event.tick)))
            .count();
    row("lateness of a long run's 2000th tick", format("%.3f ms", late_ms), "≤ 1 ms",
        late_ms <= 1.0);
    return;
  }
  row("lateness of a long run's 2000th tick", "tick not reached", "≤ 1 ms", false);
}

// In-place radix-2 FFT.
void fft(std::vector<std::complex<double>>& a) {
  // The size must be a power of two: both the reordering and the doubling passes rely on it.
  const std::size_t n = a.size();
  // Puts the input in bit-reversed order. j counts with its carry running from the top bit down:
  // for n = 8 it goes 4, 2, 6, 1, ... as i goes 1, 2, 3, 4. Swapping only when i < j moves each
  // pair once; a second swap would undo the first.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each pass joins pairs of finished transforms of len / 2 points into one of len points, with w
  // stepping round the unit circle.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi / len);
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// The strongest component in 20 Hz..20 kHz that is not a harmonic of the tone, in dB below
// the fundamental.
double alias_level_db(std::uint16_t divisor) {
  constexpr std::size_t n = 16384;
  // Samples skipped so that the synthesiser's start does not enter the spectrum.
  constexpr std::size_t settle = 4800;
  SquareWaveSynth synth;
  synth.change(divisor, 0.0);
  std::vector<std::int16_t> samples(settle + n);
  synth.render(samples);
  std::vector<std::complex<double>> spectrum(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / n;
    // Fades the block to almost nothing at its ends (0.00006 at u = 0, 1 at u = 0.5). The tone's
    // period does not in general fit the block, and without the fade its energy would leak across
    // the bins and hide weak aliases.
    const double window = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * u) +
                          0.14128 * std::cos(4 * std::numbers::pi * u) -
                          0.01168 * std::cos(6 * std::numbers::pi * u);
    spectrum[i] = samples[settle + i] * window;
  }
  fft(spectrum);
  const double bin_hz = static_cast<double>(synth_sample_rate_hz) / n;
  const double f0 = pit_clock_hz / divisor;
  constexpr int guard_bins = 6;  // the window's main lobe, and then some
  std::vector<bool> harmonic(n / 2, false);
  // Steps by 2 * f0 because a square wave holds odd harmonics only; anything found at an even one
  // counts as a stray component.
  for (double f = f0; f < synth_sample_rate_hz / 2.0; f += 2 * f0) {
    const auto centre = static_cast<long>(std::lround(f / bin_hz));
    for (long b = centre - guard_bins; b <= centre + guard_bins; ++b) {
      if (b >= 0 && b < static_cast<long>(n / 2)) harmonic[b] = true;
    }
  }
  double fundamental = 0;
  // The tone usually falls between two bins, so its level is the largest near the rounded one. The
  // tone must lie more than `guard_bins` bins above zero, as this loop does not clip its range.
  const auto f0_bin = static_cast<long>(std::lround(f0 / bin_hz));
  for (long b = f0_bin - guard_bins; b <= f0_bin + guard_bins; ++b) {
    fundamental = std::max(fundamental, std::abs(spectrum[b]));
  }
  // Not zero, so that the logarithm stays finite when every bin examined is empty.
  double worst = 1e-300;
  for (std::size_t b = static_cast<std::size_t>(std::ceil(20 / bin_hz));
       b <= static_cast<std::size_t>(audible_limit_hz / bin_hz); ++b) {
    if (!harmonic[b]) worst = std::max(worst, std::abs(spectrum[b]));
  }
  // An amplitude ratio, so 0.001 gives -60 dB; nearer to zero is worse.
  return 20 * std::log10(worst / fundamental);
}

void synthesis_figures() {
  std::vector<std::uint16_t> divisors;
  // Whole-number division, as in 1193182 / 207 = 5764 and 1193182 / 284 = 4201, the ends of the
  // range tried below.
  for (int f = 207; f <= 284; ++f) divisors.push_back(static_cast<std::uint16_t>(1193182 / f));
  divisors.push_back(bell_divisor);
  double worst_db = -1000;
  std::uint16_t worst_divisor = 0;
  for (std::uint16_t d = 4201; d <= 5764; ++d) divisors.push_back(d);  // every pitch in between
  for (const std::uint16_t d : divisors) {
    const double db = alias_level_db(d);
    if (db > worst_db) {
      worst_db = db;
      worst_divisor = d;
    }
  }
  std::fprintf(stderr, "worst aliasing at divisor %u\n", worst_divisor);
  row("aliasing in 20 Hz-20 kHz, worst divisor of 4201..5764 and 1492",
      format("%.1f dB below the tone", -worst_db), "≥ 60 dB below", worst_db <= -60.0);

  SquareWaveSynth start;
  start.change(player_start_divisor, 0.0);
  // One second of samples. Divisor 36 is a pitch of about 33 kHz, beyond hearing, so every sample
  // is expected to be exactly 0.
  std::vector<std::int16_t> samples(synth_sample_rate_hz);
  start.render(samples);
  int peak = 0;
  for (const std::int16_t s : samples) peak = std::max(peak, std::abs(int{s}));
  row("start pitch (divisor 36) peak sample", format("%.0f", peak), "0 (silent)", peak == 0);

  // The costliest case: the bell's pitch, the most edges per second, sounding throughout.
  constexpr int seconds = 60;
  SquareWaveSynth bell;
  bell.change(bell_divisor, 0.0);
  std::vector<std::int16_t> chunk(240);
  timespec before{};
  timespec after{};
  // This thread's CPU time only, so waiting and other threads do not count. Divided by the 60 s of
  // sound made, it is the share of a core that playing in real time would take: 0.06 s would be
  // 0.1 %.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  for (int i = 0; i < seconds * synth_sample_rate_hz / 240; ++i) bell.render(chunk);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2 s.
  const double cpu_s = static_cast<double>(after.tv_sec - before.tv_sec) +
                       static_cast<double>(after.tv_nsec - before.tv_nsec) * 1e-9;
  const double percent = cpu_s / seconds * 100;
  row("synthesis CPU while sounding (one core)", format("%.3f %%", percent), "< 0.2 %",
      percent < 0.2);
}

void idle_figure() {
  OffSpeaker off;
  SteadyPlayerClock clock;
  ToneGenerator tones(off, clock);
  // One tone is played to its end first, so the player is measured waiting after work and not
  // before its first use.
  tones.play_tone(300, 0.1);
  tones.finish_tones();
  timespec before{};
  timespec after{};
  // The clock of the whole process, because the player runs on another thread; this one sleeps
  // meanwhile and adds next to nothing. The limit of 0.01 % allows 0.2 ms over the 2 s.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double cpu_s = static_cast<double>(after.tv_sec - before.tv_sec) +
                       static_cast<double>(after.tv_nsec - before.tv_nsec) * 1e-9;
  const double percent = cpu_s / 2 * 100;
  row("idle player CPU (one core)", format("%.4f %%", percent), "~0 (< 0.01 %)", percent < 0.01);
}

// The threads of this process, by id.
std::vector<long> thread_ids() {
  std::vector<long> ids;
  std::error_code error;
  // With the error code given, a directory that cannot be opened yields an empty list instead of
  // an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.push_back(std::stol(task.path().filename().string()));
  }
  return ids;
}

// Voluntary context switches of thread `id` of this process: one per sleep, so one per wake-up.
long long wake_ups(long id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 24 characters long, so the number follows it. Matching at the line's start
    // keeps out the "nonvoluntary" counter.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::atoll(line.c_str() + 24);
  }
  return -1;
}

// The player's wake-ups over an opening sweep queued as the border animation queues it (a tone
// of 3 fast ticks every 4 ms while it plays), and over 2 s of an empty queue afterwards. The
// player changes the speaker 80 times (start pitch, 78 tones, silence); one wake-up per change
// is the least it can do.
void player_wake_up_figure() {
  OffSpeaker off;
  SteadyPlayerClock clock;
  // Must be taken before the generator exists: the player is found as the thread that is in the
  // second list and not in this one.
  const std::vector<long> before = thread_ids();
  ToneGenerator tones(off, clock);
  long player = -1;
  for (const long id : thread_ids()) {
    if (std::find(before.begin(), before.end(), id) == before.end()) player = id;
  }
  if (player < 0) {
    row("player wake-ups during the opening sweep", "player thread not found", "<= 81", false);
    return;
  }
  const long long at_start = wake_ups(player);
  // Tones arrive about every 4 ms but last about 5.15 ms, so the queue grows and the player does
  // not run dry between them.
  for (int column = 2; column <= 79; ++column) {
    tones.play_tone(column + 205, 0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  tones.finish_tones();
  // Read only after the last tone has finished, so that the sweep's closing wake-ups are not
  // counted as idle ones.
  const long long after_sweep = wake_ups(player);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long after_idle = wake_ups(player);
  const long long sweep = after_sweep - at_start;
  const long long idle = after_idle - after_sweep;
  constexpr long long changes = 80;
  row("player wake-ups during the opening sweep (78 tones, 80 speaker changes), then 2 s idle",
      std::to_string(sweep) + ", then " + std::to_string(idle),
      "<= " + std::to_string(changes + 1) + " (one per change), then 0",
      sweep <= changes + 1 && idle == 0);
}

}  // namespace

int main() {
  // Gathers the errors of every speaker that could be opened; the 3-tick figure below covers them
  // all together.
  std::vector<double> tone_errors;
  OffSpeaker off;
  sweep_figures("off", off, tone_errors);
  {
    const std::string path = "/tmp/vexamenu-tone-bench.wav";
    std::unique_ptr<WavSpeaker> wav = WavSpeaker::open(path);
    if (wav) {
      sweep_figures("WAV", *wav, tone_errors);
    } else {
      std::fprintf(stderr, "cannot write %s; WAV runs skipped\n", path.c_str());
    }
    // The speaker is destroyed before its file is deleted.
    wav.reset();
    std::remove(path.c_str());
  }
#if VEXAMENU_HAVE_ALSA
  if (std::unique_ptr<AlsaSpeaker> alsa = AlsaSpeaker::open("default")) {
    sweep_figures("ALSA", *alsa, tone_errors);
  } else {
    std::fprintf(stderr, "ALSA's default device does not open; ALSA runs skipped\n");
  }
#endif
  // Percentiles are picked by index, so the order matters: three speakers with five complete runs
  // each give 1170 errors, and the 99th percentile is at index 1158.
  std::sort(tone_errors.begin(), tone_errors.end());
  if (!tone_errors.empty()) {
    const double p99 = tone_errors[tone_errors.size() * 99 / 100];
    std::fprintf(stderr, "3-tick tone length error: p50 %.3f ms, p90 %.3f ms, max %.3f ms of %zu\n",
                 tone_errors[tone_errors.size() / 2], tone_errors[tone_errors.size() * 9 / 10],
                 tone_errors.back(), tone_errors.size());
    row("3-tick tone length error, p99", format("%.3f ms", p99), "≤ 0.25 ms", p99 <= 0.25);
  }
  long_run_figure();
  synthesis_figures();
  idle_figure();
  player_wake_up_figure();
  // The exit code is 0 even when a figure misses its target; the result stands only in the table
  // rows.
  return 0;
}
