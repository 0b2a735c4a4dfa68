// The local provider with the real pocketsphinx and the model Debian ships: its installation
// from Debian's folder, speech made by espeak-ng (resampled to 16 kHz by sox) transcribed
// with its word error rate, the limits of a recording and a language, the idle release, and
// the download's refusals against a loopback stand-in of the model hub; the engine loaded on
// the first recording.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "vok_core/hash.hpp"
#include "vok_os/env.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/speech.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_transcribe/local_speech.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vok_transcribe;

const vok_os::sync::CancelToken kNever = vok_os::sync::CancelToken::never();

class LocalSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(kDebianModel) / "en-us.lm.bin"))
      GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  }
  vok_test::TempDir tmp;
};

TEST_F(LocalSpeechTest, InstallsTheModelAndTranscribesSpeech) {
  LocalSpeech speech(tmp / "transcription");
  EXPECT_EQ(speech.state().status, Status::not_installed);
  auto missing = speech.transcribe(std::vector<std::int16_t>(16000, 0), std::nullopt, kNever);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "speech model could not be loaded");

  ASSERT_TRUE(speech.prepare(kNever).has_value());
  EXPECT_EQ(speech.state(), (State{Status::ready, {}, {}}));
  EXPECT_TRUE(fs::is_regular_file(tmp / "transcription" / kModelFolder / kReadyRecord));
  EXPECT_TRUE(LocalSpeech(tmp / "transcription").installed());

  auto samples = vok_test::speech::spoken(vok_test::speech::kSentence);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  auto text = speech.transcribe(*samples, "en", kNever);
  ASSERT_TRUE(text.has_value()) << text.error();
  const double wer = vok_test::speech::word_error_rate(vok_test::speech::kSentence, *text);
  RecordProperty("word_error_rate", std::to_string(wer));
  EXPECT_LE(wer, 0.2) << *text;
  // Read again by the same decoder, after other recordings too (another sentence, a loud
  // hum that moves the cepstral mean far from speech), the recording gives the same words at
  // the same times: what the decoder heard before does not carry into the next transcript.
  auto first = speech.segments(*samples, "en", kNever);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto other = vok_test::speech::spoken("the weather is cold and grey today");
  ASSERT_TRUE(other.has_value()) << other.error();
  std::vector<std::int16_t> hum(16000 * 6);
  for (std::size_t i = 0; i < hum.size(); ++i)
    hum[i] = static_cast<std::int16_t>(20000 * std::sin(2 * 3.14159265 * 60 * i / 16000.0));
  for (const auto& before : {*other, hum}) {
    ASSERT_TRUE(speech.segments(before, "en", kNever).has_value());
    auto repeated = speech.segments(*samples, "en", kNever);
    ASSERT_TRUE(repeated.has_value()) << repeated.error();
    EXPECT_EQ(*repeated, *first);
  }

  auto segments = speech.segments(*samples, std::nullopt, kNever);
  ASSERT_TRUE(segments.has_value());
  ASSERT_FALSE(segments->empty());
  for (std::size_t i = 1; i < segments->size(); ++i)
    EXPECT_LE((*segments)[i - 1].end_ms, (*segments)[i].end_ms);
  EXPECT_LE(segments->back().end_ms, samples->size() / 16 + 10);
}

