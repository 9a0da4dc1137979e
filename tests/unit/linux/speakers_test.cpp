// The WAV speaker's file of an opening sweep, the VEXAMENU_SOUND chooser, the deferred, console
// and ALSA speakers.
#include "linux/speakers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fakes/recording_speaker.hpp"
#include "fakes/wave_analysis.hpp"

#if VEXAMENU_HAVE_ALSA
#include "linux/alsa_speaker.hpp"
#endif

namespace vexa {
namespace {

// A whole WAV file: its header fields and its samples.
struct WavFile {
  std::vector<unsigned char> bytes;
  std::uint32_t u32(std::size_t at) const {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
  }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
  }
  std::vector<std::int16_t> samples() const {
    std::vector<std::int16_t> out;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
      out.push_back(static_cast<std::int16_t>(u16(at)));
    }
    return out;
  }
};

WavFile read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return WavFile{std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})};
}

class WavSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexamenu-sweep-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path = pattern;
  }
  void TearDown() override { std::remove(path.c_str()); }

  std::string path;
};

// Hands every change to two speakers: the one under test and a recorder of the timeline.
class TeeSpeaker : public Speaker {
 public:
  TeeSpeaker(Speaker& first, Speaker& second) : first_(first), second_(second) {}
  void sound(std::uint16_t divisor, std::uint64_t tick) override {
    first_.sound(divisor, tick);
    second_.sound(divisor, tick);
  }
  void silence(std::uint64_t tick) override {
    first_.silence(tick);
    second_.silence(tick);
  }

 private:
  Speaker& first_;
  Speaker& second_;
};

