// Field tables of the snapshots (snapshots.hpp) and the one conversion rule they own.
#include "vok_protocol/snapshots.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

// One policy for the nine records below; it refuses repeated keys and arrays of the wrong length
// but does not ask for unknown keys to be refused.
constexpr json::Policy kSnapshotsPolicy{.refuse_repeated_keys = true, .exact_array_length = true};

// Without a selection the key is left out, while display is written in either case.
constexpr auto kModelDefault =
    json::record<ModelDefault>("struct ModelDefault", kSnapshotsPolicy,
                               json::field("selection", &ModelDefault::selection).optional(),
                               json::field("display", &ModelDefault::display));

// defaultModel is not optional here; the lack of a default is expressed one level down, by a
// ModelDefault without its selection.
constexpr auto kModelsSnapshot = json::record<ModelsSnapshot>(
    "struct ModelsSnapshot", kSnapshotsPolicy, json::field("routeId", &ModelsSnapshot::route_id),
    json::field("defaultModel", &ModelsSnapshot::default_model),
    json::field("providers", &ModelsSnapshot::providers));

constexpr auto kProjectSummary = json::record<ProjectSummary>(
    "struct ProjectSummary", kSnapshotsPolicy, json::field("id", &ProjectSummary::id),
    json::field("name", &ProjectSummary::name), json::field("computer", &ProjectSummary::computer),
    json::field("hasFolder", &ProjectSummary::has_folder));

// The projects are nested records that go through the ProjectSummary codec.
constexpr auto kProjectsSnapshot =
    json::record<ProjectsSnapshot>("struct ProjectsSnapshot", kSnapshotsPolicy,
                                   json::field("sequence", &ProjectsSnapshot::sequence),
                                   json::field("projects", &ProjectsSnapshot::projects));

// unavailableReason has no optional() although computer_summary() can leave the member as nullopt,
// so it is not treated like the omitted keys in the other tables.
constexpr auto kComputerSummary = json::record<ComputerSummary>(
    "struct ComputerSummary", kSnapshotsPolicy, json::field("name", &ComputerSummary::name),
    json::field("state", &ComputerSummary::state),
    json::field("projectTerminal", &ComputerSummary::project_terminal),
    json::field("unavailableReason", &ComputerSummary::unavailable_reason));

constexpr auto kComputersSnapshot = json::record<ComputersSnapshot>(
    "struct ComputersSnapshot", kSnapshotsPolicy, json::field("here", &ComputersSnapshot::here),
    json::field("computers", &ComputersSnapshot::computers));

// Has the same selection and display pair as ModelDefault, with canSelect added; a selection that
// is absent does not by itself say what canSelect holds.
constexpr auto kConversationModel = json::record<ConversationModel>(
    "struct ConversationModel", kSnapshotsPolicy,
    json::field("selection", &ConversationModel::selection).optional(),
    json::field("display", &ConversationModel::display),
    json::field("canSelect", &ConversationModel::can_select));

// None of the eight keys is optional, so previewText and downloadPath are written for each result,
// whatever its kind.
constexpr auto kResultSummary = json::record<ResultSummary>(
    "struct ResultSummary", kSnapshotsPolicy, json::field("id", &ResultSummary::id),
    json::field("title", &ResultSummary::title), json::field("project", &ResultSummary::project),
    json::field("createdAt", &ResultSummary::created_at), json::field("kind", &ResultSummary::kind),
    json::field("byteCount", &ResultSummary::byte_count),
    json::field("previewText", &ResultSummary::preview_text),
    json::field("downloadPath", &ResultSummary::download_path));

constexpr auto kAgentScheduleSummary = json::record<AgentScheduleSummary>(
    "struct AgentScheduleSummary", kSnapshotsPolicy, json::field("id", &AgentScheduleSummary::id),
    json::field("title", &AgentScheduleSummary::title),
    json::field("when", &AgentScheduleSummary::when),
    json::field("next", &AgentScheduleSummary::next),
    json::field("state", &AgentScheduleSummary::state));

}  // namespace

// Records that hold other records find them through these codecs, so a nested type needs its line
// here as much as the outer one.
VOK_JSON_CODEC_FROM(ModelDefault, kModelDefault)
VOK_JSON_CODEC_FROM(ModelsSnapshot, kModelsSnapshot)
VOK_JSON_CODEC_FROM(ProjectSummary, kProjectSummary)
VOK_JSON_CODEC_FROM(ProjectsSnapshot, kProjectsSnapshot)
VOK_JSON_CODEC_FROM(ComputerSummary, kComputerSummary)
VOK_JSON_CODEC_FROM(ComputersSnapshot, kComputersSnapshot)
VOK_JSON_CODEC_FROM(ConversationModel, kConversationModel)
VOK_JSON_CODEC_FROM(ResultSummary, kResultSummary)
VOK_JSON_CODEC_FROM(AgentScheduleSummary, kAgentScheduleSummary)

ComputerSummary computer_summary(const json::Value& place) {
  // These values stand for whatever the input lacks or gives with the wrong type, so the function
  // has no failure result. An input that is not an object gives "Computer", "unavailable" and the
  // text about not answering.
  ComputerSummary out{.name = "Computer",
                      .state = "unavailable",
                      .project_terminal = false,
                      .unavailable_reason = std::nullopt};
  // Keys are looked up only on an object, and each one is judged alone: a bad state does not
  // discard a good name.
  if (place.is_object()) {
    if (auto n = place.find("name"); n != place.end() && n->is_string())
      out.name = n->get<std::string>();
    // The text is taken as it stands, with no list of known states, so "OK" in capitals later
    // counts as not answering.
    if (auto s = place.find("state"); s != place.end() && s->is_string())
      out.state = s->get<std::string>();
    // The input key is project_terminal, not the projectTerminal of the output table. A value of 1
    // or "true" is not a boolean and leaves false in place.
    if (auto t = place.find("project_terminal"); t != place.end() && t->is_boolean())
      out.project_terminal = t->get<bool>();
  }
  // The state is tested first, so a computer that is not "ok" gets the first text even if its
  // terminal is also missing. For {"name":"desk","state":"ok"} the terminal flag stays false and
  // the update text is chosen; only "ok" together with true leaves the reason empty.
  if (out.state != "ok")
    out.unavailable_reason = "This computer is not answering";
  else if (!out.project_terminal)
    out.unavailable_reason = "Update VOK on this computer";
  return out;
}

}  // namespace vok_protocol
