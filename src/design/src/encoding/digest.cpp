// The proposal patch digest over the streaming SHA-256, the size counter and the person
// acceptor.
#include "vok_design/encoding/digest.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vok_core/hash.hpp"
#include "vok_design/model/canonical.hpp"

namespace vok_design::encoding {

namespace json = vok_core::json;

// The writers give a text a few bytes at a time (a key, a quote, a number), so what they write
// is gathered into one SHA-256 block: whole blocks go to the hash straight from the written
// bytes, and only a run's tail waits in the block buffer. The digest is that of the same bytes
// in the same order, and the memory the hash's state and one block.
struct BoundedHash::State {
  static constexpr std::size_t kBlock = 64;
  vok_core::hash::Sha256 hash;
  std::size_t held = 0;
  std::array<char, kBlock> block{};

  void take(std::string_view bytes) {
    if (held > 0) {
      const std::size_t part = std::min(kBlock - held, bytes.size());
      std::memcpy(block.data() + held, bytes.data(), part);
      held += part;
      bytes.remove_prefix(part);
      if (held < kBlock) return;
      hash.update(block.data(), kBlock);
      held = 0;
    }
    const std::size_t whole = bytes.size() - bytes.size() % kBlock;
    if (whole > 0) hash.update(bytes.data(), whole);
    std::memcpy(block.data(), bytes.data() + whole, bytes.size() - whole);
    held = bytes.size() - whole;
  }
  void flush() {
    hash.update(block.data(), held);
    held = 0;
  }
};

BoundedHash::BoundedHash(std::uint64_t limit, std::string_view refusal)
    : state_(std::make_unique<State>()), limit_(limit), refusal_(refusal) {}
BoundedHash::~BoundedHash() = default;

json::Status BoundedHash::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  const bool overflow = total_ + bytes.size() < total_;
  total_ += bytes.size();
  if (overflow || total_ > limit_) return std::unexpected(json::Error::io(std::string(refusal_)));
  state_->take(bytes);
  return {};
}

std::string BoundedHash::hex() {
  state_->flush();
  return state_->hash.finalize_hex();
}

json::Status SizeCounter::write(std::string_view bytes) {
  if (bytes.size() > left_)
    return std::unexpected(json::Error::io("Proposal state exceeds limits"));
  left_ -= bytes.size();
  return {};
}

Result<std::string> digest(std::string_view project_id, const model::ProposalDraft& draft) {
  BoundedHash hash;
  auto written = [&]() -> json::Status {
    VOK_TRY(hash.write("["));
    VOK_TRY(model::write_canonical(hash, std::string(project_id)));
    VOK_TRY(hash.write(","));
    VOK_TRY(model::write_canonical(hash, draft));
    return hash.write("]");
  }();
  if (!written) return fail("Cannot encode proposal: " + written.error().message());
  return hash.hex();
}

Result<model::Actor> person_acceptor(const model::Proposal& proposal) {
  const auto* agent = std::get_if<model::actors::Agent>(&proposal.origin.value);
  if (agent == nullptr) return fail("Invalid proposal origin");
  return model::Actor{model::actors::PersonAcceptedProposal{
      proposal.proposal_id, agent->invocation_id, agent->turn_id, proposal.patch_digest}};
}

}  // namespace vok_design::encoding
