// The point adapter (adapters.hpp): the common steps, then list, read, read text, create and
// propose; the font and export actions are in point_exports.cpp.
#include <optional>
#include <string>
#include <utility>

#include "actions/descriptors.hpp"
#include "actions/point_exports.hpp"
#include "run/run_steps.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_tools/readers/readers.hpp"
#include "vok_design_tools/source/adapters.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_design_tools {

namespace detail {

// The input of `design.create`: one name, nothing else.
struct Create {
  // The only key `design.create` takes: kCreate refuses unknown ones, so {"name": "Home", "size":
  // 3} fails to decode and `create` answers bad input.
  std::string name;
};
VOK_JSON_CODEC(Create);

namespace json = vok_core::json;
constexpr auto kCreate = json::record<Create>(
    "struct Create", json::Policy{.refuse_unknown_keys = true}, json::field("name", &Create::name));
VOK_JSON_CODEC_FROM(Create, kCreate)

}  // namespace detail

namespace {

namespace json = vok_core::json;
namespace model = vok_design::model;
using detail::blocking;
using detail::Opened;
using detail::output;
using detail::tool_error;
using detail::Value;
using vok_design::project::GuardedProject;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;

constexpr std::string_view kProposalNextAction =
    "The person must review and Keep this proposal before the design changes.";

vok_tools::Result<ActionOutput> list(const Opened& run, const Value& input) {
  const auto after = detail::after_of(input);
  // An absent limit gives 100, which is also the largest page; 0 or 101 ends the run here, before
  // the designs are read.
  const std::uint64_t limit = VOK_TRY(adapter::page_limit(input, 100));
  auto designs = VOK_TRY(blocking([&] {
    return vok_design::project::list_v2_designs(*run.source, run.owner, after, limit, true);
  }));
  Value listed = Value::array();
  for (auto& d : designs) listed.push_back(std::move(d));
  return output(Value{{"designs", std::move(listed)}});
}

// `document_id` as text ("A design is required" for `action` otherwise).
vok_tools::Result<std::string> document_id_of(std::string_view action, const Value& input) {
  // The order of the tests matters: `at` is reached only for an object that has the key, and
  // `get<std::string>` below only for a string.
  if (!input.is_object() || !input.contains("document_id") || !input.at("document_id").is_string())
    return std::unexpected(AdapterError::bad_input(action, "A design is required"));
  return input.at("document_id").get<std::string>();
}

// Checks all its arguments before the snapshot is read, then leaves the choice of nodes to
// bounded_document. A selection and a page never arrive together, because selected_node_ids
// refuses input that has both.
vok_tools::Result<ActionOutput> read(const Opened& run, const Value& input) {
  const std::string document_id = VOK_TRY(document_id_of("design.read", input));
  const auto after = detail::after_of(input);
  const std::uint64_t limit = VOK_TRY(adapter::page_limit(input, 50));
  const auto selection = VOK_TRY(adapter::selected_node_ids(input));
  return output(VOK_TRY(blocking([&]() -> vok_design::Result<Value> {
    auto snapshot =
        vok_design::project::read_v2_snapshot(*run.source, run.owner, document_id, true);
    if (!snapshot) return vok_design::fail(snapshot.error().message());
    return adapter::bounded_document(snapshot->document, after, limit, selection);
  })));
}

// The request names the revision its offset belongs to, and bounded_text compares it with the
// snapshot read here, so a text read in several slices fails once the design moves on, rather than
// joining slices of two revisions.
vok_tools::Result<ActionOutput> read_text(const Opened& run, const Value& input) {
  const adapter::TextReadRequest request = VOK_TRY(adapter::text_read_request(input));
  return output(VOK_TRY(blocking([&]() -> vok_design::Result<Value> {
    auto snapshot =
        vok_design::project::read_v2_snapshot(*run.source, run.owner, request.document_id, true);
    if (!snapshot) return vok_design::fail(snapshot.error().message());
    return adapter::bounded_text(snapshot->document, request);
  })));
}

// Writes an empty document under an id derived from the invocation. The write runs as a step of
// the commit fence, so a turn that is no longer active creates nothing.
vok_tools::Result<ActionOutput> create(const DesignSource& design, const Opened& run,
                                       const Value& input, const vok_tools::RunCtx& ctx) {
  auto read = json::from_value<detail::Create>(input);
  if (!read)
    return std::unexpected(AdapterError::bad_input("design.create", read.error().message()));
  // Both optional parts are tested before they are dereferenced below: the invocation feeds the
  // id, the fence guards the write.
  if (!ctx.invocation) return std::unexpected(tool_error("Invocation identity is unavailable"));
  if (!ctx.commit_fence)
    return std::unexpected(tool_error("This turn cannot safely create a design"));
  const std::string id = derived_identity("d-", *ctx.invocation);
  VOK_TRY(blocking([&]() -> vok_design::Status {
    // Validated before the mutation is registered and the fence entered, so a document that fails
    // validation never reaches the store.
    const model::Document empty = model::empty_document(id, read->name);
    VOK_TRY(empty.validate());
    VOK_TRY(design.register_point_mutation(*run.source, *ctx.commit_fence));
    // Stays empty unless the fenced step ran, which keeps three outcomes apart: the fence reports
    // the turn inactive (cancelled), it reports active but nothing was stored (did not finish), or
    // the status stored here is the answer.
    std::optional<vok_design::Status> created;
    const bool active = ctx.commit_fence->if_active([&] {
      auto made =
          vok_design::project::create_v2_empty_compact_document(*run.source, run.owner, empty);
      if (made)
        created.emplace();
      else
        created.emplace(std::unexpected(vok_design::Error(made.error().message())));
    });
    if (!active) return vok_design::fail("Design creation was cancelled");
    if (!created) return vok_design::fail("Design creation did not finish");
    return *created;
  }));
  Value out = Value::object();
  out["document_id"] = id;
  out["name"] = read->name;
  // A literal, not read back from the stored document, so it has to agree with the revision that
  // model::empty_document gives.
  out["revision"] = 0;
  out["next_action"] = {{"tool", "present"}, {"view", "design"}, {"locator", id}};
  return output(std::move(out));
}

// Makes a proposal and leaves the design unchanged. Unlike `create` it does not enter the fence
// itself: propose_point receives the fence, along with the turn id and the invocation.
vok_tools::Result<ActionOutput> propose(const DesignSource& design, const Opened& run,
                                        const Value& input, const vok_tools::RunCtx& ctx) {
  auto draft = json::from_value<model::ProposalDraft>(input);
  if (!draft)
    return std::unexpected(AdapterError::bad_input("design.propose", draft.error().message()));
  if (!ctx.invocation) return std::unexpected(tool_error("Invocation identity is unavailable"));
  if (!ctx.commit_fence)
    return std::unexpected(tool_error("This turn cannot safely propose changes"));
  const std::string turn = ctx.commit_fence->turn_id();
  const model::Proposal proposal = VOK_TRY(blocking([&] {
    return design.propose_point(*run.source, run.owner, turn, *ctx.invocation, *draft,
                                *ctx.commit_fence);
  }));
  return output(detail::proposal_output(proposal, *draft));
}

}  // namespace

