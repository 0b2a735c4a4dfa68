// Dictation uploads over a scripted provider: the chunk rules, the previews that settle the
// older words, the final text, the owners, and the model state as "dictation_status" answers;
// over a provider that decodes piece by piece, the recording decoded as its chunks arrive and
// its decoder given up however the upload ends.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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
  int prepared = 0;
  mutable int looks = 0;  // calls of `state`
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
};

// Also decodes piece by piece: counts the samples fed, the threads that fed them and the
// decodings alive; with `hold`, a feed waits for its cancel token (a decode in progress).
struct Incremental final : Scripted {
  tr::Answer<std::unique_ptr<tr::Decoding>> open_decoding(
      const vok_os::sync::CancelToken&) override;

  // Waits (ten seconds at most) for `ready` to hold.
  template <class F>
  bool wait(F ready) {
    std::unique_lock held(mutex);
    return changed.wait_for(held, std::chrono::seconds(10), ready);
  }

  std::vector<tr::Segment> heard;  // what a decoding's finish answers
  // What a decoding hears so far, where it tells (else it tells only at its finish), and how
  // many samples it had been fed at each read.
  std::optional<std::vector<tr::Segment>> so_far;
  std::vector<std::size_t> fed_at_read;
  std::size_t fed = 0;
  std::size_t fed_at_finish = 0;
  std::set<std::thread::id> feeders;
  int live = 0;
  bool hold = false;
};

struct Counted final : tr::Decoding {
  explicit Counted(Incremental& p) : p(p) {
    std::lock_guard held(p.mutex);
    ++p.live;
    p.changed.notify_all();
  }
  ~Counted() override {
    std::lock_guard held(p.mutex);
    --p.live;
    p.changed.notify_all();
  }
  tr::Outcome feed(std::span<const std::int16_t> s,
                   const vok_os::sync::CancelToken& cancel) override {
    bool hold = false;
    {
      std::lock_guard held(p.mutex);
      p.fed += s.size();
      p.feeders.insert(std::this_thread::get_id());
      hold = p.hold;
      p.changed.notify_all();
    }
    if (hold && cancel.sleep_for(std::chrono::hours(1))) return std::unexpected("cancelled");
    return {};
  }
  std::optional<tr::Answer<std::vector<tr::Segment>>> heard(
      const std::optional<std::string>&, const vok_os::sync::CancelToken&) override {
    std::lock_guard held(p.mutex);
    if (!p.so_far) return std::nullopt;
    p.fed_at_read.push_back(p.fed);
    return *p.so_far;
  }
  tr::Answer<std::vector<tr::Segment>> finish(const std::optional<std::string>&,
                                              const vok_os::sync::CancelToken&) override {
    std::lock_guard held(p.mutex);
    p.fed_at_finish = p.fed;
    return p.heard;
  }
  Incremental& p;
};

tr::Answer<std::unique_ptr<tr::Decoding>> Incremental::open_decoding(
    const vok_os::sync::CancelToken&) {
  return std::make_unique<Counted>(*this);
}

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

