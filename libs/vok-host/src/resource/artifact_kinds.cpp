// The kinds that read what tool calls left: "artifacts" (every artifact of the project, newest
// first), "artifact" (a window of one artifact's bytes), "invocation" (one
// call's record), "picture" (the picture a call returned, while the engine still holds it)
// and "computer_picture" (the latest picture the computer tool took of a desktop application,
// from the computer service; none without one).
//
// An artifact reference may start with "art:" and an invocation's with "inv:", as often as
// it repeats. A reference of an agent's chat reads from the project that chat's work runs in
// (`execution_project`), an artifact found only in the reference's own project from there,
// and one that project does not hold either under the scopes of its orchestrator's agents.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "computer_use.hpp"
#include "context.hpp"
#include "feature_rows.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "vok_computer/service.hpp"
#include "vok_core/artifact.hpp"
#include "vok_core/artifact_records.hpp"
#include "vok_core/invocation_records.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_net/base64.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"
#include "window_views.hpp"

namespace vok_host::resource {

namespace {

std::string_view without_prefix(std::string_view id, std::string_view prefix) {
  while (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  return id;
}

// The project the work of the reference's chat runs in: the reference's project when it names
// no chat, else the chat's own or its checked execution scope.
Result<std::string> execution_project(const Context& x, const Call& call) {
  if (call.ref.location.session.empty()) return call.project.id.str();
  auto opened = vok_runtime::session::open(*x.engine, call.ref.location.session);
  if (!opened) return fail(opened.error().message());
  if (!*opened) return fail("the opening conversation is unavailable");
  auto project = (*opened)->execution_project(*x.engine);
  if (!project) return fail(project.error().message());
  return project->str();
}

Result<Value> ref_json(const ResourceRef& ref) {
  return answers::json_of(ref);
}

// "computer_picture": the application pictured.
struct PictureInput {
  std::string app;
};
constexpr auto kPictureInput =
    params::record<PictureInput>(params::field("app", &PictureInput::app));

// Every artifact of the project, from the newest.
Result<Value> artifacts_kind(const Context& x, const Call& call, const CancelToken&) {
  auto all = x.engine->store()->projects().list_artifacts(call.project.id.str());
  if (!all) return fail(all.error().message());
  auto entries = vok_core::artifact::artifact_entries(*all, call.ref);
  if (!entries) return fail(entries.error().message());
  Value out = Value::array();
  for (Value& e : *entries) out.push_back(std::move(e));
  return out;
}

// "artifact": "length" bytes from "offset", "hex" for the slice as hex as well.
Result<Value> artifact_kind(const Context& x, const Call& call, const ArtifactSlice& input,
                            const CancelToken&) {
  const std::string in = VOK_TRY(execution_project(x, call));
  const std::string_view reference = without_prefix(call.ref.id, "art:");
  auto found = x.engine->store()->projects().resolve_artifact(in, reference);
  if (!found) return fail(found.error().message());
  const std::string from = *found ? in : call.project.id.str();
  // Beside the project's own, the artifacts its agents made under their scopes.
  const auto agent_scopes = [&x](std::string_view project) {
    std::vector<std::string> scopes;
    auto orchestrator = x.agents().siblings().project_orchestrator(project);
    if (!orchestrator || !*orchestrator) return scopes;
    for (const auto& agent : (*orchestrator)->team().agents()) scopes.push_back(agent.scope);
    return scopes;
  };
  Value out = VOK_TRY(x.views().artifact_in(from, reference, input, agent_scopes));
  const Value ref = VOK_TRY(ref_json(call.ref));
  out["ref"] = ref;
  if (auto a = out.find("artifact"); a != out.end() && a->is_object()) (*a)["ref"] = ref;
  return out;
}

Result<std::optional<vok_core::Invocation>> invocation_of(const Context& x, const Call& call,
                                                          std::string_view reference) {
  const std::string in = VOK_TRY(execution_project(x, call));
  auto found = x.engine->store()->invocations().resolve(in, reference);
  if (!found) return fail(found.error().message());
  return std::move(*found);
}

Result<Value> invocation_kind(const Context& x, const Call& call, const CancelToken&) {
  const std::optional<vok_core::Invocation> found =
      VOK_TRY(invocation_of(x, call, without_prefix(call.ref.id, "inv:")));
  if (!found) return Value();
  return answers::json_of(*found);
}

// "picture": the picture's media type and its bytes in Base64.
struct PictureShown {
  std::string media_type;
  std::string data;
};
constexpr auto kPictureShown =
    answers::record<PictureShown>(vok_core::json::field("media_type", &PictureShown::media_type),
                                  vok_core::json::field("data", &PictureShown::data));

// The members of an invocation record the codec writes as words or lists of its own, as the
// page reads them, and its outside effect; its input and output are the tool's own JSON, of any
// shape.
constexpr auto kInvocationTypes = std::to_array<answers::PageType>({
    {.member = "id", .type = "string"},
    {.member = "risk", .type = "string"},
    {.member = "status", .type = "string"},
    {.member = "produced", .type = "string[]"},
    {.member = "consumed", .type = "string[]"},
    {.member = "effect", .type = "ExternalEffect"},
});
// The outside effect a call left, and whether it is known to have happened.
constexpr auto kEffectTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = R"("confirmed" | "unconfirmed")"},
});

