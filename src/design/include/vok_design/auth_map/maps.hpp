// Working with an archive map named by its root address: verified lookups through a bounded
// cache of decoded nodes (one verification run), and staged inserts that build new map
// states in memory, node by node, without touching storage. Both walk from the root taking, at
// each branch, the child that the searched key's digest bit names, until a leaf.
//
// Nodes come from a reader the caller hands in: given an address, the stored bytes, nothing
// when no node is stored there, or a message (the record source's checks and reads, with the
// caller's read budget where the run has one). Every node read is held to its address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_design/auth_map/auth_map.hpp"

namespace vok_design::auth_map {

using NodeReader = std::function<Result<std::optional<std::string>>(std::string_view address)>;

class VerifiedReadMap {
 public:
  static constexpr std::uint64_t kMostNodes = 8192;
  static constexpr std::uint64_t kMostBytes = 8'388'608;

  explicit VerifiedReadMap(std::uint64_t max_nodes = kMostNodes,
                           std::uint64_t max_bytes = kMostBytes)
      : max_nodes_(max_nodes), max_bytes_(max_bytes) {}

  // The value under `key` in the map of `root`, nothing when the key is absent, or a message.
  Result<std::optional<std::string>> get(const std::optional<std::string>& root, const Key& key,
                                         const NodeReader& read);

  std::size_t cached_nodes() const { return cache_.size(); }
  std::uint64_t cached_bytes() const { return cached_bytes_; }

 private:
  Result<Node> obtain(const std::string& address, const NodeReader& read);

  std::map<std::string, Node, std::less<>> cache_;
  std::uint64_t cached_bytes_ = 0;
  std::uint64_t max_nodes_;
  std::uint64_t max_bytes_;
};

class StagedMap {
 public:
  static constexpr std::uint64_t kMostNodes = 100'000;
  static constexpr std::uint64_t kMostBytes = 33'554'432;

  Result<std::optional<std::string>> get(const std::optional<std::string>& root, const Key& key,
                                         const NodeReader& read) const;
  Result<Node> load(std::string_view address, const NodeReader& read) const;
  // The new root; on failure the staged nodes are as they were.
  Result<std::string> insert(const std::optional<std::string>& root, const Key& key,
                             std::string value, const NodeReader& read);

  // The nodes made and not yet stored, by address, with their canonical bytes.
  const std::map<std::string, std::string, std::less<>>& staged_nodes() const { return staged_; }
  std::uint64_t staged_bytes() const { return staged_bytes_; }

 private:
  std::map<std::string, std::string, std::less<>> staged_;
  std::uint64_t staged_bytes_ = 0;
};

}  // namespace vok_design::auth_map
