// The bounded encoding, the digest text and the design file names.
#include <gtest/gtest.h>

#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/names.hpp"

namespace {

using namespace vok_design::project;

// The limit counts encoded bytes, not the characters of the text: kRecordLimit - 4 characters and
// the 4 delimiters land exactly on it and pass. One character more is refused with an error, and
// nothing is cut to fit.
TEST(DesignProject, EncodeIsBoundedAt64MiB) {
  // A list of one string: two brackets, two quotes and the text.
  const std::vector<std::string> exact{std::string(vok_design::encoding::kRecordLimit - 4, 'x')};
  auto ok = vok_design::encoding::encode(exact);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), vok_design::encoding::kRecordLimit);
  const std::vector<std::string> over{std::string(vok_design::encoding::kRecordLimit - 3, 'x')};
  auto refused = vok_design::encoding::encode(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Cannot encode project record: Project record exceeds its limit");
}

TEST(DesignProject, BoundedRefusesAWriteWhole) {
  vok_design::encoding::Bounded b;
  ASSERT_TRUE(b.write(std::string(vok_design::encoding::kRecordLimit - 1, 'a')).has_value());
  // One byte of room is left and "ab" needs two. No part of it is kept, so the size stays at
  // kRecordLimit - 1, and the refusal does not close the buffer: an empty write and a last single
  // byte still go in.
  EXPECT_FALSE(b.write("ab").has_value());
  EXPECT_EQ(b.bytes().size(), vok_design::encoding::kRecordLimit - 1);
  EXPECT_TRUE(b.write("").has_value());
  EXPECT_TRUE(b.write("c").has_value());
  EXPECT_EQ(b.bytes().size(), vok_design::encoding::kRecordLimit);
}

TEST(DesignProject, HashAndIds) {
  EXPECT_EQ(vok_design::encoding::hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(vok_design::encoding::valid_id(std::string(128, 'a')));
  // The longest identity has 128 characters, inclusive. An empty one and one holding a dot are
  // refused, while both letter cases, digits, hyphen and underscore pass.
  EXPECT_FALSE(vok_design::encoding::valid_id(std::string(129, 'a')));
  EXPECT_FALSE(vok_design::encoding::valid_id(""));
  EXPECT_TRUE(vok_design::encoding::valid_id("Mixed-Case_09"));
  EXPECT_FALSE(vok_design::encoding::valid_id("a.b"));
}

TEST(DesignProject, WorkedExample) {
  auto names = publication_names("proj-1", "doc_7", "tx-42");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->published,
            "0a1d12a1aa29d4f8b9583faf3a25356c82a41a31bc166d0f113803b972501f1a.vokdesign.json");
  EXPECT_EQ(names->staged,
            ".0a1d12a1aa29d4f8b9583faf3a25356c82a41a31bc166d0f113803b972501f1a."
            "4287b3486812a3241541a5ae8fafa7d55024e25ce15ce66c619310c0cdd8e8bb.pending");
  // A digest is 64 hex digits, so the published name is 64 + 15 for ".vokdesign.json". The staged
  // name is a dot, the published name's digest, a dot, a second digest and ".pending": 1 + 64 + 1
  // + 64 + 8 = 138.
  EXPECT_EQ(names->published.size(), 79u);
  EXPECT_EQ(names->staged.size(), 138u);
}

TEST(DesignProject, NamesFollowTheIdentity) {
  const auto read = *publication_names("p", "d", "read");
  const auto create = *publication_names("p", "d", "create");
  // The third argument enters the staged name only, so different publications of one document
  // share its published file but stage apart. Project and document are ordered: swapping them
  // gives another file.
  EXPECT_EQ(read.published, create.published);
  EXPECT_NE(read.staged, create.staged);
  EXPECT_NE(publication_names("d", "p", "read")->published, read.published);
  // Escaped in their JSON form: a quotation mark differs from a bare backslash.
  EXPECT_NE(publication_names("a\"", "d", "x")->published,
            publication_names("a\\", "d", "x")->published);
  // The hashed text is the compact JSON array of project and document, with the slash and the
  // UTF-8 bytes left unescaped. Another JSON spelling would change the file name of existing
  // documents.
  EXPECT_EQ(publication_names("p/\xc3\xa9", "d", "x")->published,
            vok_design::encoding::hash("[\"p/\xc3\xa9\",\"d\"]") + ".vokdesign.json");
}

}  // namespace
