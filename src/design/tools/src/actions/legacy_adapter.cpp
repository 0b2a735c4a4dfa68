// The legacy adapter (adapters.hpp): list, read, read text and propose over the legacy record
// form. Reads open the project under its lock and require the tool enabled; a proposal first
// stops the turns of processes that are gone, then registers its own turn through the turn's
// fence and stores the proposal inside the fence, so nothing is stored once the turn stopped.
#include <optional>
#include <string>
#include <utility>

#include "actions/descriptors.hpp"
#include "run/run_steps.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/project/catalog.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_tools/readers/readers.hpp"
#include "vok_design_tools/source/adapters.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_design_tools {

namespace {

namespace json = vok_core::json;
namespace model = vok_design::model;
namespace cs = vok_design::core_source;
using detail::blocking;
using detail::Opened;
using detail::output;
using detail::tool_error;
using detail::Value;
using vok_design::fail;
using vok_design::project::GuardedProject;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;

// The legacy project opened under its lock, with the tool enabled ("Design Studio is disabled"
// otherwise).
vok_design::Result<GuardedProject> open_enabled(const Opened& run) {
  // The returned value carries the opened project to the caller, so the project stays open for as
  // long as the caller keeps it. On the failing path below it is destroyed before the error
  // arrives.
  GuardedProject opened = VOK_TRY(GuardedProject::open(*run.source, run.owner));
  const auto& loaded = opened.loaded();
  // Any one of the three is enough to refuse: a control that is switched off, a control marked
  // terminal, or an index marked terminal.
  if (!loaded.control.enabled || loaded.control.terminal || loaded.index.terminal)
    return fail("Design Studio is disabled");
  return opened;
}

vok_tools::Result<ActionOutput> legacy_list(const Opened& run, const Value& input) {
  const auto after = detail::after_of(input);
  // The page size is checked before any blocking work, so a bad argument never reaches the record
  // store. Without a limit the page holds up to 100 designs.
  const std::uint64_t limit = VOK_TRY(adapter::page_limit(input, 100));
  auto designs = VOK_TRY(blocking([&] {
    return vok_design::project::list_project_checked(*run.source, run.owner, after, limit, true);
  }));
  // Starting from an array rather than null means a project without designs answers {"designs":
  // []}.
  Value listed = Value::array();
  for (auto& d : designs) listed.push_back(std::move(d));
  return output(Value{{"designs", std::move(listed)}});
}

vok_tools::Result<ActionOutput> legacy_read(const Opened& run, const Value& input) {
  // The order of the tests matters: the member is looked up only once the input is known to be an
  // object that has it.
  if (!input.is_object() || !input.contains("document_id") || !input.at("document_id").is_string())
    return std::unexpected(AdapterError::bad_input("design.read", "A design is required"));
  const std::string document_id = input.at("document_id").get<std::string>();
  const auto after = detail::after_of(input);
  const std::uint64_t limit = VOK_TRY(adapter::page_limit(input, 50));
  // The limit is judged first. With node_ids and a limit of 10, page_limit passes and this call
  // answers "Choose a selection or a page"; with a limit of 51 the answer is already "Invalid page
  // size".
  const auto selection = VOK_TRY(adapter::selected_node_ids(input));
  // The project is opened inside the block and released when it ends, so the lock covers reading
  // the document and building its view, but not wrapping the output.
  return output(VOK_TRY(blocking([&]() -> vok_design::Result<Value> {
    const GuardedProject opened = VOK_TRY(open_enabled(run));
    auto document = vok_design::project::read_document(opened, document_id);
    if (!document) return fail(document.error().message());
    return adapter::bounded_document(*document, after, limit, selection);
  })));
}

vok_tools::Result<ActionOutput> legacy_read_text(const Opened& run, const Value& input) {
  const adapter::TextReadRequest request = VOK_TRY(adapter::text_read_request(input));
  return output(VOK_TRY(blocking([&]() -> vok_design::Result<Value> {
    const GuardedProject opened = VOK_TRY(open_enabled(run));
    auto document = vok_design::project::read_document(opened, request.document_id);
    if (!document) return fail(document.error().message());
    // The request's revision is compared with the document just read, so an offset taken from an
    // older revision gets "Design changed. Read its current revision" instead of a slice of
    // different text.
    return adapter::bounded_text(*document, request);
  })));
}

vok_tools::Result<ActionOutput> legacy_propose(const DesignSource& design, const Opened& run,
                                               const Value& input, const vok_tools::RunCtx& ctx) {
  // Runs before the input is even parsed, so a malformed draft still triggers the recovery. The
  // number of stopped turns is not used, but a failure ends the proposal.
  VOK_TRY(blocking([&] { return design.recover(*run.source); }));
  auto draft = json::from_value<model::ProposalDraft>(input);
  if (!draft)
    return std::unexpected(AdapterError::bad_input("design.propose", draft.error().message()));
  if (!ctx.invocation) return std::unexpected(tool_error("Invocation identity is unavailable"));
  if (!ctx.commit_fence)
    return std::unexpected(tool_error("This turn cannot safely propose changes"));
  vok_tools::CommitFence& fence = *ctx.commit_fence;
  // The turn id comes from the fence, and the same value names the lifecycle and the actor below,
  // so both belong to the turn whose activity is checked.
  const std::string turn = fence.turn_id();
  // This strong reference keeps a new lifecycle, and the lease it holds, alive until the fence
  // takes ownership; the source itself keeps only a weak one.
  const auto lifecycle = VOK_TRY(blocking([&] { return design.lifecycle(*run.source, turn); }));
  const model::Proposal proposal = VOK_TRY(blocking([&]() -> vok_design::Result<model::Proposal> {
    // Registration has two ways to fail: an error passes its own message on, while a false result
    // means the turn has already stopped.
    auto registered = fence.register_lifecycle(lifecycle);
    if (!registered) return fail(registered.error().message());
    if (!*registered) return fail("The turn stopped");
    // Holds the callback's result outside the callback, because if_active itself reports only
    // whether the turn was active. An empty value means that nothing ran, which differs from a
    // stored failure.
    std::optional<vok_design::Result<model::Proposal>> stored;
    const bool active = fence.if_active([&] {
      stored.emplace([&]() -> vok_design::Result<model::Proposal> {
        // The project is opened inside the fence, not before it, to keep the lock order of commit
        // fence first and project lock second. Opening it here also checks again that the tool is
        // enabled at the moment of storing.
        GuardedProject opened = VOK_TRY(open_enabled(run));
        const model::Actor actor{model::actors::Agent{*ctx.invocation, turn}};
        auto permit = opened.begin_invocation(actor);
        if (!permit) return fail(permit.error().message());
        // The proposal id depends only on the invocation id, so repeating one invocation derives
        // the same id instead of a new one.
        auto made = opened.propose(derived_identity("p-", *ctx.invocation), *draft, *permit);
        if (!made) return fail(made.error().message());
        return std::move(*made);
      }());
    });
    // Must come before the test of `stored`, which is also empty when the turn was inactive and
    // would otherwise hide the real reason.
    if (!active) return fail("The turn stopped");
    if (!stored) return fail("Proposal did not run");
    return std::move(*stored);
  }));
  return output(detail::proposal_output(proposal, *draft));
}

}  // namespace

