// Dictation uploads over a scripted provider: the chunk rules, the previews that settle the
// older words, the final text, the owners, and the model state as "dictation_status" answers.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../src/dictation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_net/base64.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_transcribe/provider.hpp"

namespace {

using vok_host::dictation::Desk;
using Value = vok_core::json::Value;
namespace tr = vok_transcribe;
const vok_os::sync::CancelToken kNever = vok_os::sync::CancelToken::never();

// Answers the segments it is given and records the sample counts it was asked about.
struct Scripted : tr::TranscriptionProvider {
  tr::State state() const override {
    std::lock_guard held(mutex);
    ++looks;
    changed.notify_all();
    return current;
  }
  void set_state(tr::State s) {
    std::lock_guard held(mutex);
    current = std::move(s);
  }
  tr::Outcome prepare(const vok_os::sync::CancelToken&) override {
    ++prepared;
    return {};
  }
  tr::Answer<std::string> transcribe(std::span<const std::int16_t> s,
                                     const std::optional<std::string>&,
                                     const vok_os::sync::CancelToken&) override {
    std::lock_guard held(mutex);
    asked.push_back(s.size());
    return whole;
  }
  tr::Answer<std::vector<tr::Segment>> segments(std::span<const std::int16_t> s,
                                                const std::optional<std::string>&,
                                                const vok_os::sync::CancelToken&) override {
    std::lock_guard held(mutex);
    asked.push_back(s.size());
    return pieces;
  }
  tr::State current{tr::Status::ready, {}, {}};
  std::string whole = "the whole text";
  std::vector<tr::Segment> pieces;
  std::vector<std::size_t> asked;
  std::atomic<int> prepared = 0;
  mutable int looks = 0;  // calls of `state`
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
};

// Holds its `segments` until let go, so that a test sees what happens while a preview
// transcribes.
struct Held final : Scripted {
  tr::Answer<std::vector<tr::Segment>> segments(std::span<const std::int16_t> s,
                                                const std::optional<std::string>& language,
                                                const vok_os::sync::CancelToken& cancel) override {
    {
      std::unique_lock held(mutex);
      ++waiting;
      changed.notify_all();
      changed.wait(held, [&] { return go; });
    }
    return Scripted::segments(s, language, cancel);
  }
  // Waits (ten seconds at most) for `ready` to hold.
  template <class F>
  bool wait(F ready) {
    std::unique_lock held(mutex);
    return changed.wait_for(held, std::chrono::seconds(10), ready);
  }
  void let_go() {
    std::lock_guard held(mutex);
    go = true;
    changed.notify_all();
  }
  int waiting = 0;
  bool go = false;
};

Value params(std::string owner, std::string id = "", Value extra = Value::object()) {
  Value p = std::move(extra);
  p["_dictation_owner"] = std::move(owner);
  if (!id.empty()) p["id"] = std::move(id);
  return p;
}

Value chunk(const std::string& owner, const std::string& id, Value index,
            const std::string& bytes) {
  Value extra = Value::object();
  extra["index"] = std::move(index);
  extra["data"] = vok_net::base64(bytes);
  return params(owner, id, extra);
}

std::string error_of(const vok_host::Result<Value>& r) {
  return r ? std::string() : r.error().message();
}

TEST(Dictation, ChunksArriveInOrderWithinTheirBounds) {
  auto provider = std::make_shared<Scripted>();
  Desk desk(provider);
  auto begun = desk.begin(params("window:main"), "rt-1");
  ASSERT_TRUE(begun.has_value());
  EXPECT_EQ((*begun)["max_bytes"], 15360000);
  EXPECT_EQ((*begun)["chunk_bytes"], 262144);
  EXPECT_EQ((*begun)["runtime"], "rt-1");
  EXPECT_EQ((*begun)["id"].get<std::string>().size(), 36u);
  const std::string id = (*begun)["id"];
  EXPECT_EQ(error_of(desk.begin(params("window:main"), "rt-1")),
            "this client already has a dictation upload");
  EXPECT_EQ(error_of(desk.begin(params(""), "rt-1")), "dictation requires an authenticated client");

  const std::string a(262144, 'a');
  EXPECT_EQ(desk.chunk(chunk("window:main", id, 0, a))->dump(), R"({"next":1})");
  EXPECT_EQ(desk.chunk(chunk("window:main", id, 0, a))->dump(), R"({"next":1})");
  EXPECT_EQ(error_of(desk.chunk(chunk("window:main", id, 0, "other"))),
            "dictation chunk conflicts with its earlier copy");
  EXPECT_EQ(error_of(desk.chunk(chunk("window:main", id, 2, "x"))),
            "dictation chunks must arrive in order");
  EXPECT_EQ(error_of(desk.chunk(chunk("window:main", id, Value(), "x"))),
            "dictation chunks must arrive in order");
  EXPECT_EQ(error_of(desk.chunk(chunk("window:main", id, 1, a + "b"))),
            "dictation chunk is empty or too large");
  EXPECT_EQ(error_of(desk.chunk(chunk("window:main", id, 1, ""))),
            "dictation chunk is empty or too large");
  EXPECT_EQ(error_of(desk.chunk(chunk("device:phone", id, 1, "x"))),
            "dictation belongs to another client");
  EXPECT_EQ(error_of(desk.chunk(chunk("window:main", "nope", 1, "x"))), "dictation expired");
  // Up to exactly eight minutes.
  std::uint64_t sent = a.size();
  int index = 1;
  while (sent + a.size() <= 15'360'000) {
    ASSERT_TRUE(desk.chunk(chunk("window:main", id, index++, a)).has_value());
    sent += a.size();
  }
  const std::string rest(15'360'000 - sent, 'r');
  ASSERT_TRUE(desk.chunk(chunk("window:main", id, index++, rest)).has_value());
  EXPECT_EQ(error_of(desk.chunk(chunk("window:main", id, index, "x"))),
            "dictation is longer than eight minutes");

  EXPECT_EQ(desk.cancel(params("window:main", "nope"))->dump(), R"({"cancelled":false})");
  EXPECT_EQ(desk.cancel(params("window:main", id))->dump(), R"({"cancelled":true})");
  EXPECT_TRUE(desk.begin(params("window:main"), "rt-1").has_value());
}

TEST(Dictation, PreviewsSettleOlderWordsAndFinishJoinsTheRest) {
  auto provider = std::make_shared<Scripted>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  // 7,999 samples: no preview yet; 8,000: one.
  ASSERT_TRUE(desk.chunk(chunk("window:main", id, 0, std::string(2 * 7999, '\0'))));
  provider->pieces = {{"hello", 0, 400}};
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":""})");
  ASSERT_TRUE(desk.chunk(chunk("window:main", id, 1, std::string(2, '\0'))));
  provider->set_state({tr::Status::downloading, 10, 20});
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":""})");
  provider->set_state({tr::Status::ready, {}, {}});
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":"hello"})");

  // 20 s of fresh audio, segments ending at 5, 15 and 19 s: the first two settle.
  const std::uint64_t have = 8000;
  const std::uint64_t want = 320'000;
  std::string more(2 * (want - have), '\0');
  int index = 2;
  for (std::size_t at = 0; at < more.size(); at += 262144)
    ASSERT_TRUE(desk.chunk(chunk("window:main", id, index++, more.substr(at, 262144))));
  provider->pieces = {{" one ", 0, 5000}, {"two", 5000, 15000}, {"three", 15000, 19000}};
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":"one two three"})");
  EXPECT_EQ(provider->asked.back(), want);

  // The finish transcribes only the 80,000 samples left after the settled 240,000.
  provider->pieces = {{"three", 0, 4000}, {"four", 4000, 5000}};
  EXPECT_EQ(error_of(desk.finish(params("device:phone", id), kNever)),
            "dictation belongs to another client");
  EXPECT_EQ(desk.finish(params("window:main", id), kNever)->dump(),
            R"({"text":"one two three four"})");
  EXPECT_EQ(provider->asked.back(), want - 240'000);
  EXPECT_EQ(error_of(desk.finish(params("window:main", id), kNever)), "dictation expired");
  EXPECT_EQ(desk.size(), 0u);
}