// The chunks are decoded on the upload's own thread as they arrive; the finish only ends the
// decoding: nothing of the recording is read or decoded again.
TEST(Dictation, DecodesTheRecordingAsItsChunksArrive) {
  auto provider = std::make_shared<Incremental>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  for (int i = 0; i < 3; ++i)  // 3 s
    ASSERT_TRUE(desk.chunk(chunk("window:main", id, i, std::string(32'000, '\1'))));
  ASSERT_TRUE(provider->wait([&] { return provider->fed == 48'000; })) << provider->fed;
  EXPECT_EQ(provider->feeders.count(std::this_thread::get_id()), 0u);
  provider->heard = {{"i", 0, 200}, {"would like", 200, 2900}};
  EXPECT_EQ(desk.finish(params("window:main", id), kNever)->dump(), R"({"text":"i would like"})");
  EXPECT_EQ(provider->fed_at_finish, 48'000u);
  EXPECT_EQ(provider->fed, 48'000u);
  EXPECT_TRUE(provider->asked.empty());
  EXPECT_EQ(provider->live, 0);
}

// Chunks that arrive before the model is ready wait, without a look at the model between
// them, and are decoded with the first chunk after it is.
TEST(Dictation, ChunksBeforeTheModelIsReadyAreDecodedOnceItIs) {
  auto provider = std::make_shared<Incremental>();
  provider->set_state({tr::Status::downloading, 1, 2});
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  ASSERT_TRUE(desk.chunk(chunk("window:main", id, 0, std::string(32'000, '\1'))));
  ASSERT_TRUE(provider->wait([&] { return provider->looks > 0; }));
  ASSERT_TRUE(desk.chunk(chunk("window:main", id, 1, std::string(32'000, '\1'))));
  provider->set_state({tr::Status::ready, {}, {}});
  ASSERT_TRUE(desk.chunk(chunk("window:main", id, 2, std::string(32'000, '\1'))));
  ASSERT_TRUE(provider->wait([&] { return provider->fed == 48'000; })) << provider->fed;
  EXPECT_LT(provider->looks, 10);
  EXPECT_EQ(desk.finish(params("window:main", id), kNever)->dump(), R"({"text":""})");
  EXPECT_TRUE(provider->asked.empty());
}

// Previews settled the words of the first 15 s: the finish adds the words heard mostly after.
TEST(Dictation, AfterSettledWordsComeTheWordsHeardAfterThem) {
  auto provider = std::make_shared<Incremental>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  const std::string audio(2 * 320'000, '\0');  // 20 s
  int index = 0;
  for (std::size_t at = 0; at < audio.size(); at += 262144)
    ASSERT_TRUE(desk.chunk(chunk("window:main", id, index++, audio.substr(at, 262144))));
  provider->pieces = {{"one", 0, 5000}, {"two", 5000, 15000}, {"three", 15000, 19000}};
  EXPECT_EQ(desk.preview(params("window:main", id), kNever)->dump(), R"({"text":"one two three"})");
  provider->heard = {
      {"one", 0, 5000}, {"to", 5000, 15400}, {"three", 15400, 19000}, {"four", 19000, 20000}};
  EXPECT_EQ(desk.finish(params("window:main", id), kNever)->dump(),
            R"({"text":"one two three four"})");
  EXPECT_EQ(provider->asked, std::vector<std::size_t>{320'000});  // the preview's alone
  EXPECT_EQ(provider->fed, 320'000u);
}

// Where the decoding tells its words so far, previews read them once it has decoded every
// sample written, instead of decoding the recording a second time: their times count from the
// settled offset, and the words settled stay when the decoding later hears them otherwise.
TEST(Dictation, PreviewsReadTheRunningDecoding) {
  auto provider = std::make_shared<Incremental>();
  Desk desk(provider);
  const std::string id = (*desk.begin(params("window:main"), "rt"))["id"];
  int index = 0;
  const auto upload = [&](std::size_t samples) {
    const std::string audio(2 * samples, '\0');
    for (std::size_t at = 0; at < audio.size(); at += 262144)
      ASSERT_TRUE(desk.chunk(chunk("window:main", id, index++, audio.substr(at, 262144))));
  };
  const auto preview = [&] { return desk.preview(params("window:main", id), kNever)->dump(); };
  const tr::Segment one{"one", 0, 5000}, two{"two", 5000, 15000}, three{"three", 15000, 19000};
  // 20 s: the words ending by 17 s settle, up to 15 s.
  upload(320'000);
  provider->so_far = std::vector<tr::Segment>{one, two, three};
  EXPECT_EQ(preview(), R"({"text":"one two three"})");
  // 36 s, 21 s of it fresh: the cut-off is 18 s after the settled 15 s, which "four" ends
  // before (17 s after) and "five" after.
  upload(256'000);
  provider->so_far =
      std::vector<tr::Segment>{one, two, three, {"four", 19000, 32000}, {"five", 32000, 35000}};
  EXPECT_EQ(preview(), R"({"text":"one two three four five"})");
  // 37 s: only what follows the settled 32 s is new.
  upload(16'000);
  provider->so_far = std::vector<tr::Segment>{
      one, two, three, {"for", 19000, 32000}, {"five", 32000, 35000}, {"six", 35000, 36500}};
  EXPECT_EQ(preview(), R"({"text":"one two three four five six"})");
  provider->heard = *provider->so_far;
  EXPECT_EQ(desk.finish(params("window:main", id), kNever)->dump(),
            R"({"text":"one two three four five six"})");
  EXPECT_TRUE(provider->asked.empty());  // never decoded apart
  EXPECT_EQ(provider->fed_at_read, (std::vector<std::size_t>{320'000, 576'000, 592'000}));

  // A preview whose call is cancelled while the decoding is busy answers "cancelled".
  provider->hold = true;
  const std::string held_id = (*desk.begin(params("window:main"), "rt"))["id"];
  ASSERT_TRUE(desk.chunk(chunk("window:main", held_id, 0, std::string(32'000, '\1'))));
  ASSERT_TRUE(provider->wait([&] { return provider->live == 1 && provider->fed > 592'000; }));
  vok_os::sync::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(error_of(desk.preview(params("window:main", held_id), cancelled)), "cancelled");
  EXPECT_EQ(desk.cancel(params("window:main", held_id))->dump(), R"({"cancelled":true})");
  EXPECT_EQ(provider->live, 0);
}

// However the upload ends before its finish, its decoding goes with it, a decode in progress
// included: the cancel, the sweep of an abandoned upload, a finish whose call is cancelled, and
// the program's stop.
TEST(Dictation, AnUploadThatEndsGivesItsDecoderUp) {
  const auto cancelled = [] {
    vok_os::sync::CancelToken token;
    token.cancel();
    return token;
  }();
  const struct {
    std::string way;
    std::function<void(std::unique_ptr<Desk>&, const std::string&)> end;
  } cases[] = {
      {"cancel",
       [](auto& desk, const std::string& id) {
         EXPECT_EQ(desk->cancel(params("window:main", id))->dump(), R"({"cancelled":true})");
       }},
      {"sweep",
       [](auto& desk, const std::string&) {
         desk->sweep(std::chrono::steady_clock::now() + std::chrono::seconds(599));
         EXPECT_EQ(desk->size(), 1u);
         desk->sweep(std::chrono::steady_clock::now() + std::chrono::seconds(601));
         EXPECT_EQ(desk->size(), 0u);
       }},
      {"cancelled finish",
       [&](auto& desk, const std::string& id) {
         EXPECT_EQ(error_of(desk->finish(params("window:main", id), cancelled)), "cancelled");
       }},
      {"stop", [](auto& desk, const std::string&) { desk.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    auto provider = std::make_shared<Incremental>();
    provider->hold = true;
    auto desk = std::make_unique<Desk>(provider);
    const std::string id = (*desk->begin(params("window:main"), "rt"))["id"];
    ASSERT_TRUE(desk->chunk(chunk("window:main", id, 0, std::string(32'000, '\1'))));
    ASSERT_TRUE(provider->wait([&] { return provider->live == 1 && provider->fed > 0; }));
    c.end(desk, id);
    EXPECT_EQ(provider->live, 0);
  }
}

}  // namespace
