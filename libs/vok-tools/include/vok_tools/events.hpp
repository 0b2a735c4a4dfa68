// Events from outside the system that start automations (a verified webhook delivery, for
// example): the ExternalEvent record, the bounds every producer checks an event against
// before handing it on, the WebhookSource interface of producers, and HookError, the
// refusal of a webhook request.
//
// HookError texts:
//   Unverified  "not verified: {text}"     the request is not verified
//   Unbound     "another account: {text}"  the request is for another account
//   Malformed   "malformed: {text}"        the request is malformed
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/error_kinds.hpp"
#include "vok_core/result.hpp"

namespace vok_tools::events {

// The bounds of one producer; the webhook source uses 65,536 payload bytes, 64 fields and
// 4,096 text bytes.
struct EventLimits {
  std::uint64_t max_payload = 0;  // most payload bytes
  std::uint64_t max_fields = 0;   // most entries in `fields`
  std::uint64_t max_text = 0;  // most bytes of each text, and of a field's key and value together
};

class HookError;

struct ExternalEvent {
  std::string source;   // the producer's name ("webhook"); never holds "/"
  std::string account;  // the account the event belongs to
  std::string key;      // the event's own identity at its producer
  std::string kind;     // what happened
  std::optional<std::string> actor;
  std::optional<std::string> subject;
  std::string label;  // a short title for the person
  std::map<std::string, std::string> fields;
  std::optional<std::string> payload;  // the body bytes
  std::uint64_t at_ms = 0;             // the producer's time, milliseconds since the epoch
  // Set by producers and read by consumers (webhooks set it false); check() ignores it.
  bool flag = false;

  // Accepts the event, or refuses it with the first reason in this order: a blank or
  // too long source, account, key, kind; too many fields; a field whose key and value are
  // together too long; a too long actor, subject, label; a control character (below 32, or
  // 127 to 159) in a text; a "/" in the source; a too large payload. Lengths are bytes.
  // The refusal is HookError Malformed with the reason.
  vok_core::Expected<void, HookError> check(const EventLimits& limits) const;

  friend bool operator==(const ExternalEvent&, const ExternalEvent&) = default;
};

class HookError : public vok_core::ErrorKinds<HookError> {
 public:
  struct Unverified {
    std::string text;
    friend bool operator==(const Unverified&, const Unverified&) = default;
  };
  struct Unbound {
    std::string text;
    friend bool operator==(const Unbound&, const Unbound&) = default;
  };
  struct Malformed {
    std::string text;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  using Kind = std::variant<Unverified, Unbound, Malformed>;

  HookError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: variants read as errors

  // The display text (table above).
  std::string message() const;

  friend bool operator==(const HookError&, const HookError&) = default;

 private:
  friend class vok_core::ErrorKinds<HookError>;
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const HookError& error);

// A producer that turns one incoming webhook request into events. Implementations check
// every event with ExternalEvent::check before answering it. `decode` changes nothing and may
// be called from any thread.
class WebhookSource {
 public:
  virtual ~WebhookSource() = default;
  // `headers`: lower-case header names to values; `body`: the request's bytes.
  virtual vok_core::Expected<std::vector<ExternalEvent>, HookError> decode(
      const std::map<std::string, std::string>& headers, std::string_view body) const = 0;
};

}  // namespace vok_tools::events