TEST_F(LocalSpeechTest, RefusesBadRecordingsAndLanguages) {
  LocalSpeech speech(tmp / "transcription");
  const struct {
    std::size_t samples;
    std::optional<std::string> language;
    std::string want;
  } cases[] = {
      {0, std::nullopt, "recording is empty or longer than eight minutes"},
      {7'680'001, std::nullopt, "recording is empty or longer than eight minutes"},
      {100, " en", "unsupported dictation language"},
      {100, "xx", "unsupported dictation language"},
      {100, std::string("en\0", 3), "unsupported dictation language"},
      {100, "   ", "speech model could not be loaded"},
      {100, "auto", "speech model could not be loaded"},
  };
  for (const auto& c : cases) {
    auto got = speech.segments(std::vector<std::int16_t>(c.samples, 0), c.language, kNever);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

// Segment times are milliseconds from the first sample handed over, silences counted: the
// sentence said after two seconds of silence, and again after a pause, is heard where it is.
TEST_F(LocalSpeechTest, SegmentTimesCountTheSilences) {
  LocalSpeech speech(tmp / "transcription");
  ASSERT_TRUE(speech.prepare(kNever).has_value());
  auto once = vok_test::speech::spoken(vok_test::speech::kSentence);
  ASSERT_TRUE(once.has_value()) << once.error();
  std::vector<std::int16_t> samples(2 * 16'000, 0);
  samples.insert(samples.end(), once->begin(), once->end());
  const std::uint64_t again_ms = samples.size() / 16 + 1'500;
  samples.resize(samples.size() + 24'000, 0);
  samples.insert(samples.end(), once->begin(), once->end());
  auto got = speech.segments(samples, "en", kNever);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_GE(got->size(), 2u);
  EXPECT_GE(got->front().start_ms, 1'800u);
  EXPECT_LE(got->front().start_ms, 2'400u);
  const auto second =
      std::ranges::find_if(*got, [&](const Segment& s) { return s.start_ms + 200 >= again_ms; });
  ASSERT_NE(second, got->end());
  EXPECT_LE(second->start_ms, again_ms + 400);
  EXPECT_LE(got->back().end_ms, samples.size() / 16 + 10);
}

TEST_F(LocalSpeechTest, ReleasesTheIdleDecoder) {
  LocalOptions options;
  options.idle = std::chrono::seconds(1);
  options.check = std::chrono::milliseconds(50);
  LocalSpeech speech(tmp / "transcription", options);
  ASSERT_TRUE(speech.prepare(kNever).has_value());
  ASSERT_TRUE(
      speech.segments(std::vector<std::int16_t>(8000, 0), std::nullopt, kNever).has_value());
  EXPECT_TRUE(speech.loaded());
  for (int i = 0; i < 200 && speech.loaded(); ++i)
    (void)kNever.sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(speech.loaded());
}

// The engine's library is mapped and its decoder loaded only by the first recording (not with
// the program, nor when the model is made ready), and the read works: seen in a process of
// this test's own (this program run again for the one case below), where no earlier case has
// loaded the engine.
TEST_F(LocalSpeechTest, LoadsTheEngineOnTheFirstRecording) {
  vok_test::EnvGuard env{"VOK_SPEECH_FIRST_LOAD"};
  env.set("VOK_SPEECH_FIRST_LOAD", (tmp / "alone").string());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' --gtest_filter=FirstRecording.LoadsTheEngine > '" +
                              (tmp / "out.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(tmp / "out.txt");
  const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

// The case above, in its own process (VOK_SPEECH_FIRST_LOAD names its folder).
TEST(FirstRecording, LoadsTheEngine) {
  const auto folder = vok_os::env::get("VOK_SPEECH_FIRST_LOAD");
  if (!folder) GTEST_SKIP() << "run by LocalSpeechTest.LoadsTheEngineOnTheFirstRecording";
  const auto engine_mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libpocketsphinx") != std::string::npos;
  };
  LocalSpeech speech(fs::path(*folder) / "transcription");
  EXPECT_FALSE(engine_mapped());
  EXPECT_FALSE(speech.loaded());
  ASSERT_TRUE(speech.prepare(kNever).has_value());
  EXPECT_FALSE(engine_mapped());
  EXPECT_FALSE(speech.loaded());
  auto samples = vok_test::speech::spoken(vok_test::speech::kSentence);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  auto text = speech.transcribe(*samples, "en", kNever);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_NE(text->find("order"), std::string::npos) << *text;
  EXPECT_TRUE(engine_mapped());
  EXPECT_TRUE(speech.loaded());
}

// The idle time counts from when a read took the decoder: a read that itself lasted the whole
// idle time (the clock below moves on by that much once the decoder is taken, then stands)
// leaves the decoder to go at the first look after it.
TEST_F(LocalSpeechTest, TheIdleTimeCountsFromWhenAReadTookTheDecoder) {
  ASSERT_TRUE(LocalSpeech(tmp / "transcription").prepare(kNever).has_value());
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto readings = std::make_shared<std::atomic<int>>(0);
  LocalOptions options;
  options.idle = std::chrono::seconds(45);
  options.check = std::chrono::milliseconds(10);
  struct Moved final : LocalOptions::Clock {
    std::shared_ptr<std::atomic<int>> readings;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point now() const override {
      return readings->fetch_add(1) == 0 ? start : start + std::chrono::seconds(45);
    }
  };
  auto moved = std::make_shared<Moved>();
  moved->readings = readings;
  moved->start = start;
  options.clock = moved;
  LocalSpeech speech(tmp / "transcription", options);
  ASSERT_TRUE(
      speech.segments(std::vector<std::int16_t>(8000, 0), std::nullopt, kNever).has_value());
  for (int i = 0; i < 500 && speech.loaded(); ++i)
    (void)kNever.sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(speech.loaded());
}

// Reads wait for the decoder in the order they came: a read queued before another party of
// the same gate is served first (the gate is shared with the test, which holds it at first).
TEST_F(LocalSpeechTest, ReadsTakeTheDecoderInTheOrderTheyCame) {
  vok_os::sync::Semaphore busy(1);
  LocalOptions options;
  options.busy = std::make_shared<vok_os::sync::Semaphore>(busy);  // the same line
  LocalSpeech speech(tmp / "transcription", options);
  ASSERT_TRUE(speech.prepare(kNever).has_value());
  const auto wait_for = [&](std::size_t waiting) {
    for (int i = 0; i < 1000 && busy.waiting() < waiting; ++i)
      (void)kNever.sleep_for(std::chrono::milliseconds(5));
    return busy.waiting() == waiting;
  };
  auto held = busy.acquire(kNever);
  ASSERT_TRUE(held.has_value());
  std::optional<Answer<std::vector<Segment>>> first;
  std::thread reader(
      [&] { first = speech.segments(std::vector<std::int16_t>(8000, 0), "en", kNever); });
  EXPECT_TRUE(wait_for(1));
  bool read_before = false;
  std::thread later([&] {
    auto turn = busy.acquire(kNever);
    read_before = turn.has_value() && speech.loaded();  // only the read loads the decoder
  });
  EXPECT_TRUE(wait_for(2));
  EXPECT_FALSE(speech.loaded());
  held->release();
  later.join();
  reader.join();
  EXPECT_TRUE(read_before);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
}

// A release that comes due while a recording is read waits for the read's end: with no idle
// time at all the decoder is looked at every few milliseconds during the read.
TEST_F(LocalSpeechTest, KeepsTheDecoderWhileItReads) {
  auto samples = vok_test::speech::spoken(vok_test::speech::kSentence);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  LocalOptions options;
  options.idle = std::chrono::seconds(0);
  options.check = std::chrono::milliseconds(2);
  LocalSpeech speech(tmp / "transcription", options);
  ASSERT_TRUE(speech.prepare(kNever).has_value());
  for (int round = 0; round < 3; ++round) {
    auto text = speech.transcribe(*samples, "en", kNever);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_NE(text->find("order"), std::string::npos) << *text;  // a read to its end
  }
}

// The hub's answers for a small stand-in model of two files.
TEST(ModelDownload, RefusesWhatIsNotThePinnedModel) {
  const std::string one = "first file";
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const std::string digest = vok_core::hash::sha256_hex(one);
  const std::vector<ModelFile> pinned = {{"a.bin", one.size(), digest}};
  const Case cases[] = {
      {one + "!", 200, "speech model download is larger than expected"},
      {one.substr(1), 200, "speech model download did not match the pinned VOK release"},
      {std::string(one.size(), 'x'), 200,
       "speech model download did not match the pinned VOK release"},
      {"gone", 404, "the model download answered HTTP 404"},
  };
  for (const Case& c : cases) {
    vok_test::TempDir tmp;
    vok_test::fake::Server hub;
    hub.reply(vok_test::fake::whole(c.status, "application/octet-stream", c.body));
    LocalOptions options;
    options.source = DownloadSource{hub.base("/models")};
    options.files = pinned;
    LocalSpeech speech(tmp / "transcription", options);
    auto got = speech.prepare(kNever);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    EXPECT_EQ(speech.state().status, Status::failed);
    // Nothing of the download is left: no file, no temporary one, no readiness record.
    std::size_t left = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "transcription"))
      left += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, 0u);
  }
  vok_test::TempDir tmp;
  vok_test::fake::Server hub;
  hub.reply(vok_test::fake::whole(200, "application/octet-stream", one));
  LocalOptions options;
  options.source = DownloadSource{hub.base("/models")};
  options.files = pinned;
  LocalSpeech speech(tmp / "transcription", options);
  ASSERT_TRUE(speech.prepare(kNever).has_value());
  EXPECT_EQ(speech.state().status, Status::ready);
  EXPECT_EQ(hub.requests().at(0).path, "/models/a.bin");
  EXPECT_EQ(vok_test::read_file(tmp / "transcription" / kModelFolder / "a.bin"), one);
  // Made as any file is, the mask deciding its mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(tmp / "transcription" / kModelFolder / "a.bin").permissions(),
            fs::perms(0666 & ~mask));
}

}  // namespace

namespace {

// A model folder that cannot be made fails the preparation with the system's words, before
// anything is fetched, and leaves the state it found.
TEST(ModelDownload, AFolderThatCannotBeMadeLeavesTheStateAsItWas) {
  vok_test::TempDir tmp;
  vok_test::fake::Server hub;
  tmp.write("transcription", "a file where the folder would go");
  LocalOptions options;
  options.source = DownloadSource{hub.base("/models")};
  options.files = {{"a.bin", 1, std::string(64, '0')}};
  LocalSpeech speech(tmp / "transcription", options);
  ASSERT_EQ(speech.state().status, Status::not_installed);
  auto got = speech.prepare(kNever);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("transcription"), std::string::npos) << got.error();
  EXPECT_EQ(speech.state().status, Status::not_installed);
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace

namespace {

// A preparation that comes while a download runs waits for it, then finds the model
// installed: the hub is asked once and both succeed. While the body is held halfway, the
// state reports the bytes written so far against the whole size.
TEST(ModelDownload, APreparationDuringADownloadWaitsForIt) {
  const std::string body = "first half|second half";
  const std::string half = body.substr(0, 11);
  const std::string digest = vok_core::hash::sha256_hex(body);  // the pinned file names it
  vok_test::TempDir tmp;
  vok_test::fake::Server hub;
  auto gate = hub.gate();
  hub.reply(vok_test::fake::Script{
      vok_test::fake::Send{vok_test::fake::chunked_head(200, "application/octet-stream") +
                           vok_test::fake::chunk(half)},
      vok_test::fake::Wait{gate},
      vok_test::fake::Send{vok_test::fake::chunk(body.substr(half.size())) +
                           vok_test::fake::last_chunk()}});
  hub.reply(vok_test::fake::whole(200, "application/octet-stream", body));  // a second download
  LocalOptions options;
  options.source = DownloadSource{hub.base("/models")};
  options.files = {{"a.bin", body.size(), digest}};
  LocalSpeech speech(tmp / "transcription", options);

  Outcome first;
  std::thread one([&] { first = speech.prepare(kNever); });
  // The first half is written before the gate opens; the state shows it.
  // The state has no event of its own to wait on: it is read until it shows the half, for as
  // long as a loaded computer may take to get there.
  State seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    seen = speech.state();
    if (seen.downloaded == half.size() || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen.status, Status::downloading);
  EXPECT_EQ(seen.downloaded, std::optional<std::uint64_t>(half.size()));
  EXPECT_EQ(seen.total, std::optional<std::uint64_t>(body.size()));

  Outcome second;
  std::thread two([&] { second = speech.prepare(kNever); });
  // A second download would be asked for at once; none comes while the first is held.
  EXPECT_FALSE(hub.wait_requests(2, std::chrono::milliseconds(300)));
  gate->open();
  one.join();
  two.join();
  EXPECT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(speech.state().status, Status::ready);
  EXPECT_FALSE(speech.state().downloaded.has_value());
}

// An installed model is proved by its readiness record and sizes, never its content: a file
// of the right size with other bytes counts, and the hub is not asked. A file of another size
// is fetched again and replaced.
TEST(ModelDownload, AnInstalledModelIsKnownBySizeAndAWrongSizeIsReplaced) {
  const std::string body = "the pinned bytes";
  const std::string digest = vok_core::hash::sha256_hex(body);  // the pinned file names it
  struct Case {
    std::string on_disk;
    bool fetched;
  };
  const Case cases[] = {{std::string(body.size(), '?'), false}, {"short", true}};
  for (const Case& c : cases) {
    vok_test::TempDir tmp;
    vok_test::fake::Server hub;
    hub.reply(vok_test::fake::whole(200, "application/octet-stream", body));
    const fs::path model = tmp / "transcription" / kModelFolder;
    fs::create_directories(model);
    std::ofstream(model / "a.bin", std::ios::binary) << c.on_disk;
    std::ofstream(model / kReadyRecord, std::ios::binary) << "{}\n";
    LocalOptions options;
    options.source = DownloadSource{hub.base("/models")};
    options.files = {{"a.bin", body.size(), digest}};
    LocalSpeech speech(tmp / "transcription", options);
    EXPECT_EQ(speech.state().status, c.fetched ? Status::not_installed : Status::ready);
    auto got = speech.prepare(kNever);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(speech.state().status, Status::ready);
    EXPECT_EQ(hub.requests().size(), c.fetched ? 1u : 0u) << c.on_disk;
    EXPECT_EQ(vok_test::read_file(model / "a.bin"), c.fetched ? body : c.on_disk);
  }
}

}  // namespace
