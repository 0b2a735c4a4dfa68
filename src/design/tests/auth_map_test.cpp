// The authenticated archive's vocabulary: identifiers, key digests, the canonical bytes of
// leaves and branches with their limits, addresses, and stored nodes refused unless they are
// exactly the canonical bytes of their address.
#include <gtest/gtest.h>

#include "vok_design/auth_map/auth_map.hpp"

namespace design_auth_map_test {

// Named one by one: the other tests' using-directives bring the design model's `Node`.
using vok_design::auth_map::decode_node;
using vok_design::auth_map::Digest;
using vok_design::auth_map::digest_bit;
using vok_design::auth_map::encode;
using vok_design::auth_map::Encoded;
using vok_design::auth_map::hash_bytes;
using vok_design::auth_map::Key;
using vok_design::auth_map::kNodeLabel;
using vok_design::auth_map::Namespace;
using vok_design::auth_map::Node;
using vok_design::auth_map::verify_node;

// Builds a receipt key under one fixed project and document, so tests vary the id alone. The
// expected JSON texts below spell out these same fixed parts and the default id, so changing a
// default here breaks them.
Key key(std::string id = "r1") {
  return Key{"proj", "doc", Namespace::receipt, std::move(id)};
}
Node leaf(Key k, std::string value) {
  return Node{Node::Leaf{std::move(k), std::move(value)}};
}
// The bit is cast to 16 bits, not 8, so that 256 arrives as 256 and can be refused. In 8 bits it
// would wrap to 0 and pass as a valid branch.
Node branch(unsigned bit, std::string left, std::string right) {
  return Node{Node::Branch{static_cast<std::uint16_t>(bit), std::move(left), std::move(right)}};
}
// Folds a result into one string: the error's message, or an empty string on success. One table
// column can then hold both outcomes.
std::string message(const auto& r) {
  return r ? std::string() : r.error().message();
}

TEST(DesignAuthMap, Identifiers) {
  // An identifier may be 128 bytes long but not 129. Letters of both cases, digits, "-" and "_"
  // pass, while a dot, a slash, a space and a two-byte UTF-8 letter are refused.
  const std::pair<std::string, bool> ids[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"/", false},
      {"a b", false},
      {"\xc3\xa9", false},
      {"A-_9", true},
  };
  for (const auto& [id, ok] : ids) {
    // Building a key checks nothing. The identity is judged when the digest is asked for, so the
    // refusal is read from there.
    EXPECT_EQ(message(key(id).digest()), ok ? "" : "Invalid archive identity") << id;
    // The same id now goes into the project field and then the document field, since one rule
    // covers all three parts of the key.
    EXPECT_EQ(message(Key{id, "d", Namespace::page, "x"}.digest()),
              ok ? "" : "Invalid archive identity");
    EXPECT_EQ(message(Key{"p", id, Namespace::page, "x"}.digest()),
              ok ? "" : "Invalid archive identity");
  }
  // Case is significant: no folding happens before the hash, so "A" and "a" are two different
  // entries.
  EXPECT_NE(*key("A").digest(), *key("a").digest());
  // The namespace is part of what is hashed. The same project, document and id under receipt and
  // node must not collide.
  EXPECT_NE(*key("a").digest(), *(Key{"proj", "doc", Namespace::node, "a"}).digest());
  EXPECT_TRUE(key("a").eq(key("a")));
  EXPECT_FALSE(key("a").eq(key("A")));
  // The digest is the labelled hash of the compact key.
  EXPECT_EQ(*key("r1").digest(),
            hash_bytes(std::string_view("VOK design archive key v1\0", 26),
                       R"({"project":"proj","document":"doc","namespace":"receipt","id":"r1"})"));
  // Bits are counted from the most significant bit of the first byte. 0x80 in byte 0 is bit 0, and
  // 0x01 in byte 31 is bit 31 * 8 + 7 = 255. Bit 254 is the 0x02 position of that last byte, which
  // stays clear.
  Digest d{};
  d[0] = 0x80;
  d[31] = 0x01;
  EXPECT_TRUE(digest_bit(d, 0));
  EXPECT_FALSE(digest_bit(d, 1));
  EXPECT_TRUE(digest_bit(d, 255));
  EXPECT_FALSE(digest_bit(d, 254));
}

