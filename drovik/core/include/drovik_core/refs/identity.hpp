// Ref identity: whether a live element found later is the element a ref was made for. Every
// comparison answers match, mismatch or undecided; undecided means the live evidence does not
// allow a decision and is never a mismatch. Also the validation every stored entry passes and
// the standard errors of resolution and of incomplete live evidence.
//
// Text states for identity: usable (a value not blank after trimming), absent (the field is
// absent, or a blank value), not read. A blank retained token or identifier is absent
// everywhere: it neither identifies an element nor makes a comparison wait for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/refs/ref_entry.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/tree/evidence.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core {

enum class IdentityVerdict : std::uint8_t { match, mismatch, undecided };

// The live texts of an element as read for identity.
struct LiveTexts {
  LocatorField<std::string> name;
  LocatorField<std::string> value;
  LocatorField<std::string> description;
};

// The entry's stable name, value or description (value-carrying roles keep no value, and
// drop a name that only repeats the value).
std::optional<std::string> stable_name(const RefEntry& entry);
std::optional<std::string> stable_value(const RefEntry& entry);
std::optional<std::string> stable_description(const RefEntry& entry);

bool has_stable_text_identity(const RefEntry& entry);
// A non-blank retained token, a non-blank identifier, or stable text.
bool has_meaningful_identity(const RefEntry& entry);

IdentityVerdict stable_text_match(const RefEntry& entry, const LiveTexts& live);
IdentityVerdict identity_match(const RefEntry& entry, const LiveTexts& live,
                               const IdentifierEvidence& identifiers);

// The checks of a stored entry, in order (the first failure wins).
Result<void> validate_ref_entry(const RefEntry& entry);

// TIMEOUT "Strict resolution could not determine candidate identity from the live
// accessibility evidence", retryable.
AdapterError identity_unknown_error(const RefEntry& entry);
// The error with "deadline_elapsed": true in its details.
AdapterError mark_deadline_elapsed(AdapterError error);
// The action names of a live read: the value, [] for absent, an error when not read.
Result<std::vector<std::string>> known_actions(const LocatorField<std::vector<std::string>>& f);
// APP_UNRESPONSIVE "Live element evidence was incomplete", retryable.
AdapterError incomplete_live_evidence();

}  // namespace drovik_core
