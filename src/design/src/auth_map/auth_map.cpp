// Archive keys, nodes, their canonical bytes and addresses, and the check of stored nodes.
#include "vok_design/auth_map/auth_map.hpp"

#include <fmt/format.h>

#include "model/read_forms.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::auth_map {

namespace json = vok_core::json;

namespace {

// These names are part of a key's canonical text, so changing one changes the digest of every key
// in that namespace.
constexpr auto kNamespaces = json::vocabulary<Namespace>({{"receipt", Namespace::receipt},
                                                          {"node", Namespace::node},
                                                          {"component", Namespace::component},
                                                          {"page", Namespace::page},
                                                          {"style", Namespace::style},
                                                          {"asset", Namespace::asset}});

// Key::digest hashes the text written through this table, so renaming a field would move existing
// keys to other places in the map.
constexpr auto kKeyTable = json::record<Key>(
    "struct Key", model::detail::kClosedObject, json::field("project", &Key::project),
    json::field("document", &Key::document), json::field("namespace", &Key::space),
    json::field("id", &Key::id));

// The "kind" field tells the two forms apart, as in an object with kind "leaf", a key and a value.
// A node's address is the hash of this text, so field names here are part of the stored format.
constexpr auto kNodeTable = json::tagged<decltype(Node::value)>(
    "internally tagged enum Node", "kind",
    json::variant<Node::Leaf>(
        "leaf", json::record<Node::Leaf>("struct variant Node::Leaf", model::detail::kClosedObject,
                                         json::field("key", &Node::Leaf::key),
                                         json::field("value", &Node::Leaf::value))),
    json::variant<Node::Branch>(
        "branch",
        json::record<Node::Branch>("struct variant Node::Branch", model::detail::kClosedObject,
                                   json::field("bit", &Node::Branch::bit),
                                   json::field("left", &Node::Branch::left),
                                   json::field("right", &Node::Branch::right))));

// The archive's identifier rule: 1 to 128 ASCII letters, digits, "_" or "-".
bool archive_identifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

VOK_JSON_CODEC_FROM(Namespace, kNamespaces)
VOK_JSON_CODEC_FROM(Key, kKeyTable)

json::Status json_write(json::Writer& w, const Node& v) {
  return kNodeTable.write(w, v.value);
}
json::Status json_read(const json::In& in, Node& out) {
  return kNodeTable.read(in, out.value);
}

Digest hash_bytes(std::string_view label, std::string_view data) {
  std::string all;
  all.reserve(label.size() + data.size());
  // The label goes in front of the data, so keys and nodes are each hashed under their own label,
  // kKeyLabel or kNodeLabel.
  all += label;
  all += data;
  return vok_core::hash::sha256(all);
}

bool digest_bit(const Digest& d, unsigned n) {
  // Bits count from the most significant bit of byte 0. For n = 10 this reads byte 1 with mask
  // 0x80 >> 2 = 0x20. The digest has 32 bytes, so n must not exceed 255.
  return (d[n / 8] & (0x80u >> (n % 8))) != 0;
}

bool valid_address(std::string_view text) {
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase is refused so that one digest has
  // one spelling and addresses can be compared as text.
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<Digest> Key::digest() const {
  // Walks and encode both reach keys through this method, so a key with a malformed part is
  // refused on lookup as well as on storage.
  if (!archive_identifier(project) || !archive_identifier(document) || !archive_identifier(id))
    return fail("Invalid archive identity");
  const std::string text = VOK_TRY(model::canonical_text(*this));
  return hash_bytes(kKeyLabel, text);
}

Result<Encoded> encode(const Node& node) {
  if (const auto* b = std::get_if<Node::Branch>(&node.value)) {
    // A bit above 255 would index past the digest. Equal children are refused because a branch has
    // to separate two different subtrees.
    if (b->bit > 255 || !valid_address(b->left) || !valid_address(b->right) || b->left == b->right)
      return fail("Invalid archive branch");
  } else {
    // The digest itself is not needed here; computing it checks the leaf's key.
    const auto& leaf = std::get<Node::Leaf>(node.value);
    (void)VOK_TRY(leaf.key.digest());
    if (leaf.value.size() > kMostValueBytes) return fail("Archive value exceeds its limit");
  }
  std::string bytes = VOK_TRY(model::canonical_text(node));
  // This is a second limit, apart from the one on the value: the key, the field names and JSON
  // escaping all add to the stored size.
  if (bytes.size() > kMostNodeBytes) return fail("Archive node exceeds its limit");
  const Digest d = hash_bytes(kNodeLabel, bytes);
  return Encoded{vok_core::hash::to_hex(d.data(), d.size()), std::move(bytes)};
}

Result<Node> decode_node(std::string_view address, std::string_view bytes) {
  // The size is checked before parsing, so oversized input costs no parse.
  if (!valid_address(address) || bytes.size() > kMostNodeBytes)
    return fail("Invalid archive node address or size");
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto node = model::read_parsed<Node>(doc);
  if (!node) return fail(fmt::format("Invalid archive node: {}", node.error().message()));
  // Encoding the parsed node again repeats the checks on its contents and gives the one accepted
  // spelling. Bytes that parse to the same node but differ in spacing or field order fail the
  // comparison below, even if they hash to the given address.
  const Encoded again = VOK_TRY(encode(*node));
  if (again.address != address || again.bytes != bytes)
    return fail("Archive node does not match its address");
  return std::move(*node);
}

// The decoded node is dropped, so this accepts exactly what decode_node accepts.
Status verify_node(std::string_view address, std::string_view bytes) {
  (void)VOK_TRY(decode_node(address, bytes));
  return {};
}

}  // namespace vok_design::auth_map
