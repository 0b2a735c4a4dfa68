// The vocabulary of a design's authenticated archive: a map from archive keys to text values
// stored as immutable content-addressed nodes (a crit-bit trie over key digests), whose whole
// state is named by one root address. A node's address is the SHA-256, under a domain label,
// of its canonical bytes, and a branch names its two children by address, so a root address
// proves presence or absence of a key along one path. Here: keys and their digests, nodes,
// their canonical encoding and addresses, and the check of a node read back from storage.
// Everything is a pure function of its arguments.
//
// JSON: Key {"project","document","namespace","id"}; Node {"kind":"leaf","key","value"} or
// {"kind":"branch","bit","left","right"}, compact, members in these orders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_design/error.hpp"

namespace vok_design::auth_map {

// The kind of an archive entry: archived receipts, and the identity claims by kind of id.
enum class Namespace : std::uint8_t { receipt, node, component, page, style, asset };
VOK_JSON_CODEC(Namespace);

using Digest = vok_core::hash::Digest;

struct Key {
  std::string project;
  std::string document;
  Namespace space = Namespace::receipt;  // "namespace"
  std::string id;

  // SHA-256 under the key label of the key's compact JSON, or "Invalid archive identity".
  Result<Digest> digest() const;
  bool eq(const Key& other) const { return *this == other; }
  friend bool operator==(const Key&, const Key&) = default;
};
VOK_JSON_CODEC(Key);

struct Node {
  struct Leaf {
    Key key;
    std::string value;  // at most 4,096 bytes before escaping
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  struct Branch {
    std::uint16_t bit = 0;  // 0 to 255
    std::string left;       // the child's address for digest bit 0
    std::string right;      // for digest bit 1
    friend bool operator==(const Branch&, const Branch&) = default;
  };
  std::variant<Leaf, Branch> value;
  friend bool operator==(const Node&, const Node&) = default;
};
VOK_JSON_CODEC(Node);

inline constexpr std::string_view kKeyLabel{"VOK design archive key v1\0", 26};
inline constexpr std::string_view kNodeLabel{"VOK design archive node v1\0", 27};
inline constexpr std::size_t kMostValueBytes = 4096;
inline constexpr std::size_t kMostNodeBytes = 8192;

// SHA-256 of `label` (its terminating zero byte included) followed by `data`.
Digest hash_bytes(std::string_view label, std::string_view data);

// Digest bit `n` (0 is the most significant bit of the first byte): false is left.
bool digest_bit(const Digest& d, unsigned n);

// A valid address: exactly 64 lowercase hexadecimal characters.
bool valid_address(std::string_view text);

struct Encoded {
  std::string address;
  std::string bytes;
};

// The node's canonical bytes and address, or "Invalid archive branch", "Invalid archive
// identity", "Archive value exceeds its limit", "Archive node exceeds its limit".
Result<Encoded> encode(const Node& node);

// A node read back from storage, held to its canonical bytes and its address.
Result<Node> decode_node(std::string_view address, std::string_view bytes);
Status verify_node(std::string_view address, std::string_view bytes);

}  // namespace vok_design::auth_map