Result<Value> picture_kind(const Context& x, const Call& call, const CancelToken&) {
  const std::string_view reference = without_prefix(call.ref.id, "inv:");
  if (!VOK_TRY(invocation_of(x, call, reference)))
    return fail(fmt::format("there is no invocation `{}` in this project", reference));
  const std::optional<vok_tools::Picture> picture = x.engine->pictures()->picture(call.ref.id);
  if (!picture || !picture->data) return fail("that picture is no longer available");
  return answers::of(kPictureShown, PictureShown{.media_type = picture->media_type,
                                                 .data = vok_net::base64(*picture->data)});
}

// "computer_picture": the picture as a PNG in Base64, with its size in pixels.
struct ComputerPictureShown {
  std::string media_type;
  std::string data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
constexpr auto kComputerPictureShown = answers::record<ComputerPictureShown>(
    vok_core::json::field("media_type", &ComputerPictureShown::media_type),
    vok_core::json::field("data", &ComputerPictureShown::data),
    vok_core::json::field("width", &ComputerPictureShown::width),
    vok_core::json::field("height", &ComputerPictureShown::height));

// The latest picture the computer tool took of the app "app"; none without a computer service.
Result<Value> computer_picture_kind(const Context& x, const Call&, const PictureInput& input,
                                    const CancelToken&) {
  const auto service = computer_service(x.agents().facade());
  auto shot = service ? service->picture(input.app) : std::nullopt;
  if (!shot) return fail(fmt::format("no picture of {} yet", input.app));
  return answers::of(kComputerPictureShown, ComputerPictureShown{.media_type = "image/png",
                                                                 .data = vok_net::base64(shot->png),
                                                                 .width = shot->width,
                                                                 .height = shot->height});
}

}  // namespace

std::span<const KindRow> artifact_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Artifacts)
          .device()
          .by(inputs::none<&artifacts_kind>)
          .returns_page("ArtifactEntry[]"),
      kind_row(OperationKind::Artifact)
          .device()
          .by(inputs::reads<kArtifactSliceInput, &artifact_kind>)
          .returns_page("ArtifactWindow"),
      kind_row(OperationKind::Invocation)
          .device()
          .by(inputs::none<&invocation_kind>)
          .returns_page("InvocationRecord | null"),
      kind_row(OperationKind::Picture)
          .device()
          .by(inputs::none<&picture_kind>)
          .returns(answers::shape<kPictureShown>),
      // A picture of this computer's screen is the owner's.
      kind_row(OperationKind::ComputerPicture)
          .owner()
          .by(inputs::reads<kPictureInput, &computer_picture_kind>)
          .returns(answers::shape<kComputerPictureShown>),
  });
  return kRows;
}

}  // namespace vok_host::resource

namespace vok_host {

namespace {

// The reference an answer is read by, which the kinds write beside what they read.
constexpr auto kRefMember = std::to_array<rows::ShapeMember>({
    {.name = "ref", .type = "ResourceRef", .optional = false},
});

// An entry of "artifacts": the artifact's summary and its own reference
// (`vok_core::artifact::artifact_entries`).
std::span<const rows::ShapeMember> artifact_entry_members() {
  static const std::vector<rows::ShapeMember> out = [] {
    const auto summary = answers::record_members<vok_core::artifact::records::kSummary>();
    std::vector<rows::ShapeMember> members(summary.begin(), summary.end());
    members.insert(members.end(), kRefMember.begin(), kRefMember.end());
    return members;
  }();
  return out;
}

// What "artifact" answers: the slice read, its artifact with the reference, and the reference.
std::span<const rows::ShapeMember> artifact_window_members() {
  static const std::vector<rows::ShapeMember> out =
      artifact_slice_members("ArtifactEntry", kRefMember);
  return out;
}

}  // namespace

std::span<const rows::PageRecord> artifact_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ArtifactEntry", &artifact_entry_members},
      {"ArtifactWindow", &artifact_window_members},
      // A tool call's invocation record, as "invocation" and "run_action" answer it.
      {"InvocationRecord", answers::typed_record_shape<vok_core::invocation::records::kInvocation,
                                                       resource::kInvocationTypes>},
      {"ExternalEffect",
       answers::typed_record_shape<vok_core::invocation::records::kEffect, resource::kEffectTypes>},
  });
  return kRecords;
}

}  // namespace vok_host
