// The owner of an agent turn's lease: the process that runs the turn (its id and start
// time), whether it holds the turn's lease file, and that file's device and inode. Stored in
// point turn records, legacy turns and turn-registration actions, always with the keys in
// the order below; `start` and `lease_identity` are written as null when absent, and a
// missing key reads as absent.
#pragma once

#include <cstdint>
#include <optional>

#include "vok_core/json/declare.hpp"

namespace vok_design::core_source {

// A lease file's device and inode numbers, stored as a two-element array.
struct LeaseIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const LeaseIdentity&, const LeaseIdentity&) = default;
};
VOK_JSON_CODEC(LeaseIdentity);

struct TurnOwner {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start;
  bool lease = false;
  std::optional<LeaseIdentity> lease_identity;

  // All four fields equal (an absent `start` or `lease_identity` equals only an absent one).
  bool eq(const TurnOwner& other) const { return *this == other; }
  friend bool operator==(const TurnOwner&, const TurnOwner&) = default;
};
VOK_JSON_CODEC(TurnOwner);

}  // namespace vok_design::core_source
