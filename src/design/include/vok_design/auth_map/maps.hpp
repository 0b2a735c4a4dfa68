// Working with an archive map named by its root address: verified lookups through a bounded
// cache of decoded nodes (one verification run), and staged inserts that build new map
// states in memory, node by node, without touching storage. Both walk from the root taking, at
// each branch, the child that the searched key's digest bit names, until a leaf.
//
// Nodes come from a reader the caller hands in: given an address, the stored bytes, nothing
// when no node is stored there, or a message (the record source's checks and reads, with the
// caller's read budget where the run has one). Every node read is held to its address.
//
// Runs may share what they read: `VerifiedNodes` keeps the decoded nodes of earlier runs of
// one store binding, under the stamp of the storage state they were read in; a run that takes
// it walks the same path and makes the same checks, and only the reads of nodes held there
// are left out (charged to the run as those reads would be).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_design/auth_map/auth_map.hpp"

namespace vok_design::auth_map {

using NodeReader = std::function<Result<std::optional<std::string>>(std::string_view address)>;

// Nodes read from one store and held to their address, by address, with their stored size:
// kept across verification runs for as long as the stamp they were read under stays (the
// caller's name for a storage state in which stored nodes cannot change). Bounded: when full
// it starts again empty. Safe to share between threads.
class VerifiedNodes {
 public:
  static constexpr std::uint64_t kMostNodes = 65'536;
  static constexpr std::uint64_t kMostBytes = 67'108'864;

  explicit VerifiedNodes(std::uint64_t max_nodes = kMostNodes, std::uint64_t max_bytes = kMostBytes)
      : max_nodes_(max_nodes), max_bytes_(max_bytes) {}

  // Holds the memo to `stamp`: what was kept under another stamp is forgotten.
  void hold_to(std::string_view stamp);
  // The node kept at `address` and the size of its stored bytes, while the memo is held to
  // `stamp`.
  std::optional<std::pair<Node, std::uint64_t>> find(std::string_view stamp,
                                                     std::string_view address) const;
  // Keeps `node`, read under `stamp` at `address` as `bytes` bytes and held to it; nothing
  // when the memo is held to another stamp by now.
  void keep(std::string_view stamp, std::string_view address, const Node& node,
            std::uint64_t bytes);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::string stamp_;
  std::map<std::string, std::pair<Node, std::uint64_t>, std::less<>> nodes_;
  std::uint64_t bytes_ = 0;
  std::uint64_t max_nodes_;
  std::uint64_t max_bytes_;
};

// A memo a run may share, with the stamp the caller read it under; none: the run reads all.
struct KnownNodes {
  VerifiedNodes* nodes = nullptr;
  std::string stamp;
};

class VerifiedReadMap {
 public:
  static constexpr std::uint64_t kMostNodes = 8192;
  static constexpr std::uint64_t kMostBytes = 8'388'608;
  // Charges a node taken from `VerifiedNodes` to the run, as the read of `bytes` bytes would be.
  using Charge = std::function<Status(std::uint64_t bytes)>;

  explicit VerifiedReadMap(std::uint64_t max_nodes = kMostNodes,
                           std::uint64_t max_bytes = kMostBytes)
      : max_nodes_(max_nodes), max_bytes_(max_bytes) {}

  // Takes nodes kept in `known` under its stamp in place of reading them (each charged through
  // `charge`), and keeps there what this run reads; the memo must outlive the map.
  void share(const KnownNodes& known, Charge charge) {
    known_ = known.nodes;
    stamp_ = known.stamp;
    charge_ = std::move(charge);
  }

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
  VerifiedNodes* known_ = nullptr;
  std::string stamp_;
  Charge charge_;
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
