// One saved, never-changing version of an automation's draft (`Revision`, store kind
// "automation_revision", record id "{automation}/{number}"): the draft as saved, the task
// policies an adopted older schedule carries from save to save (`LegacyPolicies`), the digest
// that fixes its content, and the time of the save. Revisions are numbered from 1 without
// gaps; every run embeds a copy of the revision it runs.
//
// The digest (`computed_digest`): the draft's own digest ("v1:…") without policies; with them
// "v2:" and the BLAKE3 hex of the compact JSON array [draft, policies]. It covers only the
// draft and the policies. Readers of a stored revision check it (`read_revision`), so a
// record altered after it was written never reads.
//
// JSON: `legacy` first and only when present, then automation, number, digest, draft,
// created_ms, always; `legacy` missing or null reads as none; the array form holds the six
// values (null for no policies). LegacyPolicies: all eleven keys always, `budget`, `work` and
// `report_to` null when absent; the array form holds eleven values.
//
// `LegacyAdoption` is the part of a save request that asks to adopt an older task schedule
// (the schedule, the version of it the person reviewed and, when sent, the configuration
// digest they reviewed). It is hashed into the save's digest and never stored. JSON:
// {"schedule","expected","config"}, `config` null when absent; read with `schedule` and
// `expected` required, `config` missing or null as absent, any other key refused; the array
// form holds two or three values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/rules/binding.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/spec/budget.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

inline constexpr std::string_view kRevisionKind = "automation_revision";

// The settings of an adopted task schedule that a draft has no place for, applied to the agent
// step `step` of every run.
struct LegacyPolicies {
  std::string schedule{};
  std::uint64_t source_version = 0;
  std::string source_digest{};
  std::string step{};
  std::vector<std::string> after{};
  std::optional<spec::Budget> budget{};
  std::vector<vok_core::rules::RuleBinding> rules{};
  std::optional<std::string> work{};
  std::optional<std::string> report_to{};
  std::uint32_t max_attempts = 0;
  std::uint64_t retry_delay_ms = 0;

  friend bool operator==(const LegacyPolicies&, const LegacyPolicies&) = default;
};
VOK_JSON_CODEC(LegacyPolicies);

struct LegacyAdoption {
  std::string schedule{};
  std::uint64_t expected = 0;           // the schedule's version the person reviewed
  std::optional<std::string> config{};  // its configuration digest, compared instead of it

  friend bool operator==(const LegacyAdoption&, const LegacyAdoption&) = default;
};
VOK_JSON_CODEC(LegacyAdoption);

struct Revision {
  std::optional<LegacyPolicies> legacy{};
  std::string automation{};
  std::uint64_t number = 0;
  std::string digest{};
  Draft draft{};
  std::uint64_t created_ms = 0;

  friend bool operator==(const Revision&, const Revision&) = default;

  // The digest of the draft and the policies (see above).
  Result<std::string> computed_digest() const;
  // Whether `inputs` may start a run of this revision: none, or the first failed check's
  // message ("too many automation inputs", "input {} has another type", "input {} is
  // required", "input {} is not declared", "file inputs need bounded artifact references",
  // "a text input is too long", "the automation inputs are too large").
  std::optional<std::string> validate_inputs(const Inputs& inputs) const;
};
VOK_JSON_CODEC(Revision);

// "{automation}/{number}".
std::string revision_id(std::string_view automation, std::uint64_t number);

// The stored revision `number` of `automation`: refused with "the automation revision is
// unavailable" when there is none and with "the automation revision does not match its
// identity" when it does not read as a revision or its automation, number or digest is not
// what it must be.
Result<Revision> read_revision(vok_store::records::RecordTransaction& tx,
                               std::string_view automation, std::uint64_t number);
// Inserts a new revision; a revision of that id already stored fails with the store's error.
Status insert_revision(vok_store::records::RecordTransaction& tx, const Revision& revision);

}  // namespace vok_orchestrate::automation
