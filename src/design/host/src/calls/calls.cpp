// What the design host calls share (calls.hpp).
#include "calls/calls.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vok_core/json/to_value.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/tools.hpp"

namespace vok_design_host::calls {

namespace project = vok_design::project;

// The shared pointer handed back keeps the engine alive while the caller holds it, so a handler
// keeps it in a local for its whole run. A null engine becomes the plain message, with no reason
// attached.
Result<std::shared_ptr<const Engine>> engine_check(const ToolState& state) {
  auto engine = state.engine();
  if (!engine) return vok_design::fail(kUnavailable);
  return engine;
}

Result<std::shared_ptr<const Engine>> full_check(const ToolState& state) {
  // Asked before the engine, so a recorded reason is told in full even when the engine is missing
  // too.
  if (auto reason = state.unavailable())
    return vok_design::fail(fmt::format("{}: {}", kUnavailable, *reason));
  return engine_check(state);
}

Status ensure_namespace(const Engine& engine, std::string_view project) {
  // Only a clash under the exact name "design" fails the call; other clashing names in the project
  // are ignored here.
  const auto clashes = vok_runtime::engine::source_conflicts_for(engine, project);
  if (std::ranges::find(clashes, std::string_view("design")) != clashes.end())
    return vok_design::fail(kNamespace);
  return {};
}

Result<CoreSource> open_source(const std::shared_ptr<const Engine>& engine,
                               std::string_view project) {
  return CoreSource::create(engine, project);
}

vok_os::sync::Semaphore& image_reads() {
  // Built once on the first call, which C++ makes safe between threads, so all callers draw on the
  // same two permits. The export permits are separate, so exports do not use up image reads.
  static vok_os::sync::Semaphore permits(2);
  return permits;
}

vok_os::sync::Semaphore& export_reads() {
  static vok_os::sync::Semaphore permits(2);
  return permits;
}

// The pointer leads into `params`, so it is valid only while that value lives unchanged.
const Value* member(const Value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

Result<std::string> text(const Value& params, std::string_view key, std::string_view message) {
  const Value* v = member(params, key);
  if (!v || !v->is_string()) return vok_design::fail(message);
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Value& params, std::string_view key,
                                                 std::string_view message) {
  const Value* v = member(params, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return vok_design::fail(message);
  return std::optional<std::string>(v->get<std::string>());
}

namespace {

// A non-negative integer of 64 bits; a fraction, a sign or anything else is not one.
std::optional<std::uint64_t> whole_of(const Value& v) {
  // Unsigned is tested first because an unsigned value also counts as an integer, and one above
  // the signed maximum would not survive the read as int64. So 7 is taken here, a signed 7 by the
  // next test, and -1 or 7.0 by neither.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> whole(const Value& params, std::string_view key, std::string_view message) {
  const Value* v = member(params, key);
  // An absent key and an unusable value both end as nullopt, so they share one message.
  auto n = v ? whole_of(*v) : std::nullopt;
  if (!n) return vok_design::fail(message);
  return *n;
}

Result<std::optional<std::uint64_t>> optional_whole(const Value& params, std::string_view key,
                                                    std::string_view message) {
  const Value* v = member(params, key);
  if (!v) return std::optional<std::uint64_t>();
  auto n = whole_of(*v);
  if (!n) return vok_design::fail(message);
  return n;
}

namespace {

// The JSON values of the nodes of the design answered last, by node id, each beside the node
// it is the value of: an edit answers its whole design, of which it changed a few nodes, and
// opening a design again answers the same one. The first 4,096 nodes in id order are kept.
class NodeValues {
 public:
  static constexpr std::size_t kMostKept = 4'096;

  // The value of the "nodes" member, or nothing when a node has no value.
  std::optional<Value> of(const vok_design::model::NodeMap& nodes) {
    // Held for the whole walk, since kept_ is read and edited throughout; calls on other threads
    // wait, conversions included.
    const std::lock_guard held(mutex_);
    Value out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    members.reserve(nodes.size());
    std::size_t count = 0;
    auto kept = kept_.begin();
    // A merge of two id-ordered sequences, so `nodes` must come in the order of kept_. With a, b,
    // d kept and a, c, d given: a is reused, b erased, c converted and put before d, and d reused
    // if unchanged.
    for (const auto& [id, node] : nodes) {
      while (kept != kept_.end() && kept->first < id) kept = kept_.erase(kept);
      const bool here = kept != kept_.end() && kept->first == id;
      // The whole node is compared, as an edited node keeps its id.
      if (here && kept->second.node == node) {
        members.emplace_back(id, kept->second.value);
        ++kept;
        ++count;
        continue;
      }
      auto value = vok_core::json::to_value(node);
      if (!value) {
        // The walk stopped half way, leaving values of two designs mixed, so the store starts
        // empty next time.
        kept_.clear();
        return std::nullopt;
      }
      if (count >= kMostKept) {
        // The node changed, so its old value must not stay even though the new one is not stored.
        if (here) kept = kept_.erase(kept);
        members.emplace_back(id, std::move(*value));
        continue;
      }
      ++count;
      if (here) {
        // Copied into the store here, before the value is moved into the answer below.
        kept->second = Kept{node, *value};
        ++kept;
      } else {
        // `kept` is the first entry after `id`, which makes it the right hint, and it stays valid
        // for the next round.
        kept_.emplace_hint(kept, id, Kept{node, *value});
      }
      members.emplace_back(id, std::move(*value));
    }
    // Entries after the last node's id belong to no node of this design.
    kept_.erase(kept, kept_.end());
    return out;
  }

 private:
  struct Kept {
    vok_design::model::Node node;
    Value value;
  };
  std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;
};

// One store serves the whole process, so answering another design replaces the values of the one
// before.
NodeValues& node_values() {
  static NodeValues values;
  return values;
}

}  // namespace

// The nodes are converted apart through the store and put back under "nodes". The store gives no
// reason when it fails, hence the second, whole conversion for the error text.
Result<Value> document_value(const vok_design::model::Document& d) {
  const vok_design::model::Document rest = vok_design::model::without_nodes(d);
  auto value = vok_core::json::to_value(rest);
  auto nodes = value ? node_values().of(d.nodes) : std::nullopt;
  if (!nodes) {
    // The plain value, which reports what cannot be written.
    auto whole = vok_core::json::to_value(d);
    if (!whole) return std::unexpected(Error(whole.error().message()));
    return std::move(*whole);
  }
  (*value)["nodes"] = std::move(*nodes);
  return std::move(*value);
}

Result<Change> change_of(const Published& published) {
  auto receipt = vok_core::json::to_value(published.receipt);
  if (!receipt) return std::unexpected(Error(receipt.error().message()));
  auto document = VOK_TRY(document_value(published.snapshot.document));
  return Change{std::move(*receipt), std::move(document), published.snapshot.undo_target,
                published.snapshot.redo_target};
}

// Carries only the project, the id and the revision, so a listener that wants the design has to
// ask for it.
void emit_changed(const vok_host::ProjectHandlerCtx& ctx, const Published& published) {
  Value payload = Value::object();
  payload["project"] = ctx.project.id.str();
  payload["document_id"] = published.snapshot.document.document_id;
  payload["revision"] = published.snapshot.document.revision;
  ctx.feed.emit(kChanged, std::move(payload));
}

vok_host::Result<Value> answered(Result<Value> value) {
  if (!value) return vok_host::fail(value.error().message());
  return std::move(*value);
}

}  // namespace vok_design_host::calls
