// Blobs written and read in pieces: the same addresses and files as whole blobs, a file
// already holding the bytes kept, nothing left of an unfinished writer, reads proved.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vok_store/blobs.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
namespace fs = std::filesystem;

// Counts the direct entries of a folder whatever their names, so an unfinished file left in
// objects shows up just as a finished blob does.
std::size_t entries(const fs::path& p) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(p), fs::directory_iterator()));
}

TEST(BlobPieces, PiecesMakeTheSameBlobAsTheWholeBytes) {
  vok_test::TempDir dir;
  Store s = vok_test::open_store(dir.path());
  auto writer = BlobWriter::begin(s).value();
  ASSERT_TRUE(writer.write("hello ").has_value());
  ASSERT_TRUE(writer.write("world").has_value());
  // The size runs over both pieces: 6 bytes of "hello " and 5 of "world" give 11.
  EXPECT_EQ(writer.size(), 11u);
  auto id = writer.finish();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->str(), vok_core::ArtifactId::of_bytes("hello world").str());
  EXPECT_EQ(s.read_blob(id->str()).value(), "hello world");
  EXPECT_EQ(entries(dir / "objects"), 1u);
  EXPECT_FALSE(writer.finish().has_value());  // spent

  // A file already holding the bytes stays the same file.
  const fs::path path = *s.blob_path(id->str());
  // The inode number is what tells a kept file from a replaced one; a new file renamed over the
  // path would hold equal bytes but have another inode.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto again = BlobWriter::begin(s).value();
  ASSERT_TRUE(again.write("hello world").has_value());
  EXPECT_EQ(again.finish().value(), *id);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(entries(dir / "objects"), 1u);
}

TEST(BlobPieces, AnUnfinishedWriterLeavesNothing) {
  vok_test::TempDir dir;
  Store s = vok_test::open_store(dir.path());
  {
    // The writer lives in an inner scope and finish is not called, so its destructor has run by
    // the time the folder is counted again.
    auto writer = BlobWriter::begin(s).value();
    ASSERT_TRUE(writer.write("partial").has_value());
    // The bytes of an unfinished writer already take up one entry in objects, so the count of 0
    // below shows a removal.
    EXPECT_EQ(entries(dir / "objects"), 1u);
  }
  EXPECT_EQ(entries(dir / "objects"), 0u);
}

TEST(BlobPieces, ReadsAreProvedAfterTheLastPiece) {
  vok_test::TempDir dir;
  Store s = vok_test::open_store(dir.path());
  // 200,000 bytes are three pieces of 65,536 (196,608 in all) and a last one of 3,392, so the read
  // also covers a short final piece.
  const std::string big(200'000, 'b');
  auto id = s.put_blob(big).value();
  std::string got;
  std::size_t pieces = 0;
  auto size = read_blob_pieces(s, id.str(), [&](std::string_view piece) -> StoreResult<void> {
    got.append(piece);
    ++pieces;
    return {};
  });
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, big.size());
  EXPECT_EQ(got, big);
  EXPECT_EQ(pieces, 4u);  // 64 KiB each

  // The stream is a temporary: it closes at the end of this statement, so the new bytes are in the
  // file before the next read.
  std::ofstream(*s.blob_path(id.str()), std::ios::binary | std::ios::trunc) << "tampered";
  auto tampered =
      read_blob_pieces(s, id.str(), [](std::string_view) -> StoreResult<void> { return {}; });
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().message(), "io: blob does not match its content address");
  // Sixty-four 'a' characters have the form of an address, so this read fails because no such blob
  // is stored, not because of the id's form.
  auto missing = read_blob_pieces(s, std::string(64, 'a'),
                                  [](std::string_view) -> StoreResult<void> { return {}; });
  ASSERT_FALSE(missing.has_value());
  auto not_address =
      read_blob_pieces(s, "../meta.db", [](std::string_view) -> StoreResult<void> { return {}; });
  EXPECT_EQ(not_address.error().message(), "io: blob not found");
}

}  // namespace