TEST(DesignAuthMap, Encoding) {
  // The two leaves share a key and differ in value, so the differing addresses show that an
  // address covers the value and not just the key.
  const auto a = *encode(leaf(key(), "v1"));
  const auto b = *encode(leaf(key(), "v2"));
  EXPECT_NE(a.address, b.address);
  EXPECT_EQ(a.bytes,
            R"({"kind":"leaf","key":{"project":"proj","document":"doc","namespace":"receipt",)"
            R"("id":"r1"},"value":"v1"})");
  // The address is the 32-byte labelled hash of the canonical bytes, written as 64 hex characters.
  // A change to the label or to the layout therefore moves every node to a new address.
  EXPECT_EQ(a.address, vok_core::hash::to_hex(hash_bytes(kNodeLabel, a.bytes).data(), 32));
  // The string form: "/" and DEL as themselves, the short escapes, \u00XX for the rest.
  EXPECT_TRUE(encode(leaf(key(), "a/\x7f\"\\\b\x01"))
                  ->bytes.ends_with(R"("value":"a/)"
                                    "\x7f"
                                    R"(\"\\\b\u0001"})"));

  // Two well-formed child addresses of 64 lowercase hex characters. They must differ, because a
  // branch with equal children is refused.
  const std::string x(64, 'a');
  const std::string y(64, 'b');
  const auto br = *encode(branch(255, x, y));
  EXPECT_EQ(br.bytes,
            R"({"kind":"branch","bit":255,"left":")" + x + R"(","right":")" + y + R"("})");
  // The fixed text and the three digits of 255 take 48 bytes and the two addresses 128, together
  // 176. No valid bit has more digits, so no branch is longer than this.
  EXPECT_EQ(br.bytes.size(), 176u);
  const std::string big_id(128, 'i');
  const auto largest =
      *encode(leaf(Key{big_id, big_id, Namespace::component, big_id}, std::string(4096, 'v')));
  // Three identifiers of 128 bytes make 384, the value adds 4096, and the fixed text with the
  // namespace "component" takes 93, together 4573. None of these characters needs an escape; a
  // value that does can grow much further.
  EXPECT_EQ(largest.bytes.size(), 4573u);

  // The value limit counts raw bytes and the node limit counts encoded ones. 4096 bytes of 0x01
  // pass the first, but each becomes a six-byte escape, 24,576 bytes in all, and the node is
  // refused. When both the identity and the value are bad, the identity is reported. A branch
  // needs a bit up to 255 and two different addresses of 64 lowercase hex characters.
  const std::pair<Node, std::string_view> cases[] = {
      {leaf(key(), std::string(4096, 'v')), ""},
      {leaf(key(), std::string(4097, 'v')), "Archive value exceeds its limit"},
      {leaf(key(), std::string(4096, '\x01')), "Archive node exceeds its limit"},
      {leaf(key(""), "v"), "Invalid archive identity"},
      {leaf(key(""), std::string(5000, 'v')), "Invalid archive identity"},
      {branch(256, x, y), "Invalid archive branch"},
      {branch(0, "A" + x.substr(1), y), "Invalid archive branch"},
      {branch(0, x.substr(1), y), "Invalid archive branch"},
      {branch(0, x, x), "Invalid archive branch"},
      {branch(0, x, y), ""},
  };
  for (const auto& [node, expected] : cases) EXPECT_EQ(message(encode(node)), expected);
}