TEST(Dictation, FinishNeedsAWholeRecording) {
  auto provider = std::make_shared<Scripted>();
  Desk desk(provider);
  for (const auto& [bytes, want] : std::vector<std::pair<std::size_t, std::string>>{
           {3198, "the recording is empty or malformed"},
           {3201, "the recording is empty or malformed"},
           {3200, ""}}) {
    const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
    ASSERT_TRUE(desk.chunk(chunk("window:main", id, 0, std::string(bytes, '\0'))));
    auto got = desk.finish(params("window:main", id), kNever);
    EXPECT_EQ(error_of(got), want);
    if (got) {
      EXPECT_EQ(got->dump(), R"({"text":"the whole text"})");
    }
    EXPECT_EQ(error_of(desk.finish(params("window:main", id), kNever)), "dictation expired");
  }
}

// A recording has no name on disk: its bytes go with the upload, or with the process when it
// stops halfway, and nothing of the audio is left after the finish.
TEST(Dictation, ARecordingLeavesNothingOnDisk) {
  vok_test::TempDir tmp;
  vok_test::EnvGuard env{"TMPDIR"};
  env.set("TMPDIR", tmp.path().string());
  auto provider = std::make_shared<Scripted>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  ASSERT_TRUE(desk.chunk(chunk("window:main", id, 0, std::string(64000, 'a'))));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  ASSERT_TRUE(desk.finish(params("window:main", id), kNever));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Dictation, StatusOfTheModel) {
  auto provider = std::make_shared<Scripted>();
  provider->set_state({tr::Status::downloading, 5, 9});
  EXPECT_EQ(Desk(provider).status("rt").dump(),
            R"({"status":"downloading","downloaded":5,"total":9,"runtime":"rt"})");
  provider->set_state({tr::Status::downloading, 5, {}});
  EXPECT_EQ(Desk(provider).status("rt").dump(),
            R"({"status":"downloading","downloaded":5,"runtime":"rt"})");
  Desk none(nullptr);
  EXPECT_EQ(none.status("rt").dump(), R"({"status":"unavailable","runtime":"rt"})");
  EXPECT_EQ(error_of(none.begin(params("window:main"), "rt")),
            "Dictation is not included in this app.");
}

