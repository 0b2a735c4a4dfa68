// Archive maps: staged inserts (roots independent of order, repeated keys refused with the
// staged nodes unchanged, staged lookups, the staging limits at their bounds), verified reads from
// a store of the staged nodes (present and absent keys, missing nodes, branches out of order,
// leaves filed under the wrong branch), the read cache (its limits, emptied whole when full, served
// lookups that read nothing), and the nodes runs share (taken without a read only under the stamp
// they were read under, charged as their reads, kept path checks, a charge's refusal passed on),
// and the proofs runs keep beside them (only under their stamp, bounded, forgotten when it moves).
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_design/auth_map/maps.hpp"

namespace design_auth_map_maps_test {

// Named one by one: the other tests' using-directives bring the design model's `Node`.
using vok_design::auth_map::Digest;
using vok_design::auth_map::digest_bit;
using vok_design::auth_map::encode;
using vok_design::auth_map::Encoded;
using vok_design::auth_map::Key;
using vok_design::auth_map::KnownNodes;
using vok_design::auth_map::Namespace;
using vok_design::auth_map::Node;
using vok_design::auth_map::NodeReader;
using vok_design::auth_map::StagedMap;
using vok_design::auth_map::VerifiedNodes;
using vok_design::auth_map::VerifiedReadMap;

Key key(int i) {
  return Key{"proj", "doc", Namespace::receipt, "r" + std::to_string(i)};
}

struct Store {
  std::map<std::string, std::string, std::less<>> nodes;
  int reads = 0;
  NodeReader reader() {
    return [this](std::string_view a) -> vok_design::Result<std::optional<std::string>> {
      ++reads;
      const auto it = nodes.find(a);
      if (it == nodes.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }
};

std::string build(StagedMap& m, const std::vector<int>& order, Store& store) {
  std::optional<std::string> root;
  for (const int i : order) root = *m.insert(root, key(i), "v" + std::to_string(i), store.reader());
  return *root;
}

TEST(DesignAuthMapMaps, StagedInserts) {
  Store none;
  std::vector<int> order(200);
  for (int i = 0; i < 200; ++i) order[i] = i;
  StagedMap first;
  const std::string root = build(first, order, none);
  std::mt19937 rng(73109);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    StagedMap again;
    EXPECT_EQ(build(again, order, none), root);
  }
  EXPECT_EQ(none.reads, 0);  // everything came from the staged nodes
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(*first.get(root, key(i), none.reader()), "v" + std::to_string(i));
  EXPECT_EQ(*first.get(root, key(999), none.reader()), std::nullopt);
  EXPECT_EQ(*first.get(std::nullopt, key(1), none.reader()), std::nullopt);
  EXPECT_EQ(
      first.get(std::nullopt, Key{"", "d", Namespace::node, "x"}, none.reader()).error().message(),
      "Invalid archive identity");
  EXPECT_EQ(first.get(std::string(63, 'a'), key(1), none.reader()).error().message(),
            "Invalid archive node address");

  StagedMap one;
  const std::string leaf = *one.insert(std::nullopt, key(1), "v", none.reader());
  EXPECT_EQ(one.staged_nodes().size(), 1u);
  EXPECT_EQ(leaf, encode(Node{Node::Leaf{key(1), "v"}})->address);
  EXPECT_EQ(*one.get(leaf, key(1), none.reader()), "v");
  EXPECT_EQ(*one.get(leaf, key(2), none.reader()), std::nullopt);

  const auto before = first.staged_nodes();
  const std::uint64_t bytes = first.staged_bytes();
  EXPECT_EQ(first.insert(root, key(7), "other", none.reader()).error().message(),
            "Archive identity already exists");
  EXPECT_EQ(first.staged_nodes(), before);
  EXPECT_EQ(first.staged_bytes(), bytes);
  std::uint64_t sum = 0;
  for (const auto& [a, b] : first.staged_nodes()) sum += b.size();
  EXPECT_EQ(sum, bytes);
  EXPECT_EQ(first.insert(std::string(64, 'f'), key(1), "v", none.reader()).error().message(),
            "Archive node is missing");
}

// The staging limits hold at their bounds: a map of lone leaves (each insert from no root
// stages exactly its leaf) takes 100,000 nodes, or 33,554,432 bytes, and refuses the next node
// whole, leaving the staged map as it was.
TEST(DesignAuthMapMaps, StagingLimitsHoldAtTheirBounds) {
  Store none;
  StagedMap by_count;
  for (int i = 0; i < 100'000; ++i)
    ASSERT_TRUE(by_count.insert(std::nullopt, key(i), "v", none.reader())) << i;
  ASSERT_EQ(by_count.staged_nodes().size(), StagedMap::kMostNodes);
  const std::uint64_t count_bytes = by_count.staged_bytes();
  EXPECT_EQ(by_count.insert(std::nullopt, key(100'000), "v", none.reader()).error().message(),
            "Archive staging exceeds its limit");
  EXPECT_EQ(by_count.staged_nodes().size(), StagedMap::kMostNodes);
  EXPECT_EQ(by_count.staged_bytes(), count_bytes);
  // A node already staged with the same bytes adds nothing, so it still fits.
  EXPECT_TRUE(by_count.insert(std::nullopt, key(5), "v", none.reader()));

  StagedMap by_bytes;
  const auto leaf_bytes = [](int i, std::size_t value) {
    return encode(Node{Node::Leaf{key(i), std::string(value, 'a')}})->bytes.size();
  };
  const std::size_t value = vok_design::auth_map::kMostValueBytes;
  int i = 0;
  std::uint64_t rest = StagedMap::kMostBytes;
  // Leaves of half the largest value while the rest is more than one leaf can hold, then one
  // leaf that fills the bound exactly.
  while (rest - leaf_bytes(i, 0) > value) {
    rest -= leaf_bytes(i, value / 2);
    ASSERT_TRUE(
        by_bytes.insert(std::nullopt, key(i++), std::string(value / 2, 'a'), none.reader()));
  }
  const std::size_t bare = leaf_bytes(i, 0);
  ASSERT_GE(rest, bare);
  ASSERT_TRUE(
      by_bytes.insert(std::nullopt, key(i++), std::string(rest - bare, 'a'), none.reader()));
  ASSERT_EQ(by_bytes.staged_bytes(), StagedMap::kMostBytes);
  const auto kept = by_bytes.staged_nodes().size();
  EXPECT_EQ(by_bytes.insert(std::nullopt, key(i), "", none.reader()).error().message(),
            "Archive staging exceeds its limit");
  EXPECT_EQ(by_bytes.staged_bytes(), StagedMap::kMostBytes);
  EXPECT_EQ(by_bytes.staged_nodes().size(), kept);
}

TEST(DesignAuthMapMaps, VerifiedReads) {
  Store store;
  StagedMap m;
  std::vector<int> order(100);
  for (int i = 0; i < 100; ++i) order[i] = i;
  const std::string root = build(m, order, store);
  store.nodes = m.staged_nodes();

  VerifiedReadMap read;
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(*read.get(root, key(i), store.reader()), "v" + std::to_string(i));
  EXPECT_EQ(*read.get(root, key(1000), store.reader()), std::nullopt);
  const int reads = store.reads;
  EXPECT_EQ(*read.get(root, key(5), store.reader()), "v5");
  EXPECT_EQ(store.reads, reads);  // served from the cache
  // The final tree: 100 leaves and 99 branches; the staged set also keeps the nodes of the
  // intermediate roots.
  EXPECT_EQ(read.cached_nodes(), 199u);
  EXPECT_GT(store.nodes.size(), 199u);

  Store empty;
  EXPECT_EQ(VerifiedReadMap().get(root, key(1), empty.reader()).error().message(),
            "Archive node is missing");
  EXPECT_EQ(*VerifiedReadMap().get(std::nullopt, key(1), empty.reader()), std::nullopt);
  EXPECT_EQ(empty.reads, 1);
  EXPECT_EQ(VerifiedReadMap(0).get(root, key(1), store.reader()).error().message(),
            "Archive cache limit is too small");
  EXPECT_EQ(VerifiedReadMap(10, 10).get(root, key(1), store.reader()).error().message(),
            "Archive cache limit is too small");

  // A cache of two nodes is emptied whenever it is full; the lookups still succeed.
  VerifiedReadMap small(2);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(*small.get(root, key(i), store.reader()), "v" + std::to_string(i));
  EXPECT_LE(small.cached_nodes(), 2u);

  // A reader's failure passes through unchanged.
  const NodeReader failing =
      [](std::string_view) -> vok_design::Result<std::optional<std::string>> {
    return vok_design::fail("Verification exceeds limits");
  };
  EXPECT_EQ(VerifiedReadMap().get(root, key(1), failing).error().message(),
            "Verification exceeds limits");
}

TEST(DesignAuthMapMaps, TamperedTrees) {
  const auto stored = [](Store& s, const Node& n) {
    const Encoded e = *encode(n);
    s.nodes[e.address] = e.bytes;
    return e.address;
  };
  // Two keys whose digests differ first at bit c, under a branch at that bit.
  const Key a = key(1);
  const Key b = key(2);
  const Digest da = *a.digest();
  const Digest db = *b.digest();
  unsigned c = 0;
  while (digest_bit(da, c) == digest_bit(db, c)) ++c;
  Store s;
  const std::string la = stored(s, Node{Node::Leaf{a, "A"}});
  const std::string lb = stored(s, Node{Node::Leaf{b, "B"}});
  const bool a_right = digest_bit(da, c);
  const std::string good = stored(
      s, Node{Node::Branch{static_cast<std::uint16_t>(c), a_right ? lb : la, a_right ? la : lb}});
  EXPECT_EQ(*VerifiedReadMap().get(good, a, s.reader()), "A");
  // The leaves swapped: each is filed under the wrong child.
  const std::string swapped = stored(
      s, Node{Node::Branch{static_cast<std::uint16_t>(c), a_right ? la : lb, a_right ? lb : la}});
  EXPECT_EQ(VerifiedReadMap().get(swapped, a, s.reader()).error().message(),
            "Archive path is inconsistent");
  // A branch below one with the same bit.
  const std::string inner = good;
  const std::string other = stored(s, Node{Node::Leaf{key(3), "C"}});
  const std::string outer =
      stored(s, Node{Node::Branch{static_cast<std::uint16_t>(c), a_right ? other : inner,
                                  a_right ? inner : other}});
  EXPECT_EQ(VerifiedReadMap().get(outer, a, s.reader()).error().message(),
            "Archive branches are out of order");
  // Bytes that are not the node of their address.
  Store bad = s;
  bad.nodes[la] = s.nodes[lb];
  EXPECT_EQ(VerifiedReadMap().get(good, a, bad.reader()).error().message(),
            "Archive node does not match its address");
  StagedMap staged;
  EXPECT_EQ(staged.get(good, a, bad.reader()).error().message(),
            "Archive node does not match its address");
}

TEST(DesignAuthMapMaps, SharedNodes) {
  Store store;
  StagedMap m;
  std::vector<int> order(50);
  for (int i = 0; i < 50; ++i) order[i] = i;
  const std::string root = build(m, order, store);
  store.nodes = m.staged_nodes();

  VerifiedNodes known;
  known.hold_to("s1");
  std::uint64_t first_charge = 0;
  {
    VerifiedReadMap run;
    run.share(KnownNodes{&known, "s1"}, [&](std::uint64_t n) -> vok_design::Status {
      first_charge += n;
      return {};
    });
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(*run.get(root, key(i), store.reader()), "v" + std::to_string(i));
  }
  // The first run read every node of the tree and charged none: nothing was known yet.
  EXPECT_EQ(first_charge, 0u);
  EXPECT_EQ(known.size(), 99u);
  const int reads = store.reads;
  std::uint64_t tree_bytes = 0;
  for (const auto& [a, b] : store.nodes)
    if (known.find("s1", a)) tree_bytes += b.size();

  // A later run under the same stamp reads nothing and is charged each node's stored bytes.
  std::uint64_t charged = 0;
  {
    VerifiedReadMap run;
    run.share(KnownNodes{&known, "s1"}, [&](std::uint64_t n) -> vok_design::Status {
      charged += n;
      return {};
    });
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(*run.get(root, key(i), store.reader()), "v" + std::to_string(i));
    EXPECT_EQ(*run.get(root, key(1000), store.reader()), std::nullopt);
  }
  EXPECT_EQ(store.reads, reads);
  EXPECT_EQ(charged, tree_bytes);

  // A run's charge refused is the run's refusal.
  {
    VerifiedReadMap run;
    run.share(KnownNodes{&known, "s1"},
              [](std::uint64_t) { return vok_design::fail("Verification exceeds limits"); });
    EXPECT_EQ(run.get(root, key(1), store.reader()).error().message(),
              "Verification exceeds limits");
  }

  // Nodes that no longer match their address, with the stamp moved and with a run that holds
  // an older stamp: each reads again and refuses, and nothing read under a stale stamp is kept.
  Store changed = store;
  changed.nodes[root] = store.nodes.begin()->second == store.nodes[root]
                            ? std::next(store.nodes.begin())->second
                            : store.nodes.begin()->second;
  known.hold_to("s2");
  EXPECT_EQ(known.size(), 0u);
  for (const std::string stamp : {"s2", "s1"}) {
    VerifiedReadMap run;
    run.share(KnownNodes{&known, stamp}, {});
    EXPECT_EQ(run.get(root, key(1), changed.reader()).error().message(),
              "Archive node does not match its address")
        << stamp;
  }
  {
    VerifiedReadMap run;
    run.share(KnownNodes{&known, "s1"}, {});
    EXPECT_EQ(*run.get(root, key(1), store.reader()), "v1");
  }
  EXPECT_EQ(known.size(), 0u);
  EXPECT_FALSE(known.find("s1", root));

  // A memo full starts again empty; lookups through it still succeed.
  VerifiedNodes small(3);
  small.hold_to("s");
  VerifiedReadMap run;
  run.share(KnownNodes{&small, "s"}, {});
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(*run.get(root, key(i), store.reader()), "v" + std::to_string(i));
  EXPECT_LE(small.size(), 3u);
}

}  // namespace design_auth_map_maps_test
