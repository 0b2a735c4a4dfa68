// The JSON shapes the host answers its surfaces with: the web application manifest, the
// bounded view of a stored artifact, the files-changed events, the row of a chat held
// elsewhere that is working, the row of an orchestrator event, and the sort orders of the
// host's listings.
#include "vok_host/views.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context.hpp"
#include "params.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/events.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/orchestration/event_line.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "window_views.hpp"

namespace vok_host {

namespace {

// Reads at most `length` bytes from `offset` of a stored blob without reading the rest.
Result<std::string> read_slice(const std::filesystem::path& path, std::uint64_t offset,
                               std::uint64_t length) {
  // Binary mode keeps the bytes as stored, so offsets counted from the file's size stay true on
  // platforms that translate line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not read the artifact");
  in.seekg(static_cast<std::streamoff>(offset));
  // The whole length is allocated before anything is read, so the caller has to bound it first;
  // artifact_in does so with its cap.
  std::string out(static_cast<std::size_t>(length), '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  // Reaching the end of the file early sets the end and fail flags but not the bad one, so it is
  // no error here. The text is then cut to what arrived: 50 bytes asked with 10 left gives 10
  // bytes, not 40 trailing zeros.
  if (in.bad()) return fail("could not read the artifact");
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

namespace {

// The slice read: the artifact's summary, where the slice starts, its length, the artifact's
// size, the slice as text (null when it is not UTF-8) and as hex (null unless asked or not
// text).
struct ArtifactSliceAnswer {
  Value artifact;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t total = 0;
  std::optional<std::string> text{};
  std::optional<std::string> hex{};
};
constexpr auto kArtifactSliceAnswer = answers::record<ArtifactSliceAnswer>(
    vok_core::json::field("artifact", &ArtifactSliceAnswer::artifact),
    vok_core::json::field("offset", &ArtifactSliceAnswer::offset),
    vok_core::json::field("length", &ArtifactSliceAnswer::length),
    vok_core::json::field("total", &ArtifactSliceAnswer::total),
    vok_core::json::field("text", &ArtifactSliceAnswer::text),
    vok_core::json::field("hex", &ArtifactSliceAnswer::hex));

}  // namespace

// The members are taken from the record that writes the answer, so the described shape follows the
// fields really written. The record holds the summary as a plain value, so its type name comes
// from the caller, and the caller's extra members go last.
std::vector<rows::ShapeMember> artifact_slice_members(std::string_view summary_type,
                                                      std::span<const rows::ShapeMember> extra) {
  const auto written = answers::members<kArtifactSliceAnswer>();
  std::vector<rows::ShapeMember> out(written.begin(), written.end());
  for (auto& member : out)
    if (member.name == "artifact") member.type = summary_type;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

namespace {

// The artifact `reference` names among those kept under the agents of `project`'s
// orchestrator, in the order it lists them; none for a sub-project, which has none of its own.
Result<std::optional<vok_core::Artifact>> agents_artifact(const vok_store::Store& store,
                                                          std::string_view project,
                                                          std::string_view reference,
                                                          const Views::AgentScopes& agent_scopes) {
  // Without a way to list the agents' scopes there is nothing to search, which counts as not found
  // rather than as a failure.
  if (!agent_scopes) return std::optional<vok_core::Artifact>();
  auto loaded = store.projects().get(project);
  if (!loaded) return fail(loaded.error().message());
  // A project the store does not know is treated like a sub-project: the result is empty, and the
  // caller words the refusal.
  if (!*loaded || (*loaded)->parent) return std::optional<vok_core::Artifact>();
  for (const std::string& scope : agent_scopes(project)) {
    if (scope.empty()) continue;
    // The first scope that resolves the reference wins, so the listing's order decides between
    // agents that each have a match. A store error ends the search instead of passing on to the
    // next scope.
    auto found = store.projects().resolve_artifact(scope, reference);
    if (!found) return fail(found.error().message());
    if (*found) return std::move(*found);
  }
  return std::optional<vok_core::Artifact>();
}

}  // namespace

// Resolves the reference, bounds the asked range by the blob's size and the host's cap, reads that
// range alone and answers with it as text, hex or both. An offset past the end is answered with an
// empty slice, not refused.
Result<Value> Views::artifact_in(std::string_view project, std::string_view reference,
                                 const ArtifactSlice& slice_asked,
                                 const AgentScopes& agent_scopes) const {
  const auto& store = *engine_->store();
  auto found = store.projects().resolve_artifact(project, reference);
  if (!found) return fail(found.error().message());
  // The agents' scopes are searched after the project itself has no match, so the project's own
  // artifact wins when both would resolve the same reference.
  if (!*found) *found = VOK_TRY(agents_artifact(store, project, reference, agent_scopes));
  if (!*found) return fail("artifact not found");
  const vok_core::Artifact& artifact = **found;
  const auto path = store.blobs().path(artifact.id.str());
  if (!path) return fail("artifact not found");
  std::error_code size_error;
  // The overload with an error code reports a missing or unreadable blob as a failed answer
  // instead of throwing.
  const std::uint64_t total = std::filesystem::file_size(*path, size_error);
  if (size_error) return fail(fmt::format("could not read the artifact: {}", size_error.message()));
  // Held to the size, which also keeps the subtraction of offset from total below from wrapping
  // around.
  const std::uint64_t offset = std::min(slice_asked.offset.value_or(0), total);
  const std::uint64_t cap =
      std::min(slice_asked.length.value_or(views::kArtifactSlice), views::kArtifactSliceMost);
  // The cap is compared with what remains instead of being added to the offset first, so the sum
  // cannot overflow or pass the end. With a total of 100, an offset of 90 and a cap of 64, 10
  // bytes remain and the end is 100.
  const std::uint64_t end = offset + std::min(cap, total - offset);
  const std::string slice = VOK_TRY(read_slice(*path, offset, end - offset));
  // Judged on the slice, not on the whole artifact: a range that starts or ends inside a
  // multi-byte character is not valid UTF-8 and is answered as hex, even when the artifact is
  // text.
  const bool text = vok_core::text::valid_utf8(slice);
  auto summary = vok_core::json::to_value(vok_core::artifact::ArtifactSummary::from(artifact),
                                          vok_core::json::InvalidUtf8::replace);
  if (!summary) return fail(summary.error().message());
  // The length is what was read, which is less than what was asked near the end of the blob. A
  // caller paging through should add this length to the offset to get its next one.
  ArtifactSliceAnswer out{
      .artifact = std::move(*summary), .offset = offset, .length = slice.size(), .total = total};
  if (text) out.text = slice;
  // Bytes that are not text are given as hex even when hex was not asked for, so the answer
  // carries the slice in at least one form.
  if (!text || slice_asked.hex)
    out.hex =
        vok_core::hash::to_hex(reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size());
  return answers::of(kArtifactSliceAnswer, out);
}

namespace {

// The row of a held chat that is working on `input`.
struct HeldWorkingRow {
  std::string session;
  std::string title;
  std::string project;
  std::string input;
  std::string place;
};
constexpr auto kHeldWorkingRow =
    answers::record<HeldWorkingRow>(vok_core::json::field("session", &HeldWorkingRow::session),
                                    vok_core::json::field("title", &HeldWorkingRow::title),
                                    vok_core::json::field("project", &HeldWorkingRow::project),
                                    vok_core::json::field("input", &HeldWorkingRow::input),
                                    vok_core::json::field("place", &HeldWorkingRow::place));

}  // namespace

// Gives no row when the engine has no held chat for the session. The input comes from the caller;
// the other members are copied from the held record.
std::optional<Value> Views::held_working_row(std::string_view session,
                                             std::string_view input) const {
  auto held = vok_interact::held::get(*engine_, session);
  if (!held) return std::nullopt;
  return answers::of(kHeldWorkingRow, HeldWorkingRow{.session = held->session,
                                                     .title = held->title,
                                                     .project = held->project,
                                                     .input = std::string(input),
                                                     .place = held->place});
}

namespace views {

namespace {

// The member of an orchestrator event that names its agent, by the event's kind; none for
// the kinds that name no agent.
std::string_view agent_member(std::string_view kind) {
  // These kinds share one member name; the kinds below each use their own. The names returned are
  // literals, so the result stays valid after the event's kind is gone.
  static constexpr std::string_view kAgent[] = {
      "session",           "agent_state",  "agent_spawned", "asked",    "schedule_changed",
      "artifact_produced", "task_started", "agent",         "scheduled"};
  if (std::ranges::find(kAgent, kind) != std::end(kAgent)) return "agent";
  if (kind == "message") return "from";
  if (kind == "delegated") return "from_agent";
  if (kind == "task_created") return "owner";
  return {};
}

// Covers a missing member, a value that is no object and the empty name agent_member gives for a
// kind without an agent: all three yield null, so a row can be built from an incomplete event.
Value member_or_null(const Value& object, std::string_view name) {
  if (name.empty() || !object.is_object()) return Value();
  const auto it = object.find(name);
  return it == object.end() ? Value() : *it;
}

// A row without a usable count yields 0 and so sorts behind the dated ones, instead of failing the
// listing.
std::uint64_t updated_ms(const Value& row) {
  if (!row.is_object()) return 0;
  const auto it = row.find("updated_ms");
  return it == row.end() ? 0 : params::count_of(*it).value_or(0);
}

// The text is compared as it stands, so the order follows time only as far as the rows write their
// times in one sortable format. A missing or non-text value becomes empty and sorts last.
std::string updated_at(const Value& row) {
  if (!row.is_object()) return {};
  auto it = row.find("updated_at");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The row form of an orchestrator event; its wording's texts are repaired when written.
struct OrchestratorEventRow {
  Value seq;
  Value at_ms;
  Value agent;
  std::string line;
  std::string tone;
  Value event;
};
constexpr auto kOrchestratorEventRow = answers::record<OrchestratorEventRow>(
    vok_core::json::field("seq", &OrchestratorEventRow::seq),
    vok_core::json::field("at_ms", &OrchestratorEventRow::at_ms),
    vok_core::json::field("agent", &OrchestratorEventRow::agent),
    vok_core::json::field("line", &OrchestratorEventRow::line),
    vok_core::json::field("tone", &OrchestratorEventRow::tone),
    vok_core::json::field("event", &OrchestratorEventRow::event));

}  // namespace

// An event without wording has no row. The wording is supplied by the caller, while number, time
// and agent are taken from the event itself, each null when absent.
std::optional<Value> orchestrator_event_row(const Value& event,
                                            const std::optional<EventLine>& wording) {
  if (!wording) return std::nullopt;
  const Value kind = member_or_null(event, "type");
  const std::string_view agent =
      kind.is_string() ? agent_member(kind.get_ref<const std::string&>()) : std::string_view();
  return answers::of(kOrchestratorEventRow,
                     OrchestratorEventRow{.seq = member_or_null(event, "seq"),
                                          .at_ms = member_or_null(event, "at_ms"),
                                          .agent = member_or_null(event, agent),
                                          .line = wording->line,
                                          .tone = wording->tone,
                                          .event = event});
}

// Works out the wording itself: the event is read into its typed form, and one that cannot be
// read, or that has no line to show, gives no row. The row still carries the event as it was
// given, not the typed form written back.
std::optional<Value> orchestrator_event_row(const Value& event) {
  auto read = vok_core::json::from_value<vok_orchestrate::event::OrchEvent>(event);
  if (!read) return std::nullopt;
  auto said = vok_interact::orchestration::event_line(*read);
  if (!said) return std::nullopt;
  // The tone's JSON word is used as the row's tone; if it cannot be written as a text, the row
  // falls back to "normal" rather than being dropped.
  auto tone = vok_core::json::to_value(said->tone);
  return orchestrator_event_row(
      event, EventLine{.line = std::move(said->text),
                       .tone = tone && tone->is_string() ? tone->get<std::string>() : "normal"});
}

// Descending and stable: rows with equal times keep the order they came in. Times 5, 9, none, 5
// become 9, 5, 5, none, with the two fives in their former order.
void newest_by_updated_ms(std::vector<Value>& rows) {
  std::ranges::stable_sort(rows, std::greater<>{}, updated_ms);
}

void newest_by_updated_at(std::vector<Value>& rows) {
  std::ranges::stable_sort(rows, std::greater<>{}, updated_at);
}

}  // namespace views

}  // namespace vok_host