TEST(DesignAuthMap, StoredNodes) {
  const Node n = leaf(key(), "value");
  const auto e = *encode(n);
  // Decoding takes the address along with the bytes, and must give back a node equal to the one
  // encoded, not merely one that parses.
  EXPECT_EQ(*decode_node(e.address, e.bytes), n);
  EXPECT_TRUE(verify_node(e.address, e.bytes));
  const Node br = branch(7, std::string(64, 'a'), std::string(64, 'c'));
  const auto eb = *encode(br);
  EXPECT_EQ(*decode_node(eb.address, eb.bytes), br);

  // Upper-casing changes the letters a to f and leaves the digits, so this spells the same hash in
  // a form the address check must refuse. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  std::string upper = e.address;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Stored bytes given their own hash as address: still refused unless canonical.
  const auto self = [](std::string bytes) {
    // With a matching hash, the address comparison cannot be what refuses the bytes. The refusal
    // has to come from reading them or from comparing them with their canonical form.
    const Digest d = hash_bytes(kNodeLabel, bytes);
    return std::pair{vok_core::hash::to_hex(d.data(), d.size()), bytes};
  };
  // The compact form of the default key, spliced into the hand-written nodes so that each differs
  // from a valid one just where its case intends.
  const std::string k = R"({"project":"proj","document":"doc","namespace":"receipt","id":"r1"})";
  // Address form and size are checked first: 63 characters, upper case or 8193 bytes go no
  // further. A trailing space, swapped members or an escaped slash still parse, but encoding the
  // result gives other bytes, hence the mismatch. Bit 256, equal children and a bad identity read
  // as JSON and fail by the encoder's rules. An empty expected text here means refused with some
  // message, not accepted.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{upper, e.bytes}, "Invalid archive node address or size"},
      {{e.address.substr(1), e.bytes}, "Invalid archive node address or size"},
      {{e.address, std::string(8193, ' ')}, "Invalid archive node address or size"},
      {self(e.bytes + " "), "Archive node does not match its address"},
      {self(R"({"kind":"leaf","value":"value","key":)" + k + "}"),
       "Archive node does not match its address"},
      {self(R"({"kind":"leaf","key":)" + k + R"(,"value":"a\/b"})"),
       "Archive node does not match its address"},
      // A node is an object: the array of its tag and members is no stored form of it.
      {self(R"(["leaf",)" + k + R"(,"v"])"),
       "Invalid archive node: invalid type: sequence, expected internally tagged enum Node"},
      {self(R"(["branch",7,")" + std::string(64, 'a') + R"(",")" + std::string(64, 'c') + R"("])"),
       "Invalid archive node: invalid type: sequence, expected internally tagged enum Node"},
      {self(R"({"kind":"branch","bit":7.0,"left":")" + std::string(64, 'a') + R"(","right":")" +
            std::string(64, 'c') + R"("})"),
       ""},
      {{e.address, e.bytes.substr(0, e.bytes.size() - 1) + "\"x\"}"}, ""},
      {self(R"({"kind":"branch","bit":256,"left":")" + std::string(64, 'a') + R"(","right":")" +
            std::string(64, 'c') + R"("})"),
       "Invalid archive branch"},
      {self(R"({"kind":"branch","bit":1,"left":")" + std::string(64, 'a') + R"(","right":")" +
            std::string(64, 'a') + R"("})"),
       "Invalid archive branch"},
      {{e.address, e.bytes + "x"}, ""},
      {self(R"({"kind":"leaf","kind":"leaf","key":)" + k + R"(,"value":"v"})"), ""},
      {self(R"({"kind":"leaf","key":)" + k + R"(,"value":"v","x":1})"), ""},
      {self(R"({"kind":"Leaf","key":)" + k + R"(,"value":"v"})"), ""},
      {self(
           R"({"kind":"leaf","key":{"project":"p","document":"d","namespace":"Receipt","id":"r"},"value":"v"})"),
       ""},
      {self(
           R"({"kind":"leaf","key":{"project":"p","document":"d","namespace":"receipt","id":""},"value":"v"})"),
       "Invalid archive identity"},
  };
  for (const auto& [stored, expected] : cases) {
    const std::string got = message(decode_node(stored.first, stored.second));
    // This turns round the meaning that an empty text has in the Encoding test, so a row added
    // here with an empty message asserts a refusal.
    if (expected.empty()) {
      EXPECT_FALSE(got.empty()) << stored.second;  // refused; which message is checked below
    } else {
      EXPECT_EQ(got, expected) << stored.second;
    }
  }
  // The reader's own refusals keep their kind.
  EXPECT_TRUE(message(decode_node(self("{\"kind\":\"leaf\",\"kind\":\"leaf\"}").first,
                                  "{\"kind\":\"leaf\",\"kind\":\"leaf\"}"))
                  .starts_with("Invalid JSON: duplicate object key"));
  // An unknown member is refused while the node is being read, as the prefix shows, and is not
  // dropped and then noticed as a mismatch of bytes.
  const auto extra = self(R"({"kind":"leaf","key":)" + k + R"(,"value":"v","x":1})");
  EXPECT_TRUE(
      message(decode_node(extra.first, extra.second)).starts_with("Invalid archive node: "));
  // The kind tag is matched case-sensitively, so "Leaf" is an unknown kind and not another
  // spelling of "leaf".
  const auto cased = self(R"({"kind":"Leaf","key":)" + k + R"(,"value":"v"})");
  EXPECT_TRUE(
      message(decode_node(cased.first, cased.second)).starts_with("Invalid archive node: "));
  // 7.0 equals 7 in value but is not written as an integer. The reader refuses it instead of
  // turning it into 7.
  const auto float_bit = self(R"({"kind":"branch","bit":7.0,"left":")" + std::string(64, 'a') +
                              R"(","right":")" + std::string(64, 'c') + R"("})");
  EXPECT_TRUE(message(decode_node(float_bit.first, float_bit.second))
                  .starts_with("Invalid archive node: "));
}

}  // namespace design_auth_map_test