vok_tools::ActionList DesignAdapter::action_list() {
  // One cache serves every instance of this adapter, since it is local to the function and static;
  // the descriptors are the same for all projects.
  static vok_tools::ActionCache cache;
  return cache.get("legacy", [] { return detail::legacy_descriptors(); });
}

vok_tools::Result<ActionOutput> DesignAdapter::run(std::string_view action, Value input,
                                                   const vok_tools::RunCtx& ctx,
                                                   const vok_os::sync::CancelToken&) {
  const DesignSource design(state_);
  const Opened run = VOK_TRY(detail::open_run(design, ctx));
  // The project can be dereferenced here because open_run has already refused a context without
  // one.
  const vok_design::project::CatalogMode mode = VOK_TRY(blocking(
      [&] { return vok_design::project::settled_catalog_mode(*run.engine, *ctx.project); }));
  // Comes before the action name is looked at, so an unknown action in a disabled project also
  // answers "Design Studio is disabled".
  if (mode == vok_design::project::CatalogMode::unavailable)
    return std::unexpected(tool_error("Design Studio is disabled"));
  if (action == "design.list" || action == "design.read" || action == "design.read_text") {
    // Must stay a named variable: it holds the project's place in the read queue until the chosen
    // read has returned, and a temporary would give it up at once. Without it, parallel reads of
    // one batch could fail with "Project is busy" because of each other. Proposals do not take it.
    const auto turn = detail::read_turn(*state_, run.owner);
    if (action == "design.list") return legacy_list(run, input);
    if (action == "design.read") return legacy_read(run, input);
    return legacy_read_text(run, input);
  }
  if (action == "design.propose") return legacy_propose(design, run, input, ctx);
  return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
}

}  // namespace vok_design_tools