// The caller is checked before what this app offers: without an owner every method answers
// the owner's refusal, whether or not the app has a transcription provider.
TEST(Dictation, TheOwnerIsCheckedFirst) {
  Desk none(nullptr);
  EXPECT_EQ(error_of(none.begin(params(""), "rt")), "dictation requires an authenticated client");
  EXPECT_EQ(error_of(none.preview(params("", "some-id"), kNever)),
            "dictation requires an authenticated client");
  EXPECT_EQ(error_of(none.finish(params("", "some-id"), kNever)),
            "dictation requires an authenticated client");
  EXPECT_EQ(error_of(none.preview(params("window:main", "some-id"), kNever)),
            "Dictation is not included in this app.");
}

// Sends `samples` silent samples in chunks from `index` on.
void send(Desk& desk, const std::string& id, int& index, std::uint64_t samples) {
  const std::string bytes(2 * samples, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += 262'144)
    ASSERT_TRUE(desk.chunk(chunk("window:main", id, index++, bytes.substr(at, 262'144))));
}

// Below 12 s of fresh audio a preview settles nothing and answers the whole transcription of
// it; from 12 s on the segments ending at least 3 s before the end settle, the offset moves on
// by the last settled end, and later previews and the finish transcribe only what is left.
TEST(Dictation, PreviewsSettleTheStableSegmentsFromTwelveSeconds) {
  auto provider = std::make_shared<Scripted>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  int index = 0;
  send(desk, id, index, 160'000);  // 10 s
  provider->pieces = {{"one", 0, 4000}, {"two", 4000, 9000}};
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":"one two"})");
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":"one two"})");
  EXPECT_EQ(provider->asked, (std::vector<std::size_t>{160'000, 160'000}));  // nothing settled

  send(desk, id, index, 160'000);  // 20 s: the cut-off is 17,000 ms
  provider->pieces = {
      {"one", 0, 4000}, {"two", 4000, 9000}, {"three", 9000, 16'500}, {"four", 16'500, 19'800}};
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(),
            R"({"text":"one two three four"})");
  EXPECT_EQ(provider->asked.back(), 320'000u);
  // The offset moved on by 16 × 16,500 = 264,000 samples: the next preview reads from there.
  send(desk, id, index, 8'000);
  provider->pieces = {{"four", 0, 3300}, {"five", 3300, 4000}};
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(),
            R"({"text":"one two three four five"})");
  EXPECT_EQ(provider->asked.back(), 328'000u - 264'000u);
  // The finish reads the same tail, with `segments`, after `prepare`.
  provider->pieces = {{"four", 0, 3300}, {"five", 3300, 4000}, {"six", 4000, 4000}};
  const int prepared = provider->prepared.load();
  EXPECT_EQ(desk.finish(params("window:main", id), kNever)->dump(),
            R"({"text":"one two three four five six"})");
  EXPECT_EQ(provider->asked.back(), 328'000u - 264'000u);
  EXPECT_GT(provider->prepared, prepared);
}

// Past 30 s of audio no preview settled, previews answer the stored text and the finish
// transcribes the whole recording at once.
TEST(Dictation, PastThirtySecondsPreviewsAnswerTheStoredText) {
  auto provider = std::make_shared<Scripted>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  int index = 0;
  send(desk, id, index, 8'000);
  provider->pieces = {{"hello", 0, 400}};
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":"hello"})");
  send(desk, id, index, 480'000 - 8'000 + 1);
  const std::size_t asked = provider->asked.size();
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":"hello"})");
  EXPECT_EQ(provider->asked.size(), asked);
  EXPECT_EQ(desk.finish(params("window:main", id), kNever)->dump(), R"({"text":"the whole text"})");
  EXPECT_EQ(provider->asked.back(), 480'001u);
}

// One preview transcription of an upload at a time: a second preview meanwhile answers the
// stored text at once; a preview whose upload was finished while it transcribed answers "".
TEST(Dictation, OnePreviewAtATimeAndNoneAfterTheFinish) {
  auto provider = std::make_shared<Held>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  int index = 0;
  send(desk, id, index, 16'000);
  provider->pieces = {{"hello", 0, 400}};
  vok_host::Result<Value> first = Value();
  std::thread running([&] { first = desk.preview(params("window:main", id), kNever); });
  ASSERT_TRUE(provider->wait([&] { return provider->waiting == 1; }));
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":""})");
  // The finish takes the upload away while the first preview still transcribes.
  EXPECT_EQ(desk.finish(params("window:main", id), kNever)->dump(), R"({"text":"the whole text"})");
  provider->let_go();
  running.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"({"text":""})");
  EXPECT_EQ(error_of(desk.preview(params("window:main", id), kNever)), "dictation expired");
}

// A provider's failure is the answer: a preview leaves the upload as it was (the next one
// transcribes the same samples), a finish has removed it already.
TEST(Dictation, TheProvidersFailureIsTheAnswer) {
  struct Failing final : Scripted {
    tr::Outcome prepare(const vok_os::sync::CancelToken&) override {
      return fail_prepare ? tr::Outcome(std::unexpected("no model")) : tr::Outcome();
    }
    tr::Answer<std::vector<tr::Segment>> segments(
        std::span<const std::int16_t> s, const std::optional<std::string>& language,
        const vok_os::sync::CancelToken& cancel) override {
      if (fail_segments) return std::unexpected("could not hear");
      return Scripted::segments(s, language, cancel);
    }
    bool fail_prepare = false;
    bool fail_segments = true;
  };
  auto provider = std::make_shared<Failing>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  int index = 0;
  send(desk, id, index, 200'000);
  EXPECT_EQ(error_of(desk.preview(params("window:main", id), kNever)), "could not hear");
  provider->fail_segments = false;
  provider->pieces = {{"one", 0, 4000}};
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":"one"})");
  provider->fail_prepare = true;
  EXPECT_EQ(error_of(desk.finish(params("window:main", id), kNever)), "no model");
  EXPECT_EQ(error_of(desk.finish(params("window:main", id), kNever)), "dictation expired");
}

// Texts are trimmed and joined with one blank.
TEST(Dictation, JoinWordsTrimsAndJoinsWithOneBlank) {
  using vok_host::dictation::join_words;
  EXPECT_EQ(join_words("one ", " two"), "one two");
  EXPECT_EQ(join_words("", " two "), "two");
  EXPECT_EQ(join_words(" one", ""), "one");
  EXPECT_EQ(join_words(" ", "\t"), "");
}

}  // namespace
