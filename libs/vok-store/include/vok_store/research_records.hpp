// Research state and evidence cards: `ResearchRecords` (store.research()).
//
// A research state is kept per project and conversation and replaced whole; an evidence card
// per invocation, found again by its call digest. Both are scrubbed of credentials on the
// way in. Cards are listed by their instant, cards of one instant in the order they were
// stored; find_card_by_digest gives the newest.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vok_core/research.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

class Store;

// The research records of a store, a facet of its Store: valid while the store lives and
// stays where it is. Every operation is a blocking call under the store's connection lock.
class ResearchRecords {
 public:
  explicit ResearchRecords(const Store& store) : store_(&store) {}

  StoreResult<std::optional<vok_core::research::ResearchState>> get_state(
      std::string_view project_id, std::string_view session_id) const;
  StoreResult<void> put_state(std::string_view project_id, std::string_view session_id,
                              const vok_core::research::ResearchState& state) const;

  StoreResult<std::optional<vok_core::research::EvidenceCard>> get_card(
      std::string_view project_id, std::string_view invocation_id) const;
  StoreResult<void> put_card(std::string_view project_id,
                             const vok_core::research::EvidenceCard& card) const;
  // Every card in one transaction: all are stored or none.
  StoreResult<void> put_cards(std::string_view project_id,
                              std::span<const vok_core::research::EvidenceCard> cards) const;
  StoreResult<std::optional<vok_core::research::EvidenceCard>> find_card_by_digest(
      std::string_view project_id, std::string_view call_digest) const;
  StoreResult<std::vector<vok_core::research::EvidenceCard>> list_cards(
      std::string_view project_id) const;

 private:
  const Store* store_;
};

}  // namespace vok_store
