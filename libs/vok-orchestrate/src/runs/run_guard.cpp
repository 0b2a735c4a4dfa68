// The run's call guard (see run_guard.hpp).
//
// Internal reads (a call without a descriptor) have no effect to reserve, so `check` bounds
// and counts them itself: only "list_actions", "get_evidence", "search_evidence" and
// "load_action" ("this internal operation has no guarded effect contract"); an object input
// with a non-blank "invocation" for "get_evidence" and "query" for "search_evidence"
// ("internal reads need their explicit query or evidence reference"); "limit" a JSON integer
// from 1 to 100 and "invocation", "path", "match", "query", "name" texts of at most 4096
// bytes ("internal reads need bounded arguments and at most 100 results"); "load_action" of an
// allowed action only ("that action is outside the frozen grant"); the run's internal reads
// and live effects below its `max_calls` ("this execution's call limit was reached"); one unit
// of the hour's account quota (kAccountLimit); then the run's counter goes one up.
//
// A reservation (`prepare`) counts, in this order: the stored invocation of that id (only the
// approved run of the same pending call may reuse it: "the invocation identity was already
// used"); a new effect needs the frozen descriptor's risk ("the action risk changed"), the
// grant (`allowed`, the frozen descriptor standing for the live one), fewer than kMaxRunEffects
// records and live effects below `max_calls` and the action's `per_run` ("this execution's call
// limit was reached"), for a change live changes below `max_mutations` ("this execution's
// change limit was reached") and no change unconfirmed ("an earlier change is unconfirmed;
// review it before making another change"), then a unit of the action's own quota
// and of the account quota, either refused with kAccountLimit;
// an effect already stored is taken over only as the unclaimed prepared reservation of the same
// approved call whose windows are still current.
#include "vok_orchestrate/runs/run_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

// The live state every guard of one run over one store shares in this process.
struct RunLive {
  // Taken before the store transaction is opened and held until it ends, so the checks on
  // `failure` and `claimed` and the stored records they go with are seen as one step.
  std::mutex mutex;                            // one operation of the run at a time
  // Once set, `check`, `prepare` and `ensure_current` refuse with this text. `update` does not
  // consult it, so a call already under way can still be settled after the run has failed.
  std::optional<std::string> failure;          // the first recorded failure
  // Tells an open effect that this process is working on from one left behind by another process:
  // the stored phase is the same for both.
  std::set<std::string, std::less<>> claimed;  // invocations reserved here, not settled

  // The stored run and activation that last passed the grant checks of `load_in` (the
  // revision's digest, the activation's phase, webhook, choices and digest), with the run
  // as read: those checks depend on nothing else, so the same two stored values pass them
  // again without being recomputed. Under its own lock: `load_in` also runs inside callers'
  // transactions that hold no live lock.
  struct Verified {
    // Kept as raw JSON, so that `load_in` can compare it with the stored record before decoding
    // anything.
    vok_core::json::Value run;
    std::optional<vok_core::json::Value> activation;
    automation::Run value;
  };
  std::mutex verified_mutex;
  std::optional<Verified> verified;
};