namespace detail {

// Joins two sources: the id, digest and state come from the stored proposal, while the document,
// base revision and summary repeat the caller's draft.
Value proposal_output(const model::Proposal& proposal, const model::ProposalDraft& draft) {
  Value out = Value::object();
  out["proposal_id"] = proposal.proposal_id;
  out["document_id"] = draft.document_id;
  out["base_revision"] = draft.base_revision;
  out["patch_digest"] = proposal.patch_digest;
  out["summary"] = draft.summary;
  // A state that cannot be turned into JSON becomes null instead of an error, since the proposal
  // already exists and the caller still needs its id.
  auto state = json::to_value(proposal.state);
  out["state"] = state ? std::move(*state) : Value(nullptr);
  // Fixed at false whatever the state says, in step with the next action, which asks for a
  // person's decision first.
  out["committed"] = false;
  out["next_action"] = kProposalNextAction;
  return out;
}

}  // namespace detail

vok_tools::ActionList PointDesignAdapter::action_list() {
  // A function-local static: all adapter objects in the process share this one cache, and C++
  // initialises it once even when threads race to the first call.
  static vok_tools::ActionCache cache;
  return cache.get("point", [] { return detail::point_descriptors(); });
}

vok_tools::Result<ActionOutput> PointDesignAdapter::run(std::string_view action, Value input,
                                                        const vok_tools::RunCtx& ctx,
                                                        const vok_os::sync::CancelToken&) {
  const DesignSource design(state_);
  // Opened before the action name is looked at, so without a project even an unknown action gets
  // the project error.
  const Opened run = VOK_TRY(detail::open_run(design, ctx));
  if (action == "design.list" || action == "design.read" || action == "design.read_text") {
    // Held until the chosen branch returns, so these three reads run one at a time per owner. It
    // needs a name: an unnamed lock would be released at the end of this statement.
    const auto turn = detail::read_turn(*state_, run.owner);
    if (action == "design.list") return list(run, input);
    if (action == "design.read") return read(run, input);
    return read_text(run, input);
  }
  if (action == "design.create") return create(design, run, input, ctx);
  if (action == "design.propose") return propose(design, run, input, ctx);
  if (action == "design.prepare_font") return detail::prepare_font(design, run, input, ctx);
  if (action == "design.inspect_html_export") return detail::inspect_html_export(run, input);
  if (action == "design.export_html") return detail::export_html(run, input, ctx);
  return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
}

}  // namespace vok_design_tools
