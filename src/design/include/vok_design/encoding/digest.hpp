// The patch digest that binds an agent's proposal to its project and its draft: SHA-256 over
// the compact JSON array [project id, draft], streamed into a hashing sink that takes at most
// 16 MiB, so a proposal cannot change between review and keep nor move to another project.
// Beside it, the size counter the control record measures itself with, and the person
// acceptor under whose authority a kept proposal is applied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vok_core/json/sink.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/proposal.hpp"

namespace vok_design::encoding {

inline constexpr std::uint64_t kMostHashed = 16'777'216;

// A SHA-256 sink that refuses, with "Proposal exceeds limits", once more than 16 MiB were
// written (the total counts before the test, so every later write fails too). The history's
// digests use the same sink with their own bound and refusal ("Encoded value too large").
class BoundedHash final : public vok_core::json::Sink {
 public:
  explicit BoundedHash(std::uint64_t limit = kMostHashed,
                       std::string_view refusal = "Proposal exceeds limits");
  ~BoundedHash() override;
  BoundedHash(const BoundedHash&) = delete;
  BoundedHash& operator=(const BoundedHash&) = delete;

  vok_core::json::Status write(std::string_view bytes) override;
  // The digest of everything written, as 64 lowercase hexadecimal digits.
  std::string hex();
  // The number of bytes offered so far.
  std::uint64_t written() const { return total_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t total_ = 0;
  std::uint64_t limit_;
  std::string_view refusal_;
};

// A remaining-bytes budget that refuses a write larger than what is left with "Proposal state
// exceeds limits", leaving the budget as it was.
class SizeCounter final : public vok_core::json::Sink {
 public:
  explicit SizeCounter(std::uint64_t budget) : left_(budget) {}
  vok_core::json::Status write(std::string_view bytes) override;
  std::uint64_t left() const { return left_; }

 private:
  std::uint64_t left_;
};

// The patch digest of a draft in a project, or "Cannot encode proposal: " and the failure.
Result<std::string> digest(std::string_view project_id, const model::ProposalDraft& draft);

// The actor a kept proposal is applied with, or "Invalid proposal origin".
Result<model::Actor> person_acceptor(const model::Proposal& proposal);

}  // namespace vok_design::encoding
