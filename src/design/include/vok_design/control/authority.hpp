// The two small records that control Design Studio in a project of the point form. The
// authority (one per project) says whether agents may use the tool at all and carries the
// control generation; a turn record (one per agent turn) binds a turn to the generation in
// force at its registration, to a nonce and to its lease's owner. Every permission an agent
// gets is tied to its turn's generation: disabling the tool advances the generation, and
// everything of an older one loses its power without a record being rewritten.
//
// Everything here is pure: each operation takes records and answers a new value or a
// message; the transaction engine reads and writes the records under the project's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_design/core_source/turn_owner.hpp"
#include "vok_design/error.hpp"

namespace vok_design::project {
struct TurnSession;
}  // namespace vok_design::project

namespace vok_design::control::v2 {

inline constexpr std::size_t kMostRecordBytes = 4096;

// 1 to 128 ASCII letters, digits, '-' or '_'.
bool id(std::string_view text);

struct Authority {
  std::uint8_t version = 2;
  std::string project_id;
  bool enabled = false;
  bool terminal = false;
  std::uint64_t generation = 0;
  friend bool operator==(const Authority&, const Authority&) = default;

  // The authority a point project starts with: disabled, generation 0.
  static Authority initial(std::string project_id) { return {2, std::move(project_id)}; }
  static Result<Authority> from_bytes(std::string_view bytes, std::string_view project_id);
  static Status validate_initial(std::string_view bytes, std::string_view project_id);
  Status validate(std::string_view project_id) const;
  Result<Authority> enable() const;
  Result<Authority> disable() const;
  // Enabled and not terminal.
  bool active() const { return enabled && !terminal; }
};
VOK_JSON_CODEC(Authority);

enum class TurnStatus : std::uint8_t {
  live,
  finished,
  stopped,
  interrupted,
  stopped_before_registration
};
VOK_JSON_CODEC(TurnStatus);

// The proof, in memory only, that one design invocation was admitted for a turn.
struct InvocationPermit {
  std::string project_id;
  std::string turn_id;
  std::string nonce;
  std::string invocation_id;
  std::uint64_t generation = 0;
  std::shared_ptr<project::TurnSession> session;

  // Holds `session`, releasing the one held before.
  void attach_session(std::shared_ptr<project::TurnSession> s) { session = std::move(s); }
};

struct Turn {
  std::string project_id;
  std::string turn_id;
  std::string nonce;
  std::uint64_t generation = 0;
  TurnStatus status = TurnStatus::live;
  std::optional<core_source::TurnOwner> owner;  // written as null when absent
  friend bool operator==(const Turn&, const Turn&) = default;

  static Result<Turn> from_bytes(std::string_view bytes, const Authority& authority,
                                 std::string_view turn_id);
  Status validate(const Authority& authority) const;
  static Result<Turn> register_turn(const Authority& authority, std::string_view turn_id,
                                    std::string_view nonce, const core_source::TurnOwner& owner);
  static Result<Turn> stop_missing(const Authority& authority, std::string_view turn_id);
  Result<InvocationPermit> begin_invocation(const Authority& authority, std::string_view turn_id,
                                            std::string_view invocation_id) const;
  Result<Turn> stop(const Authority& authority, std::string_view turn_id) const;
  Result<Turn> finish(const Authority& authority, std::string_view turn_id) const;
  Result<Turn> interrupt(const Authority& authority, std::string_view turn_id) const;
};
VOK_JSON_CODEC(Turn);

}  // namespace vok_design::control::v2