TEST_F(WavSweep, TheOpeningSweepIsSeventyEightRisingTonesOnTheirTicks) {
  testing::RecordingSpeaker timeline;
  {
    std::unique_ptr<Speaker> speaker = make_speaker("wav:" + path, -1);
    ASSERT_NE(dynamic_cast<WavSpeaker*>(speaker.get()), nullptr);
    TeeSpeaker tee(*speaker, timeline);
    // Real time, as the shell would queue them: after the first 32 tones the queue stays full.
    SteadyPlayerClock clock;
    ToneGenerator tones(tee, clock);
    for (int column = 2; column <= 79; ++column) tones.play_tone(column + 205, 0.1);
    tones.finish_tones();
  }
  const std::vector<testing::RecordingSpeaker::Change> changes = timeline.changes();
  ASSERT_EQ(changes.size(), 80u) << "the sweep did not play in one run";
  const std::uint64_t first_tick = changes[1].tick;
  const std::uint64_t end_tick = changes.back().tick;
  ASSERT_EQ(end_tick - first_tick, 234u);

  const WavFile wav = read_wav(path);
  ASSERT_GT(wav.bytes.size(), 44u);
  EXPECT_EQ(std::string(wav.bytes.begin(), wav.bytes.begin() + 4), "RIFF");
  EXPECT_EQ(wav.u32(4), wav.bytes.size() - 8);
  EXPECT_EQ(std::string(wav.bytes.begin() + 8, wav.bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(wav.u16(20), 1);  // PCM
  EXPECT_EQ(wav.u16(22), 1);  // mono
  EXPECT_EQ(wav.u32(24), 48000u);
  EXPECT_EQ(wav.u16(34), 16);
  EXPECT_EQ(wav.u32(40), wav.bytes.size() - 44);

  const std::vector<std::int16_t> samples = wav.samples();
  // Sound begins on the sample of the player's first tick; before it, silence.
  std::size_t first = 0;
  while (first < samples.size() && samples[first] == 0) ++first;
  EXPECT_EQ(first, static_cast<std::size_t>(std::ceil(sample_of_tick(first_tick))));
  // The last tone ends 78 * 3 ticks later and rings out through the ramp.
  std::size_t last = samples.size();
  while (last > 0 && samples[last - 1] == 0) --last;
  EXPECT_GT(last, sample_of_tick(end_tick));
  EXPECT_LE(last, sample_of_tick(end_tick) + SquareWaveSynth::ramp_samples + 2 * 84.6);

  // Every half-period has one tone's pitch; in order they must give each of 207..284 Hz.
  const std::vector<double> edges = sign_changes(samples);
  std::vector<int> pitches;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    const int hz = static_cast<int>(std::lround(pitch_of_half_period(edges[i] - edges[i - 1])));
    if (pitches.empty() || pitches.back() != hz) pitches.push_back(hz);
  }
  std::vector<int> expected;
  for (int hz = 207; hz <= 284; ++hz) expected.push_back(hz);
  EXPECT_EQ(pitches, expected);
}

TEST(WavHeader, GivesTheDataSizeAndTheLargestItsFieldsCanHoldBeyondThat) {
  struct Case {
    std::uint64_t data_bytes;
    std::uint32_t riff_field;
    std::uint32_t data_field;
  };
  const std::vector<Case> cases = {
      {0, 36, 0},
      {96000, 96036, 96000},
      {0xFFFFFFDAu, 0xFFFFFFFEu, 0xFFFFFFDAu},  // the largest even size the RIFF size can cover
      {0xFFFFFFF0u, 0xFFFFFFFEu, 0xFFFFFFDAu},  // beyond it: 36 + data would wrap around
      {std::uint64_t{1} << 40, 0xFFFFFFFEu, 0xFFFFFFDAu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_bytes);
    const std::array<std::uint8_t, wav_header_bytes> header = wav_header(c.data_bytes);
    const WavFile wav{std::vector<unsigned char>(header.begin(), header.end())};
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RIFF");
    EXPECT_EQ(wav.u32(4), c.riff_field);
    EXPECT_EQ(std::string(header.begin() + 36, header.begin() + 40), "data");
    EXPECT_EQ(wav.u32(40), c.data_field);
  }
}

// The header's sizes against the file's own, read while the speaker may still be open.
void expect_header_matches_file(const std::string& path) {
  const WavFile wav = read_wav(path);
  ASSERT_GT(wav.bytes.size(), wav_header_bytes) << "no samples on the disk";
  EXPECT_EQ(wav.u32(4), wav.bytes.size() - 8);
  EXPECT_EQ(wav.u32(40), wav.bytes.size() - wav_header_bytes);
}

TEST_F(WavSweep, TheHeaderIsFixedUpAtEveryStopAndBeforeAChildProgram) {
  // A program killed by a signal never reaches the destructor: the file it leaves must be whole
  // up to the last stop.
  std::unique_ptr<WavSpeaker> wav = WavSpeaker::open(path);
  ASSERT_NE(wav, nullptr);
  wav->sound(player_start_divisor, 0);
  wav->sound(5764, 1);
  wav->silence(40);
  expect_header_matches_file(path);
  const std::size_t after_first = read_wav(path).bytes.size();

  wav->sound(player_start_divisor, 50);
  wav->sound(4201, 51);
  wav->sound(4300, 90);
  wav->suspend();
  expect_header_matches_file(path);
  EXPECT_GT(read_wav(path).bytes.size(), after_first);
}

// The stretches [begin, end) of sound, split where at least 16 zero samples follow each other (a
// zero crossing can land on a single zero sample).
std::vector<std::pair<std::size_t, std::size_t>> sounds_in(
    const std::vector<std::int16_t>& samples) {
  constexpr std::size_t min_zeros = 16;
  std::vector<std::pair<std::size_t, std::size_t>> sounds;
  std::size_t i = 0;
  while (i < samples.size()) {
    while (i < samples.size() && samples[i] == 0) ++i;
    if (i == samples.size()) break;
    const std::size_t begin = i;
    std::size_t zeros = 0;
    while (i < samples.size() && zeros < min_zeros) {
      zeros = samples[i] == 0 ? zeros + 1 : 0;
      ++i;
    }
    sounds.emplace_back(begin, i - zeros);
  }
  return sounds;
}

TEST_F(WavSweep, ALongSilenceIsCutToASecondAndTheSoundAroundItKeepsItsTiming) {
  constexpr std::uint64_t ten_minutes_ticks = 600 * 1193182 / 2048;
  constexpr std::uint64_t two_seconds_ticks = 2 * 1193182 / 2048;
  {
    std::unique_ptr<WavSpeaker> wav = WavSpeaker::open(path);
    ASSERT_NE(wav, nullptr);
    // Two seconds of tone, which must be kept whole, then ten minutes idle, then 60 ticks.
    wav->sound(5764, 0);
    wav->silence(two_seconds_ticks);
    const std::uint64_t again = two_seconds_ticks + ten_minutes_ticks;
    wav->sound(player_start_divisor, again);
    wav->sound(4201, again + 1);
    wav->silence(again + 61);
  }
  const std::vector<std::int16_t> samples = read_wav(path).samples();
  const std::vector<std::pair<std::size_t, std::size_t>> sounds = sounds_in(samples);
  ASSERT_EQ(sounds.size(), 2u);
  constexpr double ring_out =
      SquareWaveSynth::ramp_samples + 2 * SquareWaveSynth::kernel_half_width;
  EXPECT_LE(sounds[0].first, 1u);
  EXPECT_NEAR(static_cast<double>(sounds[0].second - sounds[0].first),
              sample_of_tick(two_seconds_ticks), ring_out);
  // The idle time: one second, plus the start pitch's tick and what had been rendered of the
  // ring-out's silence in the last step before the cut.
  const std::size_t idle = sounds[1].first - sounds[0].second;
  EXPECT_GE(idle, wav_longest_silence_samples);
  EXPECT_LE(idle, wav_longest_silence_samples + 4096 + 200);
  EXPECT_NEAR(static_cast<double>(sounds[1].second - sounds[1].first), sample_of_tick(60),
              ring_out);

  // The second tone's pitch survives the cut.
  const std::vector<double> edges = sign_changes(
      std::vector<std::int16_t>(samples.begin() + static_cast<long>(sounds[1].first),
                                samples.begin() + static_cast<long>(sounds[1].second)));
  ASSERT_GT(edges.size(), 10u);
  const double half_period = (edges.back() - edges[1]) / static_cast<double>(edges.size() - 2);
  EXPECT_NEAR(pitch_of_half_period(half_period), pit_clock_hz / 4201, 0.5);
}

TEST_F(WavSweep, TheFileIsClosedForChildPrograms) {
  std::unique_ptr<WavSpeaker> wav = WavSpeaker::open(path);
  ASSERT_NE(wav, nullptr);
  bool found = false;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096] = {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (length <= 0 || std::string(link, static_cast<std::size_t>(length)) != path) continue;
    found = true;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a child program would inherit it";
  }
  EXPECT_TRUE(found);
}

