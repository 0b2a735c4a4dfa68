// The file views' table (snapshots.hpp) and the five operation kinds over it.
#include "resource/snapshots.hpp"

#include <fmt/format.h>

#include <variant>

#include "context.hpp"
#include "feature_rows.hpp"
#include "resource/call.hpp"
#include "resource/family.hpp"
#include "resource/kind_params.hpp"
#include "vok_core/ids.hpp"
#include "vok_files/access.hpp"
#include "vok_files/snapshot.hpp"
#include "vok_host/answers.hpp"
#include "vok_net/base64.hpp"

namespace vok_host::resource {

// The views' states are named (not in an anonymous namespace) because `Snapshots::View`, a
// class of the header, holds them.
namespace view_parts {

// The state a view starts in, being the variant's first alternative. `phase` is replaced by the
// copy's own phase names as progress comes in, and `status` answers it as the state.
struct Opening {
  std::string phase = "opening";
  std::uint64_t bytes = 0;
  std::uint64_t size = 0;
};
// The copy is shared so that a chunk can be read from it outside the state lock; the reservation
// stands beside it for as long as the view lives.
struct Ready {
  std::string change;
  std::shared_ptr<const vok_files::snapshot::Snapshot> copy;
  std::shared_ptr<Reservation> reservation;
};
// A final state: `copy` writes nothing after it, and `why` goes to the caller as text.
struct Refused {
  std::string why;
};

// The largest file a view takes, by what the file is.
std::uint64_t limit_for(std::string_view path) {
  // Whole MiB, because `copy` prints the limit by shifting it right 20 bits: 64 * 1048576 =
  // 67108864, and 67108864 >> 20 = 64.
  constexpr std::uint64_t kMiB = 1048576;
  // View-only models are settled first, so the Map limit applies just to files that are not one:
  // an "ifc" model gets 2 MiB, another model 64, a Map 25 and the rest 64.
  if (const auto* model = vok_files::view_only(path))
    return model->extension == "ifc" ? 2 * kMiB : 64 * kMiB;
  return vok_files::kind_of(path) == vok_files::model::Kind::Map ? 25 * kMiB : 64 * kMiB;
}

}  // namespace view_parts

using namespace view_parts;

namespace {

// What the kinds answer: the request a view is made under, its state while the copy is made
// (its phase, with the bytes copied of the file's size), refused (with why) or ready (the copy
// to read in chunks, as the spatial viewers take it), and one chunk of it as Base64.
struct RequestShown {
  // The view's id, which later calls send back as their request or snapshot.
  std::string request;
  std::string state;
};
constexpr auto kRequestShown =
    answers::record<RequestShown>(vok_core::json::field("request", &RequestShown::request),
                                  vok_core::json::field("state", &RequestShown::state));
struct OpeningShown {
  std::string request;
  // Holds the current phase of the copy, not a fixed word.
  std::string state;
  std::uint64_t bytes = 0;
  std::uint64_t size = 0;
};
constexpr auto kOpeningShown =
    answers::record<OpeningShown>(vok_core::json::field("request", &OpeningShown::request),
                                  vok_core::json::field("state", &OpeningShown::state),
                                  vok_core::json::field("bytes", &OpeningShown::bytes),
                                  vok_core::json::field("size", &OpeningShown::size));
struct RefusedShown {
  std::string request;
  std::string state;
  std::string why;
};
constexpr auto kRefusedShown =
    answers::record<RefusedShown>(vok_core::json::field("request", &RefusedShown::request),
                                  vok_core::json::field("state", &RefusedShown::state),
                                  vok_core::json::field("why", &RefusedShown::why));
struct ReadyShown {
  std::string request;
  std::string state;
  // The same id as `request`, under the name the chunk and close kinds read.
  std::string snapshot;
  std::string kind;
  std::string format;
  std::string media_type;
  std::string version;
  std::string change;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  // A length of time, the idle limit in milliseconds, not a point in time. Each status or chunk
  // call that finds the view starts it again.
  std::int64_t expires_ms = 0;
};
constexpr auto kReadyShown =
    answers::record<ReadyShown>(vok_core::json::field("request", &ReadyShown::request),
                                vok_core::json::field("state", &ReadyShown::state),
                                vok_core::json::field("snapshot", &ReadyShown::snapshot),
                                vok_core::json::field("kind", &ReadyShown::kind),
                                vok_core::json::field("format", &ReadyShown::format),
                                vok_core::json::field("media_type", &ReadyShown::media_type),
                                vok_core::json::field("version", &ReadyShown::version),
                                vok_core::json::field("change", &ReadyShown::change),
                                vok_core::json::field("size", &ReadyShown::size),
                                vok_core::json::field("chunk_size", &ReadyShown::chunk_size),
                                vok_core::json::field("expires_ms", &ReadyShown::expires_ms));
struct ChunkShown {
  std::string snapshot;
  // Counted in bytes of the file, not in characters of the Base64 text: three bytes become four
  // characters, so the next offset is this one plus the decoded length.
  std::uint64_t offset = 0;
  std::string data;
  bool eof = false;
};
constexpr auto kChunkShown =
    answers::record<ChunkShown>(vok_core::json::field("snapshot", &ChunkShown::snapshot),
                                vok_core::json::field("offset", &ChunkShown::offset),
                                vok_core::json::field("data", &ChunkShown::data),
                                vok_core::json::field("eof", &ChunkShown::eof));

}  // namespace

// One view, held by the table and also by its copy job and by calls in progress, so it can outlive
// its table entry. `ref`, `id` and `created` are set before the view is shared and not changed
// afterwards; `used` and `state` each have a mutex. `used_mutex` may be taken under the table's
// lock, while `state_mutex` is taken without it.
struct Snapshots::View {
  ResourceRef ref;
  std::string id;
  Clock::time_point created;
  std::mutex used_mutex;
  Clock::time_point used;
  std::mutex state_mutex;
  std::variant<Opening, Ready, Refused> state;
  // Two chunk reads at a time for each view; a third is refused rather than made to wait.
  vok_os::sync::Semaphore chunks{2};
  // Shared because the snapshot copy receives the flag itself and can see a cancel while it runs.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// The sweeper starts after the constructor has finished, so the thread meets a fully built table.
std::shared_ptr<Snapshots> Snapshots::create(std::function<Clock::time_point()> now,
                                             std::function<void()> probed) {
  std::shared_ptr<Snapshots> table(new Snapshots(std::move(now), std::move(probed)));
  // The sweeper reaches the table without owning it: the table's destructor stops and joins
  // it before any member goes.
  table->sweeper_ = std::jthread([raw = table.get()] {
    vok_os::sync::set_current_thread_name("vok-view-sweep");
    while (true) {
      {
        std::unique_lock lock(raw->sweeper_mutex_);
        // True means the table is stopping. A timeout gives false, and the loop goes on to sweep.
        if (raw->sweeper_wake_.wait_for(lock, kSweepEvery, [&] { return raw->stopping_; })) return;
      }
      // Outside the sweeper's lock, so the destructor can set `stopping_` while a sweep runs.
      raw->sweep();
    }
  });
  return table;
}

Snapshots::Snapshots(std::function<Clock::time_point()> now, std::function<void()> probed)
    : now_(std::move(now)), probed_(std::move(probed)) {}

Snapshots::~Snapshots() {
  {
    const std::scoped_lock lock(sweeper_mutex_);
    // Set under the sweeper's mutex, so the change cannot slip in between its check and its sleep
    // and leave it waiting a full period.
    stopping_ = true;
  }
  sweeper_wake_.notify_all();
  // Joined before `mutex_` is taken: a sweep in progress needs that lock, and holding it here
  // while joining would block both threads.
  if (sweeper_.joinable()) sweeper_.join();
  const std::scoped_lock lock(mutex_);
  // Tells copies still running to stop; they hold their views themselves.
  for (auto& [id, view] : views_) view->cancelled->store(true);
}

// Drops a view that has reached either limit: `kOldest` since it was made, however busy it is, or
// `kIdle` since it was last used. Reaching the limit exactly is enough.
void Snapshots::sweep() {
  const auto now = now_();
  const std::scoped_lock lock(mutex_);
  for (auto it = views_.begin(); it != views_.end();) {
    View& view = *it->second;
    Clock::time_point used;
    {
      const std::scoped_lock use(view.used_mutex);
      used = view.used;
    }
    if (now - view.created >= kOldest || now - used >= kIdle) {
      // Erasing the entry does not stop a copy job, which keeps the view alive; the flag does.
      view.cancelled->store(true);
      it = views_.erase(it);
    } else {
      ++it;
    }
  }
}

// Answers at once with the view's id and leaves the copying to a job. Problems with the file
// itself, such as its size, therefore show up later as a refused state in `status`, not as a
// failure here.
Result<Value> Snapshots::begin(const std::filesystem::path& folder, const ResourceRef& ref) {
  if (ref.id.empty()) return fail("a file path is required");
  // Expired views give up their places before the limit is checked.
  sweep();
  // Counts copy jobs, not views. The permit is held until the job ends, so a view closed during
  // its copy still occupies one, which is why this can fail while the table has room.
  auto permit = openings_.try_acquire();
  if (!permit) return fail("Wait for a closing file view before opening another (8 open limit)");
  auto view = std::make_shared<View>();
  view->ref = ref;
  view->id = vok_core::ids::random_uuid();
  // Both times start at the same instant. No lock is needed, as no other thread knows the view
  // yet.
  view->created = view->used = now_();
  {
    const std::scoped_lock lock(mutex_);
    // Checked under the same lock as the insertion, so two calls cannot both take the last place.
    if (views_.size() >= kViews)
      return fail("Close another file view before opening this file (8 view limit)");
    views_.emplace(view->id, view);
  }
  // The job captures the budget, the view and the hook, but not the table, so it touches no member
  // of it while it runs.
  auto started = copies_.try_submit(
      [budget = budget_, folder, view, probed = probed_, permit = std::move(*permit)]() mutable {
        copy(folder, *view, budget, probed);
        permit.release();
      });
  // The view was already in the table, so a job that was not accepted must take its entry out
  // again, or it would stay in its opening state and fill a place until swept.
  if (!started) {
    const std::scoped_lock lock(mutex_);
    views_.erase(view->id);
    return fail("Wait for a closing file view before opening another (8 open limit)");
  }
  return answers::of(kRequestShown, RequestShown{.request = view->id, .state = "opening"});
}

// Makes the copy on a job's thread. The inner lambda works out one outcome, ready or refused, and
// the state is written in a single place at the end; until then just the progress callback changes
// it. The cheap checks come first: the size is probed, held against the file's limit and reserved
// from the shared budget before the copy starts.
void Snapshots::copy(const std::filesystem::path& folder, View& view,
                     const std::shared_ptr<std::atomic<std::uint64_t>>& budget,
                     const std::function<void()>& after_probe) {
  using vok_files::snapshot::Snapshot;
  auto outcome = [&]() -> std::variant<Ready, Refused> {
    // The view may have been closed while the job waited for its turn.
    if (view.cancelled->load()) return Refused{"Opening cancelled"};
    auto probed = vok_files::snapshot::probe(folder, view.ref.id);
    if (!probed) return Refused{probed.error().message()};
    const auto [size, change] = *probed;
    const std::uint64_t limit = limit_for(view.ref.id);
    if (size > limit)
      return Refused{fmt::format("File exceeds the {} MiB view limit", limit >> 20)};
    // The reservation stays local until `Ready` takes it over, so each refusal on the way drops
    // it.
    auto reserved = Reservation::take(budget, size, kBudget);
    if (!reserved) return Refused{"Close another file view to free space (512 MiB view limit)"};
    // An optional hook that runs between the probe and the copy, the moment at which a change to
    // the file matters.
    if (after_probe) after_probe();
    // The copy is bounded by the probed size, the bytes reserved for it: a file that grew
    // since is refused rather than held beyond its reservation.
    auto copied = Snapshot::open_progress(
        folder, view.ref.id, size, view.cancelled, [&](const vok_files::snapshot::Progress& p) {
          // `status` may read the state from another thread during the copy; the lock keeps phase,
          // bytes and size from one report together.
          const std::scoped_lock lock(view.state_mutex);
          view.state = Opening{std::string(p.phase), p.done, p.total};
        });
    // Past the probed size, the file turned out to hold more than was reserved for it.
    if (!copied && copied.error().is<vok_files::Error::Format>())
      return Refused{"file exceeds the view limit"};
    if (!copied) return Refused{copied.error().message()};
    // View-only models get one more check, on their first chunk and total size, so a model that
    // fails it ends as refused and is never offered for reading.
    if (const auto* model = vok_files::view_only(view.ref.id)) {
      auto head = copied->chunk(0);
      if (!head) return Refused{head.error().message()};
      if (auto checked = model->preflight(*head, copied->size()); !checked)
        return Refused{checked.error().message()};
    }
    if (view.cancelled->load()) return Refused{"Opening cancelled"};
    return Ready{change, std::make_shared<const Snapshot>(std::move(*copied)),
                 std::make_shared<Reservation>(std::move(*reserved))};
  }();
  // A view cancelled meanwhile keeps its state; what was copied goes with `outcome`.
  if (view.cancelled->load()) return;
  // A cancel may still arrive after the check above. That does no harm to callers, since a
  // cancelled view leaves the table and new look-ups no longer find it.
  const std::scoped_lock lock(view.state_mutex);
  // `outcome` has no `Opening` alternative, so it cannot be assigned whole; visiting moves
  // whichever one it holds into the wider variant.
  std::visit([&](auto& done) { view.state = std::move(done); }, outcome);
}

// The look-up `status` and `chunk` share. Sweeping first means a request cannot revive a view that
// is past its limits. A hit renews `used`, so a client that polls keeps its view from going idle,
// though not beyond `kOldest`. The returned pointer keeps the view usable if it is closed
// meanwhile.
Result<std::shared_ptr<Snapshots::View>> Snapshots::entry(const ResourceRef& ref,
                                                          std::string_view id) {
  sweep();
  const std::scoped_lock lock(mutex_);
  const auto found = views_.find(id);
  if (found == views_.end()) return fail("This file view expired; open it again");
  // The id alone is not enough: the call must name the resource the view was opened for.
  if (found->second->ref != ref) return fail("that file view belongs to another resource");
  const std::scoped_lock use(found->second->used_mutex);
  found->second->used = now_();
  return found->second;
}

Result<Value> Snapshots::status(const ResourceRef& ref, std::string_view id) {
  const auto view = VOK_TRY(entry(ref, id));
  const std::scoped_lock lock(view->state_mutex);
  if (const auto* opening = std::get_if<Opening>(&view->state))
    return answers::of(kOpeningShown, OpeningShown{.request = view->id,
                                                   .state = opening->phase,
                                                   .bytes = opening->bytes,
                                                   .size = opening->size});
  if (const auto* refused = std::get_if<Refused>(&view->state))
    return answers::of(kRefusedShown,
                       RefusedShown{.request = view->id, .state = "refused", .why = refused->why});
  // Neither opening nor refused, so `Ready` is the one alternative left and `get` cannot throw.
  const auto& ready = std::get<Ready>(view->state);
  // Null for a file that is not a view-only model; format and media type then fall back to
  // GeoJSON.
  const auto* model = vok_files::view_only(view->ref.id);
  return answers::of(
      kReadyShown,
      ReadyShown{.request = view->id,
                 .state = "ready",
                 .snapshot = view->id,
                 .kind = std::string(vok_files::model::as_str(vok_files::kind_of(view->ref.id))),
                 .format = std::string(model ? model->extension : std::string_view("geojson")),
                 .media_type = std::string(model ? model->media_type
                                                 : std::string_view("application/geo+json")),
                 .version = ready.copy->digest(),
                 .change = ready.change,
                 .size = ready.copy->size(),
                 .chunk_size = kChunk,
                 .expires_ms = std::chrono::milliseconds(kIdle).count()});
}

// Reads one piece of a ready copy, not of the file on disk, so later changes to the file do not
// mix into a view. `entry` runs before the permit is tried, so even a read refused for being the
// third renews the view.
Result<Value> Snapshots::chunk(const ResourceRef& ref, std::string_view id, std::uint64_t offset) {
  const auto view = VOK_TRY(entry(ref, id));
  auto permit = view->chunks.try_acquire();
  if (!permit) return fail("Only two file chunks may be read at once");
  // The pointer is taken under the state lock and the bytes are read and encoded after it, so a
  // slow read does not hold up `status` or the other reader.
  std::shared_ptr<const vok_files::snapshot::Snapshot> copy;
  {
    const std::scoped_lock lock(view->state_mutex);
    const auto* ready = std::get_if<Ready>(&view->state);
    if (!ready) return fail("This file view is not ready");
    copy = ready->copy;
  }
  auto bytes = copy->chunk(offset);
  if (!bytes) return fail(bytes.error().message());
  // With a copy of 10 bytes, offset 8 and 2 bytes read, 8 + 2 == 10 marks the end; offset 0 with 8
  // bytes read does not.
  const bool eof = offset + bytes->size() == copy->size();
  return answers::of(
      kChunkShown,
      ChunkShown{
          .snapshot = view->id, .offset = offset, .data = vok_net::base64(*bytes), .eof = eof});
}

// An id no longer in the table answers done, so closing twice, or after the view expired,
// succeeds. A view still being copied is cancelled by the same call. `entry` is not used, because
// it would fail for an expired view.
Result<Value> Snapshots::close(const ResourceRef& ref, std::string_view id) {
  const std::scoped_lock lock(mutex_);
  const auto found = views_.find(id);
  if (found != views_.end()) {
    if (found->second->ref != ref) return fail("that file view belongs to another resource");
    found->second->cancelled->store(true);
    views_.erase(found);
  }
  return answers::done();
}

// Closes each view opened under this reference, whatever its state; finding none is no error.
void Snapshots::close_resource(const ResourceRef& ref) {
  const std::scoped_lock lock(mutex_);
  std::erase_if(views_, [&](const auto& item) {
    if (item.second->ref != ref) return false;
    // Set before the entry goes, so a copy still running for it stops.
    item.second->cancelled->store(true);
    return true;
  });
}

// ---- the operation kinds ----

namespace {

Result<Value> snapshot_open(const Context& x, const Call& call, const CancelToken&) {
  return x.resources().snapshots().begin(call.folder, call.ref);
}

// "file_snapshot_status" and "file_snapshot_cancel": the view's request; "file_snapshot_chunk"
// and "file_snapshot_close": the view, and the chunk's offset.
struct SnapshotRequestInput {
  std::string request;
};
constexpr auto kSnapshotRequestInput =
    params::record<SnapshotRequestInput>(params::field("request", &SnapshotRequestInput::request));
// Read by both the chunk and the close kinds. The close table has no offset field, so there
// `offset` stays empty.
struct SnapshotInput {
  std::string snapshot;
  // Optional, so that a missing offset is told apart from 0, the start of the file.
  std::optional<std::uint64_t> offset;
};
constexpr auto kSnapshotChunkInput =
    params::record<SnapshotInput>(params::field("snapshot", &SnapshotInput::snapshot),
                                  params::field("offset", &SnapshotInput::offset));
constexpr auto kSnapshotCloseInput =
    params::record<SnapshotInput>(params::field("snapshot", &SnapshotInput::snapshot));

Result<Value> snapshot_status(const Context& x, const Call& call, const SnapshotRequestInput& input,
                              const CancelToken&) {
  return x.resources().snapshots().status(call.ref, input.request);
}

// Cancelling is closing: the request is the view's id, so this works on a view that is already
// ready as well.
Result<Value> snapshot_cancel(const Context& x, const Call& call, const SnapshotRequestInput& input,
                              const CancelToken&) {
  return x.resources().snapshots().close(call.ref, input.request);
}

Result<Value> snapshot_chunk(const Context& x, const Call& call, const SnapshotInput& input,
                             const CancelToken&) {
  if (!input.offset) return fail("a chunk needs an offset");
  return x.resources().snapshots().chunk(call.ref, input.snapshot, *input.offset);
}

Result<Value> snapshot_close(const Context& x, const Call& call, const SnapshotInput& input,
                             const CancelToken&) {
  return x.resources().snapshots().close(call.ref, input.snapshot);
}

}  // namespace

// The table is static, so the returned span stays valid after the call.
std::span<const KindRow> snapshot_rows() {
  // Views only read the file: a paired device may open them.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::FileSnapshotOpen)
          .device()
          .by(inputs::none<&snapshot_open>)
          .returns_page("SnapshotRequest"),
      kind_row(OperationKind::FileSnapshotStatus)
          .device()
          .by(inputs::reads<kSnapshotRequestInput, &snapshot_status>)
          .returns_page("SnapshotOpening | SnapshotRefused | SnapshotReady"),
      kind_row(OperationKind::FileSnapshotCancel)
          .device()
          .by(inputs::reads<kSnapshotRequestInput, &snapshot_cancel>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::FileSnapshotChunk)
          .device()
          .by(inputs::reads<kSnapshotChunkInput, &snapshot_chunk>)
          .returns_page("SnapshotChunk"),
      kind_row(OperationKind::FileSnapshotClose)
          .device()
          .by(inputs::reads<kSnapshotCloseInput, &snapshot_close>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

}  // namespace vok_host::resource

namespace vok_host {

// The names must match those in the `returns_page` texts of `snapshot_rows`; renaming a record
// means changing both. Each shape comes from the table its answer is written with, so a field
// added there appears here too.
std::span<const rows::PageRecord> snapshot_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"SnapshotRequest", answers::record_shape<resource::kRequestShown>},
      {"SnapshotOpening", answers::record_shape<resource::kOpeningShown>},
      {"SnapshotRefused", answers::record_shape<resource::kRefusedShown>},
      {"SnapshotReady", answers::record_shape<resource::kReadyShown>},
      {"SnapshotChunk", answers::record_shape<resource::kChunkShown>},
  });
  return kRecords;
}

}  // namespace vok_host
