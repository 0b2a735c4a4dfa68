// The lookup walk shared by verified and staged reads, the bounded read cache, and inserts
// that copy the branches above a new one.
#include "vok_design/auth_map/maps.hpp"

#include <vector>

namespace vok_design::auth_map {

namespace {

// One branch passed on the way down. The untaken child's address is kept so that insert can
// rebuild the branch without loading it again.
struct PathStep {
  unsigned bit = 0;
  bool right = false;
  std::string other;  // the address of the child not taken
};

// The leaf reached need not hold the key looked for: a walk tests only the bits named by the
// branches it meets, so callers must compare leaf_digest or the key.
struct Walk {
  std::vector<PathStep> steps;
  std::string leaf_address;
  Node::Leaf leaf;
  Digest leaf_digest{};
};

// From `root` down to the leaf the digest leads to, the path checked on the way.
template <class Obtain>
Result<Walk> walk_down(const std::string& root, const Digest& digest, Obtain&& obtain) {
  Walk w;
  std::string address = root;
  // Unset until the first branch, so that a root branching on bit 0 is accepted.
  std::optional<unsigned> previous;
  for (;;) {
    const Node node = VOK_TRY(obtain(address));
    if (const auto* b = std::get_if<Node::Branch>(&node.value)) {
      // Branch bits must rise strictly on the way down. As decoded branches have bits of at most
      // 255, this also ends the walk after no more than 256 branches.
      if (previous && b->bit <= *previous) return fail("Archive branches are out of order");
      const bool right = digest_bit(digest, b->bit);
      w.steps.push_back({b->bit, right, right ? b->left : b->right});
      previous = b->bit;
      address = right ? b->right : b->left;
      continue;
    }
    w.leaf = std::get<Node::Leaf>(node.value);
    w.leaf_digest = VOK_TRY(w.leaf.key.digest());
    // The leaf must itself agree with every turn taken: after going right at bit 3, its digest
    // must have bit 3 set. Otherwise it sits in the wrong subtree and a lookup could wrongly
    // report a key as absent.
    for (const PathStep& s : w.steps)
      if (digest_bit(w.leaf_digest, s.bit) != s.right) return fail("Archive path is inconsistent");
    w.leaf_address = std::move(address);
    return w;
  }
}

template <class Obtain>
Result<std::optional<std::string>> lookup(const std::optional<std::string>& root, const Key& key,
                                          Obtain&& obtain) {
  const Digest digest = VOK_TRY(key.digest());
  // An empty map holds nothing, but the key has been checked by now, so a malformed key fails here
  // too.
  if (!root) return std::optional<std::string>();
  Walk w = VOK_TRY(walk_down(*root, digest, obtain));
  if (w.leaf.key.eq(key)) return std::optional<std::string>(std::move(w.leaf.value));
  // Two different keys with one digest cannot both have a place in the map, so this is an error
  // rather than an absence.
  if (w.leaf_digest == digest) return fail("Archive identity hash collision");
  return std::optional<std::string>();
}

}  // namespace

void VerifiedNodes::hold_to(std::string_view stamp) {
  const std::lock_guard held(mutex_);
  // The same stamp keeps the stored nodes; a new one empties the store, so nodes kept under one
  // stamp are not served under another.
  if (stamp_ == stamp) return;
  nodes_.clear();
  bytes_ = 0;
  stamp_ = std::string(stamp);
}

std::optional<std::pair<Node, std::uint64_t>> VerifiedNodes::find(std::string_view stamp,
                                                                  std::string_view address) const {
  const std::lock_guard held(mutex_);
  if (stamp != stamp_) return std::nullopt;
  // The entry is returned by value, since a reference could be invalidated by another thread's
  // clear once the mutex is released.
  if (const auto it = nodes_.find(address); it != nodes_.end()) return it->second;
  return std::nullopt;
}

void VerifiedNodes::keep(std::string_view stamp, std::string_view address, const Node& node,
                         std::uint64_t bytes) {
  const std::lock_guard held(mutex_);
  // An address already present must not be counted twice in bytes_. A node larger than the whole
  // limit is skipped without clearing the others.
  if (stamp.empty() || stamp != stamp_ || bytes > max_bytes_ || nodes_.contains(address)) return;
  // A full store is emptied rather than trimmed. With a limit of 100 bytes and 80 held, a node of
  // 30 clears the store and leaves 30 counted.
  if (bytes_ + bytes > max_bytes_ || nodes_.size() >= max_nodes_) {
    nodes_.clear();
    bytes_ = 0;
  }
  nodes_.emplace(std::string(address), std::pair{node, bytes});
  bytes_ += bytes;
}

std::size_t VerifiedNodes::size() const {
  const std::lock_guard held(mutex_);
  return nodes_.size();
}

Result<Node> VerifiedReadMap::obtain(const std::string& address, const NodeReader& read) {
  // A hit in this map's own cache returns before any charge is made.
  if (const auto it = cache_.find(address); it != cache_.end()) return it->second;
  std::optional<std::pair<Node, std::uint64_t>> known;
  if (known_ != nullptr) known = known_->find(stamp_, address);
  // A node found in known_ is charged its stored size here, because read is not called for it. A
  // failed charge ends the lookup.
  if (known && charge_) VOK_TRY(charge_(known->second));
  if (!known) {
    const std::optional<std::string> bytes = VOK_TRY(read(address));
    if (!bytes) return fail("Archive node is missing");
    // The bytes are proved against their address before the node enters either store.
    known.emplace(VOK_TRY(decode_node(address, *bytes)), bytes->size());
    if (known_ != nullptr) known_->keep(stamp_, address, known->first, known->second);
  }
  Node node = std::move(known->first);
  const std::uint64_t n = known->second;
  // Unlike VerifiedNodes::keep, which just skips an oversized node, this fails the read.
  if (max_nodes_ == 0 || n > max_bytes_) return fail("Archive cache limit is too small");
  if (cached_bytes_ > UINT64_MAX - n) return fail("Archive cache size overflow");
  if (cached_bytes_ + n > max_bytes_ || cache_.size() >= max_nodes_) {
    // The whole cache goes at once, so the count restarts with this node alone.
    cache_.clear();
    cached_bytes_ = n;
  } else {
    cached_bytes_ += n;
  }
  cache_.emplace(address, node);
  return node;
}

Result<std::optional<std::string>> VerifiedReadMap::get(const std::optional<std::string>& root,
                                                        const Key& key, const NodeReader& read) {
  return lookup(root, key, [&](const std::string& a) { return obtain(a, read); });
}

Result<Node> StagedMap::load(std::string_view address, const NodeReader& read) const {
  if (!valid_address(address)) return fail("Invalid archive node address");
  // Staged nodes come before the reader, so a root returned by insert can be read before its nodes
  // are written out.
  if (const auto it = staged_.find(address); it != staged_.end())
    return decode_node(address, it->second);
  const std::optional<std::string> bytes = VOK_TRY(read(address));
  if (!bytes) return fail("Archive node is missing");
  return decode_node(address, *bytes);
}

Result<std::optional<std::string>> StagedMap::get(const std::optional<std::string>& root,
                                                  const Key& key, const NodeReader& read) const {
  return lookup(root, key, [&](const std::string& a) { return load(a, read); });
}

Result<std::string> StagedMap::insert(const std::optional<std::string>& root, const Key& key,
                                      std::string value, const NodeReader& read) {
  const Digest digest = VOK_TRY(key.digest());
  std::vector<Encoded> made;
  // The new leaf is made first. Nodes are then added from the bottom up, as a branch's bytes
  // contain its children's addresses; made.back() is thus the top of what is built so far.
  made.push_back(VOK_TRY(encode(Node{Node::Leaf{key, std::move(value)}})));
  if (root) {
    const auto obtain = [&](const std::string& a) { return load(a, read); };
    const Walk w = VOK_TRY(walk_down(*root, digest, obtain));
    // Insert never replaces a value: a key already in the map is an error.
    if (w.leaf_digest == digest)
      return fail(w.leaf.key.eq(key) ? "Archive identity already exists"
                                     : "Archive identity hash collision");
    // c becomes the first bit where the two digests differ. They are known to differ here, so the
    // loop stops at 255 at the latest.
    unsigned c = 0;
    while (digest_bit(digest, c) == digest_bit(w.leaf_digest, c)) ++c;
    // k counts the path branches that stay above the new one. With path bits 2, 5, 9 and c = 7, k
    // is 2. No path bit can equal c, since the found leaf agrees with the new digest at each path
    // bit.
    std::size_t k = 0;
    while (k < w.steps.size() && w.steps[k].bit < c) ++k;
    std::string beside = w.leaf_address;
    // The new branch goes above steps[k], whose own address the walk did not record, so the first
    // k turns are followed again to find it. In the example that is the subtree branching on bit
    // 9. If every path bit is below c, the found leaf itself is the neighbour.
    if (k < w.steps.size()) {
      std::string address = *root;
      for (std::size_t i = 0; i < k; ++i) {
        const Node node = VOK_TRY(load(address, read));
        const auto* b = std::get_if<Node::Branch>(&node.value);
        // The nodes are loaded a second time, so the path is checked against the first walk.
        if (b == nullptr || b->bit != w.steps[i].bit) return fail("Archive path changed");
        address = w.steps[i].right ? b->right : b->left;
      }
      beside = std::move(address);
    }
    const bool right = digest_bit(digest, c);
    const std::string leaf_address = made.back().address;
    made.push_back(VOK_TRY(
        encode(Node{Node::Branch{static_cast<std::uint16_t>(c), right ? beside : leaf_address,
                                 right ? leaf_address : beside}})));
    // Each branch above is copied with the new address in place of the child taken, lowest first.
    // For bits 2, 5 and c = 7, made ends up holding the leaf and then branches 7, 5 and 2, the
    // last being the new root.
    for (std::size_t i = k; i-- > 0;) {
      const PathStep& s = w.steps[i];
      const std::string below = made.back().address;
      made.push_back(VOK_TRY(
          encode(Node{Node::Branch{static_cast<std::uint16_t>(s.bit), s.right ? s.other : below,
                                   s.right ? below : s.other}})));
    }
  }
  std::map<std::string, std::string, std::less<>> gathered;
  for (Encoded& e : made) {
    const auto [it, added] = gathered.emplace(e.address, e.bytes);
    if (!added && it->second != e.bytes) return fail("Archive node hash collision");
  }
  std::uint64_t new_nodes = 0;
  std::uint64_t new_bytes = 0;
  for (const auto& [address, bytes] : gathered) {
    // A node staged earlier under the same address adds nothing to the totals, but its bytes must
    // be equal.
    if (const auto it = staged_.find(address); it != staged_.end()) {
      if (it->second != bytes) return fail("Archive node hash collision");
      continue;
    }
    ++new_nodes;
    if (new_bytes > UINT64_MAX - bytes.size()) return fail("Archive staging size overflow");
    new_bytes += bytes.size();
  }
  // A sum that would wrap becomes the maximum instead, so it cannot pass as a small total.
  const auto saturating = [](std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  };
  if (saturating(staged_.size(), new_nodes) > kMostNodes ||
      saturating(staged_bytes_, new_bytes) > kMostBytes)
    return fail("Archive staging exceeds its limit");
  // staged_ and its byte count change only after every check has passed, so a failed insert leaves
  // them as they were.
  staged_bytes_ += new_bytes;
  std::string new_root = made.back().address;
  // Nodes are added and none removed, so what an earlier root needs from the staged set is still
  // there.
  staged_.merge(gathered);
  return new_root;
}

}  // namespace vok_design::auth_map
