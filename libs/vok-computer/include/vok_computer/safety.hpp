// Message-draft safety: the records of a message an agent left in another app (the hazard,
// its file, what the window is told, the person's review), what a message app's window
// proves (`MessageContext`, read by a `MessageEvidence`), the staged draft, and the
// per-installation key the recipient's name is sealed with (`SafetyKey`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_computer/screen.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace vok_computer {

enum class HazardKind : std::uint8_t { draft_present, submitted_unconfirmed };
std::string_view hazard_kind_name(HazardKind kind);
VOK_JSON_CODEC(HazardKind);

// JSON {"kind", "app", "window_identifier", "conversation_identifier", "composer_identifier",
// "recipient_mac", "created_at", "effect_id"}: every key but "effect_id" required, a key met
// twice refused, unknown keys skipped.
struct Hazard {
  HazardKind kind = HazardKind::draft_present;
  std::string app;
  std::string window_identifier;
  std::string conversation_identifier;
  std::string composer_identifier;
  std::string recipient_mac;
  std::uint64_t created_at = 0;
  std::optional<std::string> effect_id;
  friend bool operator==(const Hazard&, const Hazard&) = default;
};
VOK_JSON_CODEC(Hazard);

// The whole hazard file: {"version": 1, "hazard": Hazard or null}.
struct HazardFile {
  std::uint32_t version = 1;
  std::optional<Hazard> hazard;
};
VOK_JSON_CODEC(HazardFile);

// What the window is told: JSON {"kind", "app"}.
struct HazardStatus {
  HazardKind kind = HazardKind::draft_present;
  std::string app;
  friend bool operator==(const HazardStatus&, const HazardStatus&) = default;
};
vok_core::json::Value to_json(const HazardStatus& status);
HazardStatus status_of(const Hazard& hazard);

// What the person reviews: JSON {"app", "kind", "token"}.
struct MessageRecoveryReview {
  std::string app;
  HazardKind kind = HazardKind::draft_present;
  std::string token;
};
vok_core::json::Value to_json(const MessageRecoveryReview& review);

// A review in flight: its token, the hazard it was made for, the epoch then.
struct MessageReview {
  std::string token;
  Hazard hazard;
  std::uint64_t epoch = 0;
};

// What a message app's window proves about its conversation and composer.
struct MessageContext {
  std::string window;
  std::string conversation_identifier;
  std::string recipient;
  std::string composer_identifier;
  std::string composer_name;
  std::string composer_text;
  std::vector<std::string> fingerprints;
  bool composer_focused = false;
  std::optional<Frame> conversation_frame;
  std::optional<Frame> composer_frame;
};

// The one staged draft.
struct ActiveDraft {
  MessageContext context;
  std::string owner;
  std::string app;
  std::string recipient;
  std::string text;
  std::vector<std::string> baseline;
  std::uint64_t number = 0;
  std::uint64_t epoch = 0;
};

// Reads one looked-at window of a message app: its context, or none when no conversation and
// composer can be identified there (or they are not the expected pair).
class MessageEvidence {
 public:
  struct Expected {
    std::string conversation_identifier;
    std::string composer_identifier;
  };
  virtual ~MessageEvidence() = default;
  virtual Text<std::optional<MessageContext>> context(const Look& look,
                                                      std::optional<std::string> recipient,
                                                      std::optional<std::string> text,
                                                      std::optional<Expected> expected) = 0;
};

// The 32-byte message-safety key: the same on every call and across restarts.
class SafetyKey {
 public:
  virtual ~SafetyKey() = default;
  virtual Text<std::array<std::uint8_t, 32>> load_or_create() = 0;
};

// An element's identity: its accessibility identifier, else its trimmed role and trimmed name
// joined by ":".
std::string identity_of(const Element& element);
bool matches_identifier(const Element& element, std::string_view identifier);

// True when some text occurs more often in `after` than in `before` (duplicates counted).
bool has_new_fingerprint(const std::vector<std::string>& before,
                         const std::vector<std::string>& after);

// HMAC-SHA-256 of `data` under `key`.
std::array<std::uint8_t, 32> hmac_sha256(const std::array<std::uint8_t, 32>& key,
                                         std::string_view data);

// Seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_seconds();

}  // namespace vok_computer