struct ChooserCase {
  std::string setting;
  enum class Kind { off, wav } kind;
};

TEST(MakeSpeaker, ChoosesBySettingAndFallsBackToOff) {
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_fds), 0);  // a terminal that is no virtual console
  const std::string wav_path = "/tmp/vexamenu-chooser-" + std::to_string(getpid()) + ".wav";
  const std::vector<ChooserCase> cases = {
      {"off", ChooserCase::Kind::off},
      {"bogus", ChooserCase::Kind::off},
      {"OFF", ChooserCase::Kind::off},
      {"console", ChooserCase::Kind::off},
      {"alsa:no-such-device-here", ChooserCase::Kind::off},
      {"alsa:", ChooserCase::Kind::off},
      {"wav:", ChooserCase::Kind::off},
      {"wav:/no/such/directory/out.wav", ChooserCase::Kind::off},
      {"wav:" + wav_path, ChooserCase::Kind::wav},
  };
  for (const ChooserCase& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::unique_ptr<Speaker> speaker = make_speaker(c.setting, pipe_fds[1]);
    ASSERT_NE(speaker, nullptr);
    if (c.kind == ChooserCase::Kind::off) {
      EXPECT_NE(dynamic_cast<OffSpeaker*>(speaker.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<WavSpeaker*>(speaker.get()), nullptr);
    }
  }
  // "auto" never picks the console speaker for a pipe.
  for (const std::string setting : {"", "auto"}) {
    const std::unique_ptr<Speaker> speaker = make_speaker(setting, pipe_fds[1]);
    EXPECT_EQ(dynamic_cast<ConsoleSpeaker*>(speaker.get()), nullptr);
  }
  std::remove(wav_path.c_str());
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// What the program accepts as VEXAMENU_SOUND before it touches the terminal; anything else is a
// usage error, so a typing mistake is not mistaken for silence.
TEST(SoundSetting, IsUnderstoodOnlyInItsDocumentedForms) {
  using Kind = SoundSetting::Kind;
  struct Case {
    std::string_view value;
    std::optional<SoundSetting> understood;
  };
  const Case cases[] = {
      {"", SoundSetting{Kind::automatic, ""}},
      {"auto", SoundSetting{Kind::automatic, ""}},
      {"alsa", SoundSetting{Kind::alsa, "default"}},
      {"alsa:hw:9", SoundSetting{Kind::alsa, "hw:9"}},
      {"console", SoundSetting{Kind::console, ""}},
      {"wav:/tmp/x.wav", SoundSetting{Kind::wav, "/tmp/x.wav"}},
      {"wav:relative.wav", SoundSetting{Kind::wav, "relative.wav"}},
      {"off", SoundSetting{Kind::off, ""}},
      {"foo", std::nullopt},
      {"OFF", std::nullopt},
      {"wav:", std::nullopt},
      {"alsa:", std::nullopt},
      {"wav", std::nullopt},
      {" off", std::nullopt},
      {"off ", std::nullopt},
      {"consoles", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_sound_setting(c.value), c.understood) << "\"" << c.value << "\"";
  }
}

// Opened on the player's thread at the first tone; what was told before it was open is handed
// on in order, and a child program that started meanwhile keeps it quiet.
TEST(DeferredSpeaker, OpensAtPrepareAndHandsOnWhatCameBefore) {
  auto* recording = new testing::RecordingSpeaker;
  int opened = 0;
  DeferredSpeaker speaker([&] {
    ++opened;
    return std::unique_ptr<Speaker>(recording);
  });
  speaker.sound(3000, 1);
  speaker.silence(4);
  speaker.suspend();
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(speaker.failed_to_open());

  speaker.prepare();
  speaker.prepare();
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(speaker.failed_to_open());
  speaker.resume();
  speaker.sound(2000, 9);

  using Change = testing::RecordingSpeaker::Change;
  EXPECT_EQ(recording->changes(), (std::vector<Change>{{3000, 1}, {0, 4}, {2000, 9}}));
  EXPECT_EQ(recording->suspends(), 1);
  EXPECT_EQ(recording->resumes(), 1);
}

TEST(DeferredSpeaker, IsSilentAndSaysSoWhenNothingOpens) {
  DeferredSpeaker speaker([] { return std::unique_ptr<Speaker>(); });
  speaker.sound(3000, 1);
  speaker.prepare();
  EXPECT_TRUE(speaker.failed_to_open());
  speaker.sound(2000, 5);
  speaker.suspend();
  speaker.resume();
  EXPECT_TRUE(speaker.failed_to_open());
}

TEST(ConsoleSpeaker, OpensOnlyOnAVirtualConsole) {
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(ConsoleSpeaker::open(pipe_fds[1]), nullptr);
  EXPECT_EQ(ConsoleSpeaker::open(-1), nullptr);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

#if VEXAMENU_HAVE_ALSA
TEST(AlsaSpeaker, PlaysASweepIntoTheNullDeviceAndSurvivesSuspension) {
  std::unique_ptr<AlsaSpeaker> speaker = AlsaSpeaker::open("null");
  if (!speaker) GTEST_SKIP() << "ALSA's null device is not configured here";
  SteadyPlayerClock clock;
  ToneGenerator tones(*speaker, clock);
  for (int column = 2; column <= 79; ++column) tones.play_tone(column + 205, 0.1);
  tones.finish_tones();
  tones.suspend_sound();
  tones.resume_sound();
  tones.ring_bell();
  tones.finish_tones();
  EXPECT_FALSE(speaker->failed());
  EXPECT_EQ(tones.tones_taken(), 79u);
}
#endif

}  // namespace
}  // namespace vexa
