// Dictation uploads, previews and the final text, and their rows; see dictation.hpp.
#include "dictation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "context.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/answers.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_transcribe/provider.hpp"
#include "window_views.hpp"

namespace vok_host {

namespace dictation {

namespace {

using Clock = std::chrono::steady_clock;
// The failure that begin, preview and finish give when the desk has no provider. status answers
// "unavailable" instead of failing, and chunk and cancel do not look at the provider.
constexpr std::string_view kNoDictation = "Dictation is not included in this app.";
// Counted in samples, as are the next two limits. preview reckons 16,000 samples to a second, so
// this is half a second of speech not yet settled; with less, a preview repeats its last text
// without running the model.
constexpr std::uint64_t kLeastPreview = 8'000;
// 480,000 samples are 30 seconds. Past this a preview repeats its last text; finish still reads
// everything from the settled offset on.
constexpr std::uint64_t kMostPreview = 480'000;
// 192,000 samples are 12 seconds. From this length a preview may settle its earlier segments, so
// later previews need not transcribe them again. It has to stay longer than kTentativeMs, which
// preview subtracts from this length in unsigned arithmetic.
constexpr std::uint64_t kSettleFrom = 192'000;
// The stretch at the end of the samples, in milliseconds, whose segments are not settled, because
// speech still to come can change how the last words are heard.
constexpr std::uint64_t kTentativeMs = 3'000;
// Bytes, unlike the preview limits: 3,200 bytes are 1,600 samples, a tenth of a second.
constexpr std::uint64_t kLeastFinish = 3'200;

using Value = vok_core::json::Value;

// Params that are no object, a missing key and a value that is not a text all give the empty
// string, so a missing id simply finds no upload.
std::string text_of(const Value& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "no language given" apart from a text: none reaches the provider as none, while an empty
// text is passed on as it is.
std::optional<std::string> language_of(const Value& params) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find("language");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What a chunk answers: the index the next chunk takes.
struct ChunkTaken {
  std::uint64_t next = 0;
};
constexpr auto kChunkTaken =
    answers::record<ChunkTaken>(vok_core::json::field("next", &ChunkTaken::next));

// What a cancel answers: whether a dictation of that id was there.
struct DictationCancelled {
  bool cancelled = false;
};
constexpr auto kCancelled = answers::record<DictationCancelled>(
    vok_core::json::field("cancelled", &DictationCancelled::cancelled));

// What the status answers: how ready the speech model is ("unavailable" where this host has
// no provider), the byte counts of its download when known, and the computer it is on.
struct DictationStatus {
  std::string status;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;
  std::string runtime;
};
constexpr auto kDictationStatus = answers::record<DictationStatus>(
    vok_core::json::field("status", &DictationStatus::status),
    vok_core::json::field("downloaded", &DictationStatus::downloaded).optional(),
    vok_core::json::field("total", &DictationStatus::total).optional(),
    vok_core::json::field("runtime", &DictationStatus::runtime));

// What a beginning answers: the recording's id, the computer it records on, and the most it
// takes in all and in one chunk.
struct Begun {
  std::string id;
  std::string runtime;
  std::uint64_t max_bytes = kMaxBytes;
  std::uint64_t chunk_bytes = kChunkBytes;
};
constexpr auto kBegun = answers::record<Begun>(
    vok_core::json::field("id", &Begun::id), vok_core::json::field("runtime", &Begun::runtime),
    vok_core::json::field("max_bytes", &Begun::max_bytes),
    vok_core::json::field("chunk_bytes", &Begun::chunk_bytes));

// What a preview and a finish answer: the text heard so far, or the whole.
struct Heard {
  std::string text;
};
constexpr auto kHeard = answers::record<Heard>(vok_core::json::field("text", &Heard::text));

// begin, chunk, cancel, preview and finish call this before they look at the uploads, and compare
// the result with an upload's owner. An empty owner is refused, so two callers without one cannot
// count as the same client.
Result<std::string> owner_of(const Value& params) {
  std::string owner = text_of(params, "_dictation_owner");
  if (owner.empty()) return fail("dictation requires an authenticated client");
  return owner;
}

// An unnamed file in the temporary folder: its bytes go with its last descriptor.
Result<vok_os::fs::File> unnamed_file() {
  const char* dir = std::getenv("TMPDIR");
  const std::string folder = dir && *dir ? dir : "/tmp";
  // O_TMPFILE makes a file that has no name from the start. Not every file system supports it, so
  // a failure goes on to the named file below.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string path = folder + "/vok-dictation-XXXXXX";
    // mkostemp writes the name it chose over the Xs in `path`, so the unlink that follows removes
    // the very file opened here. The descriptor stays usable for reading and writing.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("{}: {}", folder, std::strerror(errno)));
    ::unlink(path.c_str());
  }
  return vok_os::fs::File(fd);
}

// The samples of a recording's bytes from byte `from` (even) to byte `to` (even).
Result<std::vector<std::int16_t>> read_samples(const vok_os::fs::File& recording,
                                               std::uint64_t from, std::uint64_t to) {
  if (from >= to) return std::vector<std::int16_t>();
  std::string bytes(to - from, '\0');
  std::size_t got = 0;
  // pread may give less than asked, so the loop goes on from `got` until the range is full. A
  // return of 0 means the file ends before `to`, which counts as a failure and not as a shorter
  // result.
  while (got < bytes.size()) {
    const ssize_t n = ::pread(recording.fd(), bytes.data() + got, bytes.size() - got,
                              static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(fmt::format("the recording could not be read: {}", std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  std::vector<std::int16_t> samples(bytes.size() / 2);
  // A sample is two bytes, low byte first, put together by hand so the result does not depend on
  // the machine's byte order: 0x34 0x12 gives 0x1234 = 4660, and 0xFF 0xFF gives -1.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

// The samples of the recording from sample `from` to its last whole one.
Result<std::vector<std::int16_t>> read_recording(const Upload& upload, std::uint64_t from) {
  // `from` counts samples, hence the doubling. Clearing the lowest bit of the byte count leaves
  // out half a sample when a chunk ended in the middle of one: of 7 bytes, 6 are read.
  return read_samples(upload.recording, 2 * from, upload.bytes & ~std::uint64_t{1});
}

// `from` is a segment index; preview uses it to join just the segments it has not settled.
std::string joined(const std::vector<vok_transcribe::Segment>& segments, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < segments.size(); ++i) text = join_words(text, segments[i].text);
  return text;
}

Value text_answer(std::string text) {
  return answers::of(kHeard, Heard{.text = std::move(text)});
}

}  // namespace

// Trims both sides and puts one space between them. A side that is empty or all blanks adds
// nothing, which preview and finish rely on when no text is settled yet or the tail gave no words.
std::string join_words(std::string_view a, std::string_view b) {
  const std::string_view x = vok_core::text::trim_white_space(a);
  const std::string_view y = vok_core::text::trim_white_space(b);
  if (x.empty()) return std::string(y);
  if (y.empty()) return std::string(x);
  return fmt::format("{} {}", x, y);
}

Desk::Desk(std::shared_ptr<vok_transcribe::TranscriptionProvider> provider)
    : provider_(std::move(provider)) {
  // The thread sweeps once at the start and then after each 60-second sleep, until sleep_for
  // reports that the desk is stopping. Recordings left behind thus go even when no further call
  // arrives.
  sweeper_ = vok_os::sync::spawn_named("dictation-sweep", [this] {
    do sweep();
    while (!stop_.sleep_for(std::chrono::seconds(60)));
  });
}

Desk::~Desk() {
  // The cancel has to come before the joins: the sweeper sleeps on stop_ and a preparation runs
  // with it, so a join alone could wait for long or without end. Both threads use this desk and
  // may not outlive it.
  stop_.cancel();
  if (sweeper_.joinable()) sweeper_.join();
  if (preparer_.joinable()) preparer_.join();
}

void Desk::sweep() {
  sweep(Clock::now());
}

// Expiry is measured from `touched`, which a begin, a newly written chunk and a preview renew. A
// repeated chunk does not renew it.
void Desk::sweep(Clock::time_point now) {
  std::vector<Upload> gone;  // their recordings closed after the lock
  {
    std::lock_guard held(mutex_);
    for (auto it = uploads_.begin(); it != uploads_.end();)
      if (now - it->second.touched >= kExpiry) {
        gone.push_back(std::move(it->second));
        // erase gives the iterator after the removed upload, so only the other branch steps
        // forward.
        it = uploads_.erase(it);
      } else {
        ++it;
      }
  }
}

std::size_t Desk::size() const {
  std::lock_guard held(mutex_);
  return uploads_.size();
}

Value Desk::status(const std::string& runtime) const {
  DictationStatus out{.status = "unavailable", .downloaded = {}, .total = {}, .runtime = runtime};
  if (provider_) {
    const vok_transcribe::State state = provider_->state();
    // The status goes out as its JSON word; if the conversion gives no text, "unavailable" stands.
    if (auto word = vok_core::json::to_value(state.status); word && word->is_string())
      out.status = word->get<std::string>();
    out.downloaded = state.downloaded;
    out.total = state.total;
  }
  return answers::of(kDictationStatus, out);
}

Result<Value> Desk::begin(const Value& params, const std::string& runtime) {
  // Expired uploads go first, or an abandoned recording would make the one-per-client check below
  // refuse its owner. The sweep takes the mutex itself, so it has to run before the lock.
  sweep();
  // The caller first, then what this app offers: an unknown caller learns nothing more.
  const std::string owner = VOK_TRY(owner_of(params));
  if (!provider_) return fail(std::string(kNoDictation));
  std::string id;
  {
    // The check and the insert share one lock, so two beginnings by the same client cannot both
    // pass.
    std::lock_guard held(mutex_);
    for (const auto& [_, u] : uploads_)
      if (u.owner == owner) return fail("this client already has a dictation upload");
    id = vok_core::ids::random_uuid();
    Upload upload;
    upload.owner = owner;
    upload.touched = Clock::now();
    // A failure here returns before the emplace, so no upload without a file enters the map.
    upload.recording = VOK_TRY(unnamed_file());
    uploads_.emplace(id, std::move(upload));
  }
  // The model is made ready while the person speaks; the outcome is read from its state.
  if (!preparing_.exchange(true)) {
    // An ended thread still has to be joined before its handle is used again. The wait is short,
    // as clearing preparing_ is the last thing that thread does.
    if (preparer_.joinable()) preparer_.join();
    preparer_ = vok_os::sync::spawn_named("dictation-prep", [this, provider = provider_] {
      (void)provider->prepare(stop_);
      // Cleared whether or not the preparation worked, so a later begin tries again.
      preparing_ = false;
    });
  }
  return answers::of(kBegun, Begun{.id = std::move(id), .runtime = runtime});
}

Result<Value> Desk::chunk(const Value& params) {
  const std::string owner = VOK_TRY(owner_of(params));
  const std::string id = text_of(params, "id");
  std::optional<std::uint64_t> index;
  if (params.is_object())
    if (const auto it = params.find("index"); it != params.end()) {
      // Takes an unsigned number, or a signed one that is not negative. A value such as -1, 1.5 or
      // "2" leaves the index empty, which the order check further down refuses.
      if (it->is_number_unsigned())
        index = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        index = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  // Decoded before the lock is taken, so that work does not hold up other calls.
  const auto data = vok_net::base64_decode(text_of(params, "data"));
  if (!data) return fail("dictation chunk is not standard base64");
  std::lock_guard held(mutex_);
  const auto found = uploads_.find(id);
  if (found == uploads_.end()) return fail("dictation expired");
  Upload& u = found->second;
  if (u.owner != owner) return fail("dictation belongs to another client");
  if (data->empty() || data->size() > kChunkBytes)
    return fail("dictation chunk is empty or too large");
  const std::string digest = vok_core::hash::sha256_hex(*data);
  // A chunk sent again, for instance because its answer was lost. With next = 3, chunk 1 with the
  // same size and digest writes nothing and answers next = 3. Different bytes under a used index
  // are refused, as the first ones are already part of the recording.
  if (index && *index < u.next) {
    const auto kept = u.chunks.find(*index);
    if (kept == u.chunks.end() || kept->second != std::pair(std::uint64_t{data->size()}, digest))
      return fail("dictation chunk conflicts with its earlier copy");
    return answers::of(kChunkTaken, ChunkTaken{.next = u.next});
  }
  // Chunks are appended at u.bytes, so a gap could not be filled later: with next = 3, chunk 5 is
  // refused.
  if (!index || *index != u.next) return fail("dictation chunks must arrive in order");
  if (u.bytes + data->size() > kMaxBytes) return fail("dictation is longer than eight minutes");
  std::size_t done = 0;
  // u.bytes moves only once the whole chunk is written. After a failure part way, the byte count
  // and the next index are unchanged, and the same chunk sent again overwrites the partial bytes.
  while (done < data->size()) {
    const ssize_t n = ::pwrite(u.recording.fd(), data->data() + done, data->size() - done,
                               static_cast<off_t>(u.bytes + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(fmt::format("the recording could not be written: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  u.bytes += data->size();
  // The size and digest are enough to recognise a repeat without reading the recording back.
  u.chunks[*index] = {data->size(), digest};
  ++u.next;
  u.touched = Clock::now();
  return answers::of(kChunkTaken, ChunkTaken{.next = u.next});
}

Result<Value> Desk::cancel(const Value& params) {
  const std::string owner = VOK_TRY(owner_of(params));
  const std::string id = text_of(params, "id");
  std::optional<Upload> gone;  // its recording closed after the lock
  {
    std::lock_guard held(mutex_);
    const auto found = uploads_.find(id);
    // Another client's upload is a failure, but an unknown id is not: it answers cancelled =
    // false, so a cancel may be repeated.
    if (found != uploads_.end() && found->second.owner != owner)
      return fail("dictation belongs to another client");
    if (found != uploads_.end()) {
      gone = std::move(found->second);
      uploads_.erase(found);
    }
  }
  return answers::of(kCancelled, DictationCancelled{.cancelled = gone.has_value()});
}

// Works in three steps: under the lock it checks the upload and copies the samples after the
// settled offset, then it transcribes them with the lock released so that chunks can go on
// arriving, then it locks again to store the text. The upload may vanish in between, so the last
// step looks it up afresh instead of keeping a reference.
Result<Value> Desk::preview(const Value& params, const vok_os::sync::CancelToken& cancel) {
  const std::string owner = VOK_TRY(owner_of(params));
  const std::string id = text_of(params, "id");
  const std::optional<std::string> language = language_of(params);
  if (!provider_) return fail(std::string(kNoDictation));
  std::vector<std::int16_t> samples;
  std::uint64_t fresh = 0;
  {
    std::lock_guard held(mutex_);
    const auto found = uploads_.find(id);
    if (found == uploads_.end()) return fail("dictation expired");
    Upload& u = found->second;
    if (u.owner != owner) return fail("dictation belongs to another client");
    u.touched = Clock::now();
    // `bytes` counts bytes and `previewed` samples, hence the halving. The comparison keeps the
    // unsigned difference from wrapping below zero.
    fresh = u.bytes / 2 > u.previewed ? u.bytes / 2 - u.previewed : 0;
    if (provider_->state().status != vok_transcribe::Status::ready || u.previewing ||
        fresh < kLeastPreview || fresh > kMostPreview)
      return text_answer(u.preview);
    // Set under the same lock that tested it, so one preview at a time runs on an upload and
    // `previewed` stays put while its samples are transcribed.
    u.previewing = true;
    auto read = read_recording(u, u.previewed);
    if (!read) {
      u.previewing = false;
      return std::unexpected(std::move(read.error()));
    }
    samples = std::move(*read);
  }
  // The flag is cleared on every way out from here, if the upload is still there.
  struct Previewing {
    Desk& desk;
    const std::string& id;
    ~Previewing() {
      std::lock_guard held(desk.mutex_);
      if (const auto found = desk.uploads_.find(id); found != desk.uploads_.end())
        found->second.previewing = false;
    }
  } guard{*this, id};
  auto segments = provider_->segments(samples, language, cancel);
  if (!segments) return fail(std::move(segments.error()));

  // `held` is declared after `guard`, so it is destroyed first and the mutex is free when the
  // guard's destructor takes it. In the other order this thread would lock a mutex it already
  // holds.
  std::lock_guard held(mutex_);
  const auto found = uploads_.find(id);
  if (found == uploads_.end()) return text_answer("");  // finished, cancelled or swept meanwhile
  Upload& u = found->second;
  // Below 12 seconds nothing is settled: the new text replaces the last preview, and the next one
  // starts from the same offset.
  if (fresh < kSettleFrom) {
    u.preview = join_words(u.committed, joined(*segments));
    return text_answer(u.preview);
  }
  // Segment times count from the settled offset the samples began at.
  const std::uint64_t cut = fresh * 1000 / 16'000 - kTentativeMs;
  // With 192,000 fresh samples, cut is 12,000 - 3,000 = 9,000 ms. Segments ending at 4,000, 8,500
  // and 11,000 ms give settled = 2. The loop stops at the first one that ends too late, so what is
  // settled is an unbroken run from the start.
  std::size_t settled = 0;
  while (settled < segments->size() && (*segments)[settled].end_ms <= cut) ++settled;
  for (std::size_t i = 0; i < settled; ++i)
    u.committed = join_words(u.committed, (*segments)[i].text);
  // Moves the offset to the end of the last settled segment at 16 samples a millisecond: from 0,
  // an end at 8,500 ms gives 136,000. The min keeps it inside the recording. It has to move
  // together with `committed`, or later calls would repeat or lose speech.
  if (settled > 0)
    u.previewed = std::min(u.previewed + 16 * (*segments)[settled - 1].end_ms, u.bytes / 2);
  u.preview = join_words(u.committed, joined(*segments, settled));
  return text_answer(u.preview);
}

Result<Value> Desk::finish(const Value& params, const vok_os::sync::CancelToken& cancel) {
  const std::string owner = VOK_TRY(owner_of(params));
  const std::string id = text_of(params, "id");
  const std::optional<std::string> language = language_of(params);
  Upload u;
  {
    std::lock_guard held(mutex_);
    const auto found = uploads_.find(id);
    if (found == uploads_.end()) return fail("dictation expired");
    if (found->second.owner != owner) return fail("dictation belongs to another client");
    // Once the upload is out of the map, later chunks and a second finish get "dictation expired",
    // and a preview still running finds nothing to store into. This holds even when a later step
    // here fails.
    u = std::move(found->second);
    uploads_.erase(found);
  }
  // From here the upload is this call's: its recording goes when `u` does.
  if (u.bytes < kLeastFinish || u.bytes % 2 != 0)
    return fail("the recording is empty or malformed");
  // `committed` is the text of the samples before `start`, so the two are taken together and only
  // the samples from `start` on are read.
  const std::string committed = std::move(u.committed);
  const std::uint64_t start = u.previewed;
  auto samples = read_recording(u, start);
  if (!samples) return std::unexpected(std::move(samples.error()));
  u.recording = vok_os::fs::File();  // the audio is not kept past its reading
  if (!provider_) return fail(std::string(kNoDictation));
  // The preparation begun with the recording may still be running or may have failed, so readiness
  // is asked for again here, under this call's own cancel token.
  if (auto ready = provider_->prepare(cancel); !ready) return fail(std::move(ready.error()));
  std::string text;
  if (start > 0) {
    // Previews settled the speech before `start`: only the tail is left.
    if (!samples->empty()) {
      auto got = provider_->segments(*samples, language, cancel);
      if (!got) return fail(std::move(got.error()));
      text = joined(*got);
    }
  } else {
    // Nothing was settled, so the whole recording goes through transcribe; the text of earlier
    // previews is not reused.
    auto got = provider_->transcribe(*samples, language, cancel);
    if (!got) return fail(std::move(got.error()));
    text = std::move(*got);
  }
  return text_answer(join_words(committed, text));
}

}  // namespace dictation

namespace {

// What the dictation methods read of their params (the desk by hand, the held route "place" and
// "runtime": a recording on a chosen computer, and the computer it was begun on).
struct DictationParams {
  std::optional<std::string> place;
  std::optional<std::string> runtime;
  std::optional<std::string> id;
  std::optional<std::uint64_t> index;
  std::optional<std::string> data;
  std::optional<std::string> language;
};
// Shared by the rows of "dictation_begin" and "dictation_status", neither of which names an
// upload.
constexpr auto kDictationStart =
    params::record<DictationParams>(params::field("place", &DictationParams::place),
                                    params::field("runtime", &DictationParams::runtime));
constexpr auto kDictationUpload = params::record<DictationParams>(
    params::field("id", &DictationParams::id), params::field("place", &DictationParams::place),
    params::field("runtime", &DictationParams::runtime));
constexpr auto kDictationChunk = params::record<DictationParams>(
    params::field("id", &DictationParams::id), params::field("index", &DictationParams::index),
    params::field("data", &DictationParams::data), params::field("place", &DictationParams::place),
    params::field("runtime", &DictationParams::runtime));
constexpr auto kDictationRead =
    params::record<DictationParams>(params::field("id", &DictationParams::id),
                                    params::field("language", &DictationParams::language),
                                    params::field("place", &DictationParams::place),
                                    params::field("runtime", &DictationParams::runtime));

std::string runtime_of(const Context& ctx) {
  return ctx.views().hello_parts().runtime;
}

// Like the handlers below that take params, this passes them on unread, because the desk picks out
// the fields itself; the tables above serve the rows' declarations.
Result<Value> dictation_begin(const Context& ctx, const Value& p,
                              const vok_os::sync::CancelToken&) {
  return ctx.dictations().begin(p, runtime_of(ctx));
}
Result<Value> dictation_chunk(const Context& ctx, const Value& p,
                              const vok_os::sync::CancelToken&) {
  return ctx.dictations().chunk(p);
}
Result<Value> dictation_cancel(const Context& ctx, const Value& p,
                               const vok_os::sync::CancelToken&) {
  return ctx.dictations().cancel(p);
}
Result<Value> dictation_status(const Context& ctx, const Value&, const vok_os::sync::CancelToken&) {
  return ctx.dictations().status(runtime_of(ctx));
}
Result<Value> dictation_preview(const Context& ctx, const Value& p,
                                const vok_os::sync::CancelToken& cancel) {
  return ctx.dictations().preview(p, cancel);
}
Result<Value> dictation_finish(const Context& ctx, const Value& p,
                               const vok_os::sync::CancelToken& cancel) {
  return ctx.dictations().finish(p, cancel);
}

}  // namespace

std::span<const rows::Row> dictation_rows() {
  using rows::kDictationOwner;
  // Static, so the returned span stays valid after the call. The six rows share their device, held
  // and gives settings and differ in params, handler and answer.
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("dictation_begin")
          .device()
          .held(rows::Relay::dictation)
          .gives(kDictationOwner)
          .by(params::declares<kDictationStart>(&dictation_begin))
          .returns(answers::shape<dictation::kBegun>),
      rows::row("dictation_chunk")
          .device()
          .held(rows::Relay::dictation)
          .gives(kDictationOwner)
          .by(params::declares<kDictationChunk>(&dictation_chunk))
          .returns(answers::shape<dictation::kChunkTaken>),
      rows::row("dictation_status")
          .device()
          .held(rows::Relay::dictation)
          .gives(kDictationOwner)
          .by(params::declares<kDictationStart>(&dictation_status))
          .returns(answers::shape<dictation::kDictationStatus>),
      rows::row("dictation_cancel")
          .device()
          .held(rows::Relay::dictation)
          .gives(kDictationOwner)
          .by(params::declares<kDictationUpload>(&dictation_cancel))
          .returns(answers::shape<dictation::kCancelled>),
      rows::row("dictation_finish")
          .device()
          .held(rows::Relay::dictation)
          .gives(kDictationOwner)
          .by(params::declares<kDictationRead>(&dictation_finish))
          .returns(answers::shape<dictation::kHeard>),
      rows::row("dictation_preview")
          .device()
          .held(rows::Relay::dictation)
          .gives(kDictationOwner)
          .by(params::declares<kDictationRead>(&dictation_preview))
          .returns(answers::shape<dictation::kHeard>),
  });
  return kRows;
}

}  // namespace vok_host
