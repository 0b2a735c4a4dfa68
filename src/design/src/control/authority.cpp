// The point authority and turn records: their field tables, checks and transitions.
#include "vok_design/control/authority.hpp"

#include <limits>

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/model/text_rules.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::control::v2 {

namespace json = vok_core::json;

namespace {

// Generations only go up. At this value one more step would wrap to 0 and let old turns match
// again, so enable refuses and disable turns terminal.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMostTurnBytes = 512;

constexpr auto kAuthorityTable = json::record<Authority>(
    "struct Authority", model::detail::kClosedObject,
    json::field("version", &Authority::version).with_codec<model::detail::U8>(),
    json::field("project_id", &Authority::project_id), json::field("enabled", &Authority::enabled),
    json::field("terminal", &Authority::terminal),
    json::field("generation", &Authority::generation));

constexpr auto kTurnStatuses = json::vocabulary<TurnStatus>(
    {{"live", TurnStatus::live},
     {"finished", TurnStatus::finished},
     {"stopped", TurnStatus::stopped},
     {"interrupted", TurnStatus::interrupted},
     {"stopped_before_registration", TurnStatus::stopped_before_registration}});

constexpr auto kTurnTable = json::record<Turn>(
    "struct Turn", model::detail::kClosedObject, json::field("project_id", &Turn::project_id),
    json::field("turn_id", &Turn::turn_id), json::field("nonce", &Turn::nonce),
    json::field("generation", &Turn::generation), json::field("status", &Turn::status),
    json::field("owner", &Turn::owner));

bool turn_text(std::string_view turn_id) {
  return model::label(turn_id, kMostTurnBytes);
}

// A registered owner: a process, holding its lease, whose file is named.
bool leased(const std::optional<core_source::TurnOwner>& owner) {
  // A missing owner counts as not leased, so callers can pass the optional as it is.
  return owner && owner->pid != 0 && owner->lease && owner->lease_identity;
}

// The stored record in `bytes`: its size first, then the strict parse, then the reader,
// whose failure is `invalid` followed by its description.
template <class T>
Result<T> read_record(std::string_view bytes, std::string_view too_large,
                      std::string_view invalid) {
  if (bytes.size() > kMostRecordBytes) return fail(too_large);
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto record = model::read_parsed<T>(doc);
  if (!record) return fail(std::string(invalid) + record.error().message());
  return std::move(*record);
}

}  // namespace

VOK_JSON_CODEC_FROM(Authority, kAuthorityTable)
VOK_JSON_CODEC_FROM(TurnStatus, kTurnStatuses)
VOK_JSON_CODEC_FROM(Turn, kTurnTable)

bool id(std::string_view text) {
  return model::id(text);
}

// ---- the authority ----

Status Authority::validate(std::string_view expected_project) const {
  // enable and disable pass the record's own project_id, which makes the comparison trivially true
  // and leaves the checks on the id's form, the version and the flags.
  if (!id(expected_project) || version != 2 || project_id != expected_project ||
      (enabled && terminal))
    return fail("Invalid design authority");
  return {};
}

Result<Authority> Authority::from_bytes(std::string_view bytes, std::string_view project_id) {
  Authority a = VOK_TRY(read_record<Authority>(bytes, "Design authority exceeds limits",
                                               "Invalid design authority: "));
  VOK_TRY(a.validate(project_id));
  return a;
}

Status Authority::validate_initial(std::string_view bytes, std::string_view project_id) {
  const Authority a = VOK_TRY(from_bytes(bytes, project_id));
  // A first record must start at generation 0, switched off and not terminal, on top of what
  // from_bytes has already checked.
  if (a.generation != 0 || a.enabled || a.terminal) return fail("Invalid initial design authority");
  return {};
}

// Gives back a changed copy and leaves this record alone. Enabling from generation 4 yields 5, so
// turns registered under an earlier generation no longer match. An authority that is already
// enabled comes back as it is, with no new generation.
Result<Authority> Authority::enable() const {
  VOK_TRY(validate(project_id));
  if (terminal) return fail("Design Studio control is exhausted");
  if (enabled) return *this;
  if (generation == kLastGeneration) return fail("Design Studio control is exhausted");
  Authority next = *this;
  next.enabled = true;
  next.generation = generation + 1;
  return next;
}

// Unlike enable, this moves the generation on even when nothing was enabled: 5 becomes 6, and a
// second call gives 7.
Result<Authority> Authority::disable() const {
  VOK_TRY(validate(project_id));
  Authority next = *this;
  next.enabled = false;
  if (generation == kLastGeneration)
    next.terminal = true;
  else
    next.generation = generation + 1;
  return next;
}

// ---- turns ----

Status Turn::validate(const Authority& authority) const {
  VOK_TRY(authority.validate(project_id));
  // A turn stopped before it was registered has no nonce and no owner. Any other status needs
  // both, so finished, stopped and interrupted turns must keep theirs.
  const bool shape = status == TurnStatus::stopped_before_registration ? nonce.empty() && !owner
                                                                       : id(nonce) && leased(owner);
  // A turn may be from an older generation than the authority but not from a later one. Whether it
  // is current is tested by the methods that depend on it.
  if (!shape || !turn_text(turn_id) || generation > authority.generation)
    return fail("Invalid turn authority");
  return {};
}

Result<Turn> Turn::from_bytes(std::string_view bytes, const Authority& authority,
                              std::string_view turn_id) {
  Turn t = VOK_TRY(
      read_record<Turn>(bytes, "Turn authority exceeds limits", "Invalid turn authority: "));
  VOK_TRY(t.validate(authority));
  // The bytes can hold a perfectly valid record of some other turn, which validate alone would
  // accept.
  if (t.turn_id != turn_id) return fail("Turn identity changed");
  return t;
}

// The new turn is live and takes the authority's present generation, which ties it to this period
// of control: the next disable leaves it behind.
Result<Turn> Turn::register_turn(const Authority& authority, std::string_view turn_id,
                                 std::string_view nonce, const core_source::TurnOwner& owner) {
  VOK_TRY(authority.validate(authority.project_id));
  if (!turn_text(turn_id) || !authority.active() || !id(nonce) || !leased(owner))
    return fail("Turn cannot be registered");
  return Turn{authority.project_id, std::string(turn_id), std::string(nonce),
              authority.generation, TurnStatus::live,     owner};
}

// Makes a record for a turn that has none to stop. The authority need not be active. Since the
// status is not live, begin_invocation refuses the turn from then on.
Result<Turn> Turn::stop_missing(const Authority& authority, std::string_view turn_id) {
  VOK_TRY(authority.validate(authority.project_id));
  if (!turn_text(turn_id)) return fail("Invalid turn identity");
  return Turn{authority.project_id,
              std::string(turn_id),
              {},
              authority.generation,
              TurnStatus::stopped_before_registration,
              std::nullopt};
}

Result<InvocationPermit> Turn::begin_invocation(const Authority& authority,
                                                std::string_view expected_turn,
                                                std::string_view invocation_id) const {
  VOK_TRY(validate(authority));
  // The generations must be equal here, not just in order. A turn registered under 5 is refused
  // once a disable and an enable have brought the authority to 7, even if its record still says
  // live.
  if (turn_id != expected_turn || !id(invocation_id) || !authority.active() ||
      generation != authority.generation || status != TurnStatus::live)
    return fail("Turn cannot start a design invocation");
  return InvocationPermit{project_id, turn_id, nonce, std::string(invocation_id), generation, {}};
}

Result<Turn> Turn::stop(const Authority& authority, std::string_view expected_turn) const {
  VOK_TRY(validate(authority));
  if (turn_id != expected_turn) return fail("Turn identity changed");
  Turn next = *this;
  // Outside the current, enabled generation the turn comes back unchanged, and that is a success,
  // not an error. Inside it, finished and interrupted turns become stopped as well, not only live
  // ones.
  if (authority.enabled && generation == authority.generation &&
      status != TurnStatus::stopped_before_registration)
    next.status = TurnStatus::stopped;
  return next;
}

Result<Turn> Turn::finish(const Authority& authority, std::string_view expected_turn) const {
  VOK_TRY(validate(authority));
  if (turn_id != expected_turn) return fail("Turn identity changed");
  Turn next = *this;
  // A turn that has already ended keeps its status, so finishing twice does no harm. The
  // generation is not compared, so a live turn from an older one can still finish.
  if (status == TurnStatus::live) next.status = TurnStatus::finished;
  return next;
}

Result<Turn> Turn::interrupt(const Authority& authority, std::string_view expected_turn) const {
  VOK_TRY(validate(authority));
  // Stricter than stop and finish: a turn that is no longer live is an error here, not an
  // unchanged result.
  if (turn_id != expected_turn || status != TurnStatus::live)
    return fail("Turn is not an interrupted live turn");
  Turn next = *this;
  next.status = TurnStatus::interrupted;
  return next;
}

}  // namespace vok_design::control::v2