namespace {

namespace json = vok_core::json;
using automation::AllowedAction;
using automation::Effect;
using automation::EffectPhase;
using automation::Run;
using automation::RunPhase;
using automation::StepPhase;
using vok_core::ActionDescriptor;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::RiskTier;
using vok_runtime::guard::GuardStatus;
using vok_runtime::guard::Verdict;
using vok_store::records::RecordTransaction;
namespace authority = automation::authority;

constexpr std::string_view kCallLimit = "this execution's call limit was reached";
// Given by `prepare` when a new change is asked for; the text below it is given by
// `ensure_current` when the run wants to go on.
constexpr std::string_view kUnconfirmedChange =
    "an earlier change is unconfirmed; review it before making another change";
constexpr std::string_view kUnconfirmedRetained =
    "an earlier change is unconfirmed; review its recorded result before continuing";
constexpr std::string_view kHasReservation = "this invocation already has an effect reservation";
constexpr std::string_view kBadArguments =
    "internal reads need bounded arguments and at most 100 results";
constexpr std::string_view kNoReference =
    "internal reads need their explicit query or evidence reference";
// Compared with std::string::size(), so it counts bytes: a letter that takes two bytes in UTF-8
// uses up two of them.
constexpr std::size_t kMaxReadArgumentBytes = 4096;

OrchError refused(std::string_view text) {
  return authority::deny(std::string(text));
}

// The live states by store folder, orchestrator scope and run; an entry lives while a guard
// holds its state.
std::shared_ptr<RunLive> live_of(const vok_store::Store& store, std::string_view scope,
                                 std::string_view run) {
  static std::mutex* const mutex = new std::mutex;  // never destroyed: guards outlive statics
  static auto* const lives = new std::map<std::string, std::weak_ptr<RunLive>, std::less<>>;
  // The zero bytes keep the three parts apart: scope "ab" with run "c" and scope "a" with run "bc"
  // would otherwise share one key, and with it one failure and one set of claims.
  std::string key = store.root().string();
  key.push_back('\0');
  key.append(scope);
  key.push_back('\0');
  key.append(run);
  // Covers both the lookup and the insertion; otherwise two guards made at once for the same run
  // could each get a state of their own and stop excluding one another.
  std::lock_guard held(*mutex);
  // An entry may outlive its state, so finding the key is not enough: lock() yields null once the
  // last guard has gone, and a fresh state then replaces the entry.
  if (auto found = lives->find(key); found != lives->end())
    if (auto live = found->second.lock()) return live;
  // Expired entries are swept whenever a new state is made, which keeps the map from growing with
  // the number of runs the process has seen.
  std::erase_if(*lives, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<RunLive>();
  (*lives)[std::move(key)] = made;
  return made;
}

template <class T>
Result<T> stored_or(vok_store::StoreResult<T> got) {
  // Turns a store error into an OrchError, so that VOK_TRY can pass it on from methods that return
  // the orchestrator's results.
  if (!got) return std::unexpected(OrchError(std::move(got).error()));
  // A void result has no value to move out, so dereferencing it must be left out at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*got);
  }
}

// An open effect is reserved or started but has no recorded outcome yet.
bool is_open(EffectPhase phase) {
  return phase == EffectPhase::prepared || phase == EffectPhase::running;
}

// Where a finished or interrupted call leaves its effect; `interrupted` for a started call
// released without its end.
EffectPhase settled_phase(const Invocation& call, bool interrupted) {
  const bool finished =
      call.status == InvocationStatus::Ok || call.status == InvocationStatus::Failed;
  // An interrupted call that did finish is not caught here; it is judged by its result below, just
  // like a normal end.
  if (interrupted && !finished) return EffectPhase::uncertain;
  const bool unconfirmed =
      call.effect && call.effect->state == vok_core::ExternalEffectState::Unconfirmed;
  // A change is confirmed only by status Ok with no unconfirmed external effect; a failed change
  // stays uncertain. A failed call of another risk is confirmed, as there is no change left to
  // doubt.
  if (call.risk == RiskTier::Mutate && (call.status != InvocationStatus::Ok || unconfirmed))
    return EffectPhase::uncertain;
  return EffectPhase::confirmed;
}

// Whether every quota reservation of `effect` still holds at `now`.
Result<bool> quotas_current(RecordTransaction& tx, const Effect& effect, std::uint64_t now) {
  // A reservation holds only within the window it was made in: one made just before the window
  // turns over is out of date just after it. An effect without reservations passes.
  for (const automation::QuotaReservation& q : effect.quotas) {
    if (authority::window_start(now, q.window_ms) != q.start) return false;
    const auto used = VOK_TRY(stored_or(tx.quotas().used(q.key, q.start)));
    // A window whose counter is missing or zero cannot contain the unit this effect claims to have
    // reserved.
    if (!used || *used == 0) return false;
  }
  return true;
}

// Null means that the key is absent. A key present with a JSON null still gives a pointer, so
// "limit": null is refused as out of bounds while a missing "limit" is accepted.
const json::Value* member(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool has_text(const json::Value* v) {
  return v != nullptr && v->is_string() &&
         !vok_core::text::trim_white_space(v->get_ref<const std::string&>()).empty();
}

// The argument rules of the turn loop's internal reads (see above).
Status internal_read_rules(const Run& run, std::string_view action, const json::Value& input) {
  // Listed by name, so a new internal operation is refused until it is added here along with its
  // own argument rules.
  if (action != "list_actions" && action != "get_evidence" && action != "search_evidence" &&
      action != "load_action")
    return std::unexpected(refused("this internal operation has no guarded effect contract"));
  if (!input.is_object()) return std::unexpected(refused(kNoReference));
  if ((action == "get_evidence" && !has_text(member(input, "invocation"))) ||
      (action == "search_evidence" && !has_text(member(input, "query"))))
    return std::unexpected(refused(kNoReference));
  if (const json::Value* limit = member(input, "limit")) {
    // JSON integers come in an unsigned and a signed form, and is_number_integer() is true for
    // both, hence the exclusion in the second half. 1 and 100 pass; 0, 101, -5 and the
    // floating-point 10.0 do not.
    const bool bounded = (limit->is_number_unsigned() && limit->get<std::uint64_t>() >= 1 &&
                          limit->get<std::uint64_t>() <= 100) ||
                         (limit->is_number_integer() && !limit->is_number_unsigned() &&
                          limit->get<std::int64_t>() >= 1 && limit->get<std::int64_t>() <= 100);
    if (!bounded) return std::unexpected(refused(kBadArguments));
  }
  // These keys are optional here, so a missing one passes. The rules above have already demanded
  // the ones that an operation cannot do without.
  for (const std::string_view key : {"invocation", "path", "match", "query", "name"}) {
    const json::Value* v = member(input, key);
    if (v != nullptr &&
        (!v->is_string() || v->get_ref<const std::string&>().size() > kMaxReadArgumentBytes))
      return std::unexpected(refused(kBadArguments));
  }
  if (action == "load_action") {
    const json::Value* name = member(input, "name");
    const auto& actions = run.revision.draft.authority.actions;
    // A missing or non-text name counts as not granted, and the && order keeps get_ref from being
    // called on either.
    const bool granted = name != nullptr && name->is_string() &&
                         std::ranges::any_of(actions, [&](const AllowedAction& a) {
                           return a.action == name->get_ref<const std::string&>();
                         });
    if (!granted) return std::unexpected(refused("that action is outside the frozen grant"));
  }
  return {};
}

// The live effects of a run: those not abandoned.
std::size_t live_count(const std::vector<Effect>& effects) {
  // Abandoned effects never ran, so they give their place under the call limits back.
  return static_cast<std::size_t>(std::ranges::count_if(
      effects, [](const Effect& e) { return e.phase != EffectPhase::abandoned; }));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, so the sum cannot wrap. A total stuck at the maximum still reaches
  // `max_calls`, whereas a wrapped one would look like a run with calls to spare.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

GuardStatus guard_refusal(std::string text) {
  // The runtime's guard interface reports AgentError, not OrchError, so refusals from `prepare`
  // and `update` cross over here as plain text.
  return std::unexpected(vok_runtime::AgentError::not_allowed(std::move(text)));
}

}  // namespace

// `live_` is built from `core_` and `run_`. Members are initialised in the order the class
// declares them, so both must stay declared before it; the parameters themselves have been moved
// from by then.
RunGuard::RunGuard(std::shared_ptr<core::Inner> core, std::string run, bool general)
    : core_(std::move(core)),
      run_(std::move(run)),
      general_(general),
      live_(live_of(core_->store(), core_->project(), run_)) {}

RunGuard::~RunGuard() = default;

Status RunGuard::admits(const Run& run) const {
  // The run must be this guard's own, claimed by this process, not cancelled, and running or
  // waiting for approval. The test for an owner comes before its use, so an unclaimed run is
  // refused and not dereferenced.
  const bool admitted = run.project == core_->project() && run.id == run_ && run.owner &&
                        run.owner->is_ours(core_->claimant().token) && !run.cancel_requested &&
                        (run.phase == RunPhase::running || run.phase == RunPhase::waiting_approval);
  if (!admitted) return std::unexpected(refused(kNoLongerAdmits));
  return {};
}

// Entry point to the stored run for the other methods: it reads the record, proves that the run
// and its grant are unchanged, and returns the decoded run. It works in the caller's transaction,
// so what the caller then writes rests on the same state.
Result<Run> RunGuard::load_in(RecordTransaction& tx) const {
  const auto stored = VOK_TRY(tx.get_record(automation::kRunKind, run_));
  if (!stored) return std::unexpected(refused("the execution is unavailable"));
  std::optional<json::Value> kept;
  // The activation is looked up from the raw JSON, before decoding, because the comparison with
  // the remembered pair needs both stored values.
  const json::Value* named = stored->is_object() ? member(*stored, "activation") : nullptr;
  if (named != nullptr && named->is_string())
    kept =
        VOK_TRY(tx.get_record(automation::kActivationKind, named->get_ref<const std::string&>()));
  {
    std::lock_guard held(live_->verified_mutex);
    const auto& seen = live_->verified;
    // Both records must equal the remembered ones, and an activation must be present on both sides
    // or on neither. The presence test comes first, so the dereferences after it have a value.
    if (seen && json::equal(seen->run, *stored) &&
        seen->activation.has_value() == kept.has_value() &&
        (!kept || json::equal(*seen->activation, *kept))) {
      Run run = seen->value;
      // Repeated even for a remembered run: whether the run belongs to this guard and this process
      // is not among the checks that the remembered pair stands for.
      VOK_TRY(admits(run));
      return run;
    }
  }
  Run run = VOK_TRY(json::from_value<Run>(*stored));
  VOK_TRY(admits(run));
  // The digest is computed afresh from the revision's contents, so an edit to the stored steps or
  // authority shows even when the recorded digest was left alone.
  if (VOK_TRY(run.revision.computed_digest()) != run.revision.digest)
    return std::unexpected(refused("the frozen revision changed"));
  // Called only at the two points where the checks have passed; remembering a run earlier would
  // let a refused grant through on the next load.
  const auto remember = [&] {
    std::lock_guard held(live_->verified_mutex);
    live_->verified = RunLive::Verified{.run = *stored, .activation = kept, .value = run};
  };
  // Without an activation there is no grant to compare with. `check` later makes such a run ask
  // before each change.
  if (!run.activation) {
    remember();
    return run;
  }
  // The order matters: `named` must be known to be present before its text is read. The decoded
  // activation id must also be the one under which the record was fetched.
  if (!kept || named == nullptr || named->get_ref<const std::string&>() != *run.activation)
    return std::unexpected(refused("the activation grant is unavailable"));
  const auto prepared = VOK_TRY(json::from_value<automation::PreparedActivation>(*kept));
  const automation::Activation& grant = prepared.value;
  // A grant counts only while active, and only for the same automation and revision number, so a
  // run of revision 3 cannot use the grant given for revision 4.
  if (grant.phase != automation::ActivationPhase::active || grant.automation != run.automation ||
      grant.revision != run.revision.number)
    return std::unexpected(refused("this execution's grant was revoked"));
  // A grant tied to a webhook admits only runs that came in through that same endpoint and
  // account; a run with another kind of origin is refused.
  if (const auto& webhook = grant.webhook) {
    const auto* origin = std::get_if<automation::origin::Webhook>(&run.origin);
    if (origin == nullptr || origin->endpoint != webhook->endpoint ||
        origin->account != webhook->account || origin->source != "webhook")
      return std::unexpected(refused("the execution does not match its webhook authority"));
  }
  // What the run froze at its start must equal what was granted. The grant's digest is computed
  // over the run's revision digest, which ties the grant to these exact contents and not just to
  // the revision number.
  const bool same =
      json::equal(VOK_TRY(json::to_value(run.selections)),
                  VOK_TRY(json::to_value(grant.selections))) &&
      json::equal(VOK_TRY(json::to_value(run.agents)), VOK_TRY(json::to_value(grant.agents))) &&
      json::equal(VOK_TRY(json::to_value(run.descriptors)),
                  VOK_TRY(json::to_value(grant.descriptors))) &&
      VOK_TRY(grant.computed_digest(run.revision.digest)) == grant.digest;
  if (!same) return std::unexpected(refused("the execution no longer matches its frozen grant"));
  remember();
  return run;
}

Result<ActionDescriptor> RunGuard::descriptor(const Run& run, std::string_view action) const {
  // A general guard prefers the entry with the prefix and falls back to the plain one: for
  // "agents.wait" it tries "general:agents.wait", then "agents.wait". Other guards see the plain
  // entry alone.
  if (general_)
    if (const auto found = run.descriptors.find("general:" + std::string(action));
        found != run.descriptors.end())
      return found->second;
  if (const auto found = run.descriptors.find(std::string(action)); found != run.descriptors.end())
    return found->second;
  return std::unexpected(refused("the action has no frozen descriptor"));
}

// Matches one call against the grant: the action must be listed, its descriptor unchanged, no
// input extra, and the bounds on the inputs met. It reads no records and counts nothing, so
// `check`, `prepare`, `update` and the verify methods can repeat it freely.
Result<AllowedAction> RunGuard::allowed(const Run& run, std::string_view action,
                                        const json::Value& input,
                                        const ActionDescriptor& live) const {
  const auto& actions = run.revision.draft.authority.actions;
  const auto granted =
      std::ranges::find_if(actions, [&](const AllowedAction& a) { return a.action == action; });
  if (granted == actions.end())
    return std::unexpected(
        authority::deny(fmt::format("{} is outside this execution's authority", action)));
  // Of the operations on agents just these two may go on, even when the grant lists others.
  if (action.starts_with("agents.") && action != "agents.wait" && action != "agents.delegate")
    return std::unexpected(
        refused("this agent operation cannot preserve the execution's authority"));
  const ActionDescriptor frozen = VOK_TRY(descriptor(run, action));
  // Only the authority part of the two descriptors is compared, so other differences do not
  // matter. Callers that pass the frozen descriptor as the live one get equality here, but the
  // `person_only` test still applies to them.
  if (!json::equal(vok_core::action::authority_value(frozen),
                   vok_core::action::authority_value(live)) ||
      live.person_only)
    return std::unexpected(refused("the action changed since approval"));
  if (!input.is_object()) return std::unexpected(refused("action arguments must be an object"));
  // First direction of the match: an input that the grant does not name is refused whatever its
  // value. The loop after it goes the other way, from the granted bounds to the given inputs, so a
  // missing input is noticed as well.
  for (const auto& [name, value] : input.items())
    if (!granted->inputs.contains(name))
      return std::unexpected(refused("the action contains an unapproved input"));
  for (const auto& [name, bound] : granted->inputs) {
    const json::Value* given = member(input, name);
    // Starts true, so a bound kind without a branch of its own below puts no condition on the
    // input.
    bool kept = true;
    if (const auto* literal = std::get_if<automation::bound::Literal>(&bound)) {
      kept = given != nullptr && json::equal(*given, *literal->value);
    } else if (const auto* named = std::get_if<automation::bound::Input>(&bound)) {
      // The bound names one of the run's inputs, and the call must pass on that input's value. If
      // either the argument or the run's input is missing, the bound is not met.
      const auto value = run.inputs.find(named->name);
      kept = given != nullptr && value != run.inputs.end();
      if (kept) {
        if (const auto* text = std::get_if<automation::value::Text>(&value->second)) {
          kept = given->is_string() && given->get_ref<const std::string&>() == text->value;
        } else {
          const auto& ids = std::get<automation::value::Files>(value->second).ids;
          // Files must match in number and order: for ids "a", "b" the array ["a", "b"] passes,
          // while ["b", "a"] and ["a"] do not. The size test also keeps the loop from indexing
          // past the end of the given array.
          kept = given->is_array() && given->size() == ids.size();
          for (std::size_t i = 0; kept && i < ids.size(); ++i)
            kept = (*given)[i].is_string() && (*given)[i].get_ref<const std::string&>() == ids[i];
        }
      }
    } else if (std::holds_alternative<automation::bound::WorkspacePath>(bound)) {
      // Refused whatever path is given, since nothing here can prove that it lies inside the
      // folder.
      return std::unexpected(
          refused("the requested folder bound has no verified containment contract"));
    }
    if (!kept)
      return std::unexpected(
          authority::deny(fmt::format("{} does not match the frozen input bound", name)));
  }
  if (action == "agents.delegate") {
    const json::Value* to = member(input, "to");
    if (to == nullptr || !to->is_string())
      return std::unexpected(refused("delegation needs an approved agent"));
    // Being granted "agents.delegate" is not enough; the target must also be among the agents
    // frozen with the run.
    if (!run.agents.contains(to->get<std::string>()))
      return std::unexpected(refused("the delegation target was not approved for this execution"));
  }
  // Callers go on to use the grant's `unattended`, `per_run` and `quota`, so the whole entry is
  // returned and not just a yes.
  return *granted;
}

// Ties a project scope to a step still running, either because the step works in that scope itself
// or because an unfinished task serves it there. A run with no running step is refused for every
// scope.
Status RunGuard::require_scope(RecordTransaction& tx, const Run& run,
                               std::string_view project) const {
  std::optional<std::vector<record::TaskRecord>> tasks;  // read once, when a step needs them
  for (const automation::StepExecution& step : run.steps) {
    if (step.phase != StepPhase::running) continue;
    // The cheap case comes first: a step working directly in this scope, with no receipt yet,
    // needs no task records.
    if (step.scope == project && !step.receipt) return {};
    if (!tasks) {
      tasks.emplace();
      for (const json::Value& value :
           VOK_TRY(stored_or(tx.queries().matching(record::kTaskKind, "execution_scope", project))))
        tasks->push_back(VOK_TRY(json::from_value<record::TaskRecord>(value)));
    }
    // The task must belong to this very run and step and be owned by this process; an unfinished
    // task held by another process does not keep the scope open.
    const bool served = std::ranges::any_of(*tasks, [&](const record::TaskRecord& t) {
      return t.run == run.id && t.execution_step == step.id && !record::is_finished(t.state) &&
             t.execution_owner == core_->claimant().token;
    });
    if (served) return {};
  }
  return std::unexpected(refused("this action belongs to a step that is no longer running"));
}

// Decides before a call whether it may go on, must ask a person, or is denied. A call with a
// descriptor is only judged here and gets its reservation later in `prepare`; an internal read is
// judged and counted in one go.
Verdict RunGuard::check(std::string_view action, const json::Value& input,
                        const ActionDescriptor* descriptor) {
  std::lock_guard held(live_->mutex);
  if (live_->failure) return Verdict::deny(*live_->failure);
  auto verdict = core_->store().records().transact(
      core_->project(), [&](RecordTransaction& tx) -> Result<Verdict> {
        const Run run = VOK_TRY(load_in(tx));
        if (descriptor != nullptr) {
          const AllowedAction granted = VOK_TRY(allowed(run, action, input, *descriptor));
          // Any one of these reasons is enough, but they matter only for changes. A change goes
          // through without asking when the run has an activation, the grant is unattended and the
          // descriptor wants no question; a call of another risk is allowed either way.
          const bool asks = !run.activation || !granted.unattended || descriptor->ask_each_time ||
                            descriptor->once_a_turn;
          if (descriptor->risk == RiskTier::Mutate && asks) return Verdict::ask();
          return Verdict::allow();
        }
        VOK_TRY(internal_read_rules(run, action, input));
        const std::uint64_t reads = VOK_TRY(authority::meta_calls(tx, run_));
        const auto effects = VOK_TRY(authority::run_effects(tx, run_));
        // Reads and live effects share one limit. With `max_calls` 20, 12 reads and 7 live
        // effects, 19 is below 20 and the read passes; the counter then becomes 13, the sum 20,
        // and the next read is refused.
        if (saturating_add(reads, live_count(effects)) >= run.revision.draft.authority.max_calls)
          return std::unexpected(refused(kCallLimit));
        const std::uint64_t hour =
            authority::window_start(run_now(*core_), automation::kAllCallsWindowMs);
        if (!VOK_TRY(stored_or(
                tx.quotas().reserve(automation::kAllCallsQuota, hour, automation::kAllCallsLimit))))
          return std::unexpected(refused(kAccountLimit));
        // Written in the transaction that read the counter, and last, so a read refused by one of
        // the limits above is not counted.
        VOK_TRY(authority::put_meta_calls(tx, run_, reads + 1));
        return Verdict::allow();
      });
  if (verdict) return *verdict;
  const OrchError& error = verdict.error();
  // A plain refusal leaves the run usable, so the model can try another read. Other errors, such
  // as a failing store, are kept as the run's failure and stop the calls that follow.
  if (!error.get<OrchError::NotAllowed>() && !live_->failure) live_->failure = error.message();
  return Verdict::deny(error.message());
}

// Reserves a call before it runs: the stored effect makes it count towards the limits, and the
// claim in `live_` marks it as this process's own. `started` demands both. Unlike in `check`, a
// refusal inside the transaction fails the run, except for a plain repeat.
GuardStatus RunGuard::prepare(std::string_view project, const Invocation& invocation) {
  std::lock_guard held(live_->mutex);
  if (live_->failure) return guard_refusal(*live_->failure);
  const std::string id = invocation.id.str();
  // Returns before the transaction, so a second attempt at a call still in hand is refused without
  // being recorded as the run's failure.
  if (live_->claimed.contains(id))
    return guard_refusal("another execution already claimed this action");
  bool repeat = false;
  auto reserved =
      core_->store().records().transact(core_->project(), [&](RecordTransaction& tx) -> Status {
        const Run run = VOK_TRY(load_in(tx));
        VOK_TRY(require_scope(tx, run, project));
        const std::string digest = VOK_TRY(authority::digest(invocation));
        const auto stored = VOK_TRY(stored_or(tx.executions().invocation(project, id)));
        if (stored) {
          const std::string before = VOK_TRY(authority::digest(*stored));
          // A stored invocation is acceptable only while it waits for approval and still describes
          // the same call; otherwise its id has been spent.
          if (stored->status != InvocationStatus::PendingApproval || before != digest) {
            // Marks the harmless case in which the same call, with the same work and descriptor,
            // arrives again after it has moved on. It is refused all the same, but the refusal
            // does not fail the run.
            repeat = before == digest && stored->work == invocation.work &&
                     stored->descriptor == invocation.descriptor;
            return std::unexpected(refused("the invocation identity was already used"));
          }
        }
        // One reading of the clock serves the whole reservation, so both quota windows and the
        // effect's time agree even if an hour turns over meanwhile.
        const std::uint64_t now = run_now(*core_);
        const auto existing = VOK_TRY(authority::read_effect(tx, authority::identity(run_, id)));
        // Taking over returns early on purpose: the effect already counts towards the limits and
        // holds its quota units, so going on would charge the same call twice.
        if (existing) {
          // Reserved by a process that did not go on to run the approved call: taken over.
          if (existing->project != project || !stored || existing->digest != digest ||
              existing->phase != EffectPhase::prepared || live_->claimed.contains(id))
            return std::unexpected(refused(kHasReservation));
          if (!VOK_TRY(quotas_current(tx, *existing, now)))
            return std::unexpected(refused("the pending action's quota reservation expired"));
          return {};
        }
        const ActionDescriptor frozen = VOK_TRY(descriptor(run, invocation.action));
        if (frozen.risk != invocation.risk)
          return std::unexpected(refused("the action risk changed"));
        const AllowedAction granted =
            VOK_TRY(allowed(run, invocation.action, *invocation.input, frozen));
        const auto effects = VOK_TRY(authority::run_effects(tx, run_));
        // Counts the abandoned records too, unlike the `max_calls` test below, because this limit
        // bounds how many records a run may leave in the store.
        if (effects.size() >= automation::kMaxRunEffects)
          return std::unexpected(refused(kCallLimit));
        const automation::Authority& grant = run.revision.draft.authority;
        const std::uint64_t reads = VOK_TRY(authority::meta_calls(tx, run_));
        std::size_t same_action = 0;
        std::size_t changes = 0;
        bool unconfirmed = false;
        for (const Effect& e : effects) {
          if (e.phase == EffectPhase::abandoned) continue;
          if (e.action == invocation.action) ++same_action;
          if (e.risk != RiskTier::Mutate) continue;
          ++changes;
          // An open change that this process has not claimed has an unknown outcome and is treated
          // like an uncertain one. An open change in `claimed` is this process's own work in
          // progress and does not block.
          if (e.phase == EffectPhase::uncertain ||
              (is_open(e.phase) && !live_->claimed.contains(e.invocation)))
            unconfirmed = true;
        }
        // Both tests run before the new effect is added, so reaching the limit already refuses:
        // with `per_run` 3 and two live effects of the action a third is reserved, and a fourth is
        // not.
        if (saturating_add(reads, live_count(effects)) >= grant.max_calls ||
            same_action >= granted.per_run)
          return std::unexpected(refused(kCallLimit));
        // The change limits apply to changes alone, so a run with an unconfirmed change can still
        // reserve calls of another risk.
        if (invocation.risk == RiskTier::Mutate) {
          if (changes >= grant.max_mutations)
            return std::unexpected(refused("this execution's change limit was reached"));
          if (unconfirmed) return std::unexpected(refused(kUnconfirmedChange));
        }
        // The action's own quota first: a run that uses up its own window is stopped by it
        // before it draws on the quota every run of the store shares.
        const automation::QuotaReservation own{
            .key = authority::action_quota_key(invocation.action, granted.quota.window_ms),
            .start = authority::window_start(now, granted.quota.window_ms),
            .window_ms = granted.quota.window_ms};
        // A count of 0 grants nothing, and is refused without touching the counter.
        if (granted.quota.count == 0 ||
            !VOK_TRY(stored_or(tx.quotas().reserve(own.key, own.start, granted.quota.count))))
          return std::unexpected(refused(kAccountLimit));
        const automation::QuotaReservation account{
            .key = std::string(automation::kAllCallsQuota),
            .start = authority::window_start(now, automation::kAllCallsWindowMs),
            .window_ms = automation::kAllCallsWindowMs};
        if (!VOK_TRY(stored_or(
                tx.quotas().reserve(account.key, account.start, automation::kAllCallsLimit))))
          return std::unexpected(refused(kAccountLimit));
        // Both reservations are stored with the effect, so that `quotas_current` can later tell
        // whether they still hold, at the start of the call or on a takeover.
        const Effect made{.run = run_,
                          .invocation = id,
                          .project = std::string(project),
                          .action = invocation.action,
                          .digest = digest,
                          .risk = invocation.risk,
                          .phase = EffectPhase::prepared,
                          .at_ms = now,
                          .quotas = {own, account}};
        const auto value = VOK_TRY(json::to_value(made));
        // The key joins run and invocation, so the same lookup finds the effect again in `update`
        // and `verify_child_call`.
        VOK_TRY(stored_or(
            tx.insert_record(automation::kEffectKind, authority::identity(run_, id), value)));
        return {};
      });
  if (reserved) {
    // Claimed only once the transaction has succeeded; a claim without a stored effect would turn
    // away a later attempt at the same call.
    live_->claimed.insert(id);
    return {};
  }
  std::string text = reserved.error().message();
  if (!repeat && !live_->failure) live_->failure = text;
  return guard_refusal(std::move(text));
}

// Moves an effect to its next phase. With `verify_run` the call is about to start, and the run,
// scope, grant and quotas are checked once more. Without it the call is being settled, and the run
// is not loaded, so an outcome can still be recorded after the run was cancelled or changed hands.
GuardStatus RunGuard::update(std::string_view project, const Invocation& invocation,
                             EffectPhase target, bool verify_run) {
  std::lock_guard held(live_->mutex);
  const std::string id = invocation.id.str();
  auto updated =
      core_->store().records().transact(core_->project(), [&](RecordTransaction& tx) -> Status {
        std::optional<Run> run;
        if (verify_run) {
          run = VOK_TRY(load_in(tx));
          VOK_TRY(require_scope(tx, *run, project));
        }
        auto effect = VOK_TRY(authority::read_effect(tx, authority::identity(run_, id)));
        if (!effect) {
          if (verify_run || target != EffectPhase::abandoned)
            return std::unexpected(refused("the effect reservation is unavailable"));
          return {};  // released before it was ever reserved
        }
        // The digest covers the case where an id matches but the call behind it does not; without
        // it one call could settle another's reservation.
        if (effect->project != project || effect->digest != VOK_TRY(authority::digest(invocation)))
          return std::unexpected(refused("the effect reservation names another call"));
        // Confirmed is final: a settlement that comes again succeeds and changes nothing.
        if (effect->phase == EffectPhase::confirmed) return {};
        if (!verify_run) {
          // Abandoning needs no stored result, since the call never started. Another outcome is
          // accepted only when the store holds the finished invocation with the same digest.
          if (target != EffectPhase::abandoned) {
            const auto stored = VOK_TRY(stored_or(tx.executions().invocation(project, id)));
            if (!stored) return std::unexpected(refused("the completed invocation is unavailable"));
            const bool finished = stored->status == InvocationStatus::Ok ||
                                  stored->status == InvocationStatus::Failed;
            if (!finished || VOK_TRY(authority::digest(*stored)) != effect->digest)
              return std::unexpected(refused("the invocation has no matching completed result"));
          }
        } else {
          // A call starts once, from prepared, and only in the process that claimed it. After a
          // restart the claim is gone, so `prepare` has to take the reservation over first.
          if (effect->phase != EffectPhase::prepared || !live_->claimed.contains(id))
            return std::unexpected(refused("this effect was already started or interrupted"));
          const ActionDescriptor frozen = VOK_TRY(descriptor(*run, invocation.action));
          // The grant is tested again because time may have passed since the reservation, for
          // instance while a person was deciding; only the pass or refusal matters here.
          VOK_TRY(allowed(*run, invocation.action, *invocation.input, frozen));
          const auto stored = VOK_TRY(stored_or(tx.executions().invocation(project, id)));
          if (!stored) return std::unexpected(refused("the running invocation is unavailable"));
          if (stored->status != InvocationStatus::Running ||
              VOK_TRY(authority::digest(*stored)) != effect->digest)
            return std::unexpected(refused("the running invocation changed"));
          // The window may have turned over between reservation and start, in which case the
          // reserved unit no longer counts against the current one.
          if (!VOK_TRY(quotas_current(tx, *effect, run_now(*core_))))
            return std::unexpected(refused("the effect's quota reservation expired"));
        }
        effect->phase = target;
        return authority::put_effect(tx, *effect);
      });
  // Done whether or not the transaction succeeded. If the settlement failed, the effect stays open
  // without a claim, and `prepare` and `ensure_current` then treat an open change as unconfirmed.
  if (target != EffectPhase::running) live_->claimed.erase(id);
  if (!updated) {
    std::string text = updated.error().message();
    if (!live_->failure) live_->failure = text;
    return guard_refusal(std::move(text));
  }
  // Recording the uncertain outcome succeeded, yet the run must not go on past it, so the doubt
  // itself becomes the failure.
  if (target == EffectPhase::uncertain && !live_->failure)
    live_->failure = std::string(kUnconfirmedEffect);
  return {};
}

GuardStatus RunGuard::started(std::string_view project, const Invocation& invocation) {
  return update(project, invocation, EffectPhase::running, true);
}

GuardStatus RunGuard::ended(std::string_view project, const Invocation& invocation) {
  return update(project, invocation, settled_phase(invocation, false), false);
}

GuardStatus RunGuard::aborted(std::string_view project, const Invocation& invocation,
                              bool started) {
  // A call that never started is abandoned and frees its place in `live_count`, though the quota
  // units it reserved are not given back. A started one is judged by what its invocation shows.
  return update(project, invocation,
                started ? settled_phase(invocation, true) : EffectPhase::abandoned, false);
}

// Asks whether the run may go on: it loads the run for its checks, settles effects left open by an
// earlier process where their result is known, and refuses while a change remains in doubt.
Status RunGuard::ensure_current() const {
  std::lock_guard held(live_->mutex);
  if (live_->failure) return std::unexpected(authority::deny(*live_->failure));
  return core_->store().records().transact(core_->project(), [&](RecordTransaction& tx) -> Status {
    VOK_TRY(load_in(tx));
    for (Effect& e : VOK_TRY(authority::run_effects(tx, run_))) {
      const bool unclaimed = is_open(e.phase) && !live_->claimed.contains(e.invocation);
      if (unclaimed) {
        // Left by another process or a crash: settled once its invocation has finished.
        const auto stored = VOK_TRY(stored_or(tx.executions().invocation(e.project, e.invocation)));
        if (stored) {
          // The result may be used only if it belongs to the call that was reserved, so the digest
          // is compared before the status is read.
          if (VOK_TRY(authority::digest(*stored)) != e.digest)
            return std::unexpected(refused("the retained effect changed identity"));
          if (stored->status == InvocationStatus::Ok ||
              stored->status == InvocationStatus::Failed) {
            // A leftover read that finished becomes confirmed here. A leftover change that failed
            // becomes uncertain, and the test at the end of the loop then refuses the run.
            e.phase = settled_phase(*stored, false);
            VOK_TRY(authority::put_effect(tx, e));
          } else if (stored->status == InvocationStatus::PendingApproval &&
                     e.phase == EffectPhase::prepared) {
            continue;  // an approved call reserved and not yet run: the next prepare takes it
          }
        }
      }
      // Worked out anew, because the phase may just have been settled; the earlier value would
      // still call a confirmed change open.
      const bool open_unclaimed = is_open(e.phase) && !live_->claimed.contains(e.invocation);
      // Only changes hold the run back. A read left open by another process stays as it is and
      // does not stop the run.
      if (e.risk == RiskTier::Mutate && (e.phase == EffectPhase::uncertain || open_unclaimed))
        return std::unexpected(refused(kUnconfirmedRetained));
    }
    return {};
  });
}

void RunGuard::fail(std::string message) {
  std::lock_guard held(live_->mutex);
  // The first failure is kept, as it is the likelier cause; later ones are often its consequences.
  if (!live_->failure) live_->failure = std::move(message);
}

std::optional<std::string> RunGuard::fault() const {
  std::lock_guard held(live_->mutex);
  // Returns a copy made under the lock, so the caller's text stays valid whatever another thread
  // records afterwards.
  return live_->failure;
}

// Confirms that a delegation comes from a call this run is making right now, and returns the run
// for the caller to use. It works in the caller's transaction and takes no `live_->mutex`, so it
// relies on stored records alone and not on `claimed`.
Result<Run> RunGuard::verify_child_call(RecordTransaction& tx, std::string_view project,
                                        std::string_view invocation,
                                        const json::Value& input) const {
  Run run = VOK_TRY(load_in(tx));
  VOK_TRY(require_scope(tx, run, project));
  const auto effect = VOK_TRY(authority::read_effect(tx, authority::identity(run_, invocation)));
  if (!effect) return std::unexpected(refused("the delegation has no execution reservation"));
  const auto stored = VOK_TRY(stored_or(tx.executions().invocation(project, invocation)));
  if (!stored) return std::unexpected(refused("the delegation invocation is unavailable"));
  // Three things must agree: the effect is running, the stored invocation is a running
  // "agents.delegate" with the same digest, and its input equals the one given. A delegation only
  // reserved, or already finished, cannot start a child.
  const bool matches =
      effect->run == run_ && effect->project == project && effect->phase == EffectPhase::running &&
      effect->digest == VOK_TRY(authority::digest(*stored)) &&
      stored->action == "agents.delegate" && stored->status == InvocationStatus::Running &&
      json::equal(*stored->input, input);
  if (!matches)
    return std::unexpected(refused("the delegation does not match its running invocation"));
  const ActionDescriptor frozen = VOK_TRY(descriptor(run, "agents.delegate"));
  // Run again for the delegation target, which must still be among the run's approved agents.
  VOK_TRY(allowed(run, "agents.delegate", input, frozen));
  return run;
}

// Checks that a request for approval still describes the stored call that waits for it. The run
// comes from the caller and is not loaded or verified here, so the caller must pass one it has
// just read in the same transaction.
Status RunGuard::verify_pending_approval(
    RecordTransaction& tx, const Run& run,
    const vok_runtime::approval::ApprovalRequest& request) const {
  if (!request.project) return std::unexpected(refused("the approval has no execution context"));
  if (!request.invocation) return std::unexpected(refused("the approval has no stored action"));
  const std::string& project = *request.project;
  VOK_TRY(require_scope(tx, run, project));
  const auto stored = VOK_TRY(stored_or(tx.executions().invocation(project, *request.invocation)));
  if (!stored) return std::unexpected(refused("the approval's action is unavailable"));
  // The person approves what the request shows, so action, input and risk must equal those of the
  // stored invocation that would then run.
  if (stored->status != InvocationStatus::PendingApproval || stored->action != request.action ||
      !json::equal(*stored->input, *request.input) || stored->risk != request.risk)
    return std::unexpected(refused("the approval no longer matches its pending action"));
  // The work item is the task where the request names one; otherwise it is built from the run and
  // its running step, as in "r1/s2" for run "r1" and step "s2".
  std::string work;
  if (request.task) {
    work = *request.task;
  } else {
    // The same conditions as the direct case of `require_scope`. A scope that passed there only
    // through a task finds no step here, so such a request has to name its task.
    const auto step = std::ranges::find_if(run.steps, [&](const automation::StepExecution& s) {
      return s.scope == project && !s.receipt && s.phase == StepPhase::running;
    });
    if (step == run.steps.end())
      return std::unexpected(refused("the approval is outside its running step"));
    work = run.id + "/" + step->id;
  }
  if (stored->work != work)
    return std::unexpected(refused("the approval belongs to another work item"));
  const ActionDescriptor frozen = VOK_TRY(descriptor(run, request.action));
  // An invocation stored without a descriptor cannot show which definition it was made under, so
  // it is refused like one whose fingerprint differs.
  if (!stored->descriptor || *stored->descriptor != frozen.fingerprint())
    return std::unexpected(refused("the approval's action definition changed"));
  // Comes last and tests the stored input, the one that would run, against the grant's bounds.
  VOK_TRY(allowed(run, stored->action, *stored->input, frozen));
  return {};
}

}  // namespace vok_orchestrate::runs
