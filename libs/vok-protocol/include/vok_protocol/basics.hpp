// The messages every remote client meets first: the protocol version, the bootstrap answer,
// the hello answer with its limits, the error envelope and the event envelope.
//
// Conventions of every vok_protocol message (the pairing, snapshot, chat, terminal and push
// families follow them too):
//   - one JSON object, camelCase keys written compactly in the order of the struct's members;
//   - a member marked "left out when absent" is missing from the object when empty; one
//     marked "null when absent" is always written, as null when empty; lists are always
//     written, [] when empty;
//   - request bodies are read with keys in any order, unknown keys skipped, any key given
//     twice refused, and a JSON array of the members in order accepted for the object; a
//     body that fails to read is refused as a whole (the route chooses its answer);
//   - writing cannot fail for these types (no value outside the codec's range), but callers
//     still pass a failure on as an internal error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_protocol/decimal_string.hpp"

namespace vok_protocol {

inline constexpr std::uint16_t kProtocolMajor = 1;
inline constexpr std::uint16_t kProtocolMinor = 11;
inline constexpr std::uint16_t kMinimumClientMinor = 0;

// The capabilities every runtime offers, in the order a hello lists them.
inline constexpr std::array<std::string_view, 10> kBaseCapabilities = {"home",
                                                                       "chats",
                                                                       "approvals",
                                                                       "results",
                                                                       "results.download",
                                                                       "chat.send",
                                                                       "chat.create",
                                                                       "chat.create.idempotent",
                                                                       "project.terminal",
                                                                       "project.create"};
// The optional capabilities, in the order they follow the base ones when they apply.
inline constexpr std::array<std::string_view, 8> kOptionalCapabilities = {
    "models.select", "account.pair",   "agents.conversations", "agents.threads",
    "agents.create", "agents.profile", "push.native",          "connections.authorize"};

// One major protocol version the runtime speaks.
struct ProtocolVersion {
  std::uint16_t major = 0;
  std::uint16_t latest_minor = 0;  // "latestMinor"
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// The answer to the bootstrap request: which protocol versions the runtime speaks and where a
// newer runtime is found.
struct Bootstrap {
  std::vector<ProtocolVersion> protocols;
  std::string runtime_version;            // "runtimeVersion"
  std::optional<std::string> update_url;  // "updateUrl", left out when absent

  // protocols = [{1, 11}], the given runtime version, and the product's download page (a
  // setting of the build).
  static Bootstrap current(std::string runtime_version);
  friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

// The size limits announced in a hello; the values are fixed.
struct Limits {
  std::uint64_t page_size = 50;                  // "pageSize"
  std::uint64_t event_bytes = 65536;             // "eventBytes"
  std::uint64_t upload_part_bytes = 5242880;     // "uploadPartBytes"
  std::uint64_t upload_bytes = 52428800;         // "uploadBytes"
  std::uint64_t terminal_write_bytes = 16384;    // "terminalWriteBytes"
  std::uint64_t terminal_replay_bytes = 262144;  // "terminalReplayBytes"
  friend bool operator==(const Limits&, const Limits&) = default;
};

// The first answer a paired client gets.
struct Hello {
  std::uint16_t protocol_major = kProtocolMajor;             // "protocolMajor"
  std::uint16_t protocol_minor = kProtocolMinor;             // "protocolMinor"
  std::uint16_t minimum_client_minor = kMinimumClientMinor;  // "minimumClientMinor"
  std::vector<std::string> capabilities;
  Limits limits;
  std::string mutation_epoch;           // "mutationEpoch"
  DecimalString next_mutation_counter;  // "nextMutationCounter"
  std::optional<std::string> route_id;  // "routeId", left out when absent
  friend bool operator==(const Hello&, const Hello&) = default;
};

// The body of every error answer of the client routes.
struct ErrorEnvelope {
  std::string code;                                  // snake_case, for example "signed_out"
  std::string display;                               // a sentence for the person
  std::optional<std::uint64_t> retry_after_seconds;  // "retryAfterSeconds", left out when absent
  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

// Terminal output or state carried by an event.
struct TerminalEvent {
  std::string handle;
  std::string generation;
  std::optional<DecimalString> cursor;  // null when absent
  std::optional<std::string> data;      // null when absent
  bool gap = false;
  bool ended = false;
  friend bool operator==(const TerminalEvent&, const TerminalEvent&) = default;
};

// One event of the client event stream.
struct EventEnvelope {
  std::string id;
  DecimalString sequence;
  std::string type;
  std::vector<std::string> affects;
  std::optional<TerminalEvent> terminal;  // left out when absent
  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

VOK_JSON_CODEC(ProtocolVersion);
VOK_JSON_CODEC(Bootstrap);
VOK_JSON_CODEC(Limits);
VOK_JSON_CODEC(Hello);
VOK_JSON_CODEC(ErrorEnvelope);
VOK_JSON_CODEC(TerminalEvent);
VOK_JSON_CODEC(EventEnvelope);

}  // namespace vok_protocol
