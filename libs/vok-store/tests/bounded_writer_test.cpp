// BoundedWriter: a buffer that refuses a write past its byte limit.
#include "vok_store/bounded_writer.hpp"
#include "vok_core/json/codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"

namespace {

using vok_store::BoundedWriter;

TEST(BoundedWriter, TakesWholeWritesUpToTheLimitAndRefusesAllOfOneThatPassesIt) {
  BoundedWriter w(5);
  ASSERT_TRUE(w.write("abc"));
  // 3 bytes held and 3 more make 6, over the limit of 5. The write is refused whole, not cut to
  // the 2 bytes that would fit.
  auto refused = w.write("def");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "publication exceeds its size limit");
  EXPECT_EQ(w.bytes(), "abc");  // nothing of the refused write was appended
  // A refusal does not spend the writer: a later, shorter write still goes in.
  ASSERT_TRUE(w.write("de"));   // exactly the limit fits
  EXPECT_EQ(w.bytes(), "abcde");
  EXPECT_FALSE(w.write("x"));
}

TEST(BoundedWriter, RecordsWriteTheirCompactTextOrStopAtTheLimit) {
  auto inv = vok_core::Invocation::create("files.write", vok_core::RiskTier::Mutate,
                                          vok_core::json::Value{{"path", "a.txt"}});
  const std::string text = *vok_core::json::to_text(inv);

  BoundedWriter exact(text.size());
  ASSERT_TRUE(vok_core::json::write_to(exact, inv));
  EXPECT_EQ(exact.bytes(), text);

  // One byte too few is enough for the record to fail before its end.
  BoundedWriter small(text.size() - 1);
  auto r = vok_core::json::write_to(small, inv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "publication exceeds its size limit");
  // The codec passes the writer's refusal on with its message and files it under io.
  EXPECT_EQ(r.error().category(), vok_core::json::Error::Category::io);
  // How much was kept depends on how the codec splits its writes, so only the prefix is compared,
  // not its length.
  EXPECT_EQ(small.bytes(), text.substr(0, small.bytes().size()));  // a clean prefix
}

}  // namespace
