// Blobs: crash-safe writes under their content address, proved reads, blobs in pieces,
// prepared blobs and bounded JSON.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_store/blobs.hpp"
#include "vok_store/bounded_json.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;

// The count includes temporary files, which is how the tests below notice one left behind.
std::size_t entries(const fs::path& p) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(p), fs::directory_iterator()));
}

TEST(Blobs, SameBytesTwiceGiveOneFileWrittenOnce) {
  TempDir dir;
  Store s = open_store(dir.path());
  auto id = s.blobs().put("hello");
  ASSERT_TRUE(id) << id.error().message();
  // The address depends on the bytes alone, so it can be worked out without a store and compared
  // with what put returned.
  EXPECT_EQ(id->str(), vok_core::ArtifactId::of_bytes("hello").str());
  const fs::path path = *s.blobs().path(id->str());
  struct stat before {};
  ::stat(path.c_str(), &before);
  auto again = s.blobs().put("hello");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_EQ(entries(dir.path() / "objects"), 1u);
  EXPECT_EQ(*s.blobs().read(id->str()), "hello");
}

TEST(Blobs, EmptyBytesAndDamagedFilesAreHandled) {
  TempDir dir;
  Store s = open_store(dir.path());
  // Zero bytes are a blob like others: put succeeds and a file of length 0 stands under the
  // address of the empty text.
  auto empty = s.blobs().put("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(*s.blobs().path(empty->str())), 0u);

  auto id = s.blobs().put("abcdef");
  ASSERT_TRUE(id);
  const fs::path path = *s.blobs().path(id->str());
  // Six bytes replace six, so a comparison of sizes would find nothing; only hashing the content
  // shows the damage.
  std::ofstream(path, std::ios::trunc) << "abcxyz";  // same size, other bytes
  auto bad = s.blobs().read(id->str());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io: blob does not match its content address");
  EXPECT_EQ(bad.error().io_error()->kind(), vok_os::IoErrorKind::invalid_data);
  // Put cannot take the existing name as proof that the blob is there: it has to notice that the
  // file's bytes are wrong, or the damage would stay for later readers.
  ASSERT_TRUE(s.blobs().put("abcdef"));  // replaced by the right bytes
  EXPECT_EQ(*s.blobs().read(id->str()), "abcdef");
  // The two entries are the empty blob and "abcdef"; the repair took the place of the damaged file
  // instead of adding one.
  EXPECT_EQ(entries(dir.path() / "objects"), 2u);  // no temporary left behind
}

TEST(Blobs, DestinationThatIsNotAFileFails) {
  TempDir dir;
  Store s = open_store(dir.path());
  // The address is computed without a put, so that something else can occupy the blob's name
  // first.
  const auto id = vok_core::ArtifactId::of_bytes("x").str();
  fs::create_directory(dir.path() / "objects" / id);
  auto folder = s.blobs().put("x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "io: blob is not a regular file");
  // The name has to be free again before the symbolic link can be made under it.
  fs::remove(dir.path() / "objects" / id);

  // The link's target holds exactly the right bytes, so a put that followed the link would find a
  // match and succeed. The failure therefore comes from the link itself.
  std::ofstream(dir.path() / "target") << "x";
  fs::create_symlink(dir.path() / "target", dir.path() / "objects" / id);
  auto link = s.blobs().put("x");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().is<StoreError::Io>());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "objects" / id));  // not followed, not replaced
  // Reading refuses the link as well, although the bytes behind it match the address.
  EXPECT_FALSE(s.blobs().read(id));
}

TEST(Blobs, ReadsHonourTheLimitExactly) {
  TempDir dir;
  Store s = open_store(dir.path());
  auto id = s.blobs().put("0123456789");
  ASSERT_TRUE(id);
  // The limit is inclusive: ten bytes pass a limit of 10, and a limit of 9 is the largest that
  // refuses them.
  EXPECT_TRUE(s.blobs().read_bounded(id->str(), 10));
  auto over = s.blobs().read_bounded(id->str(), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "io: blob exceeds the size limit");
}

TEST(Blobs, IdsThatAreNotContentAddressesNeverTouchTheFileSystem) {
  TempDir dir;
  Store s = open_store(dir.path());
  const std::string good(64, 'a');
  // Each id breaks the form in its own way: one character short, upper case, a slash within the
  // right length (62 + 2 = 64), and a relative path that leaves objects.
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'),
                                 std::string(62, 'a') + "/b", std::string("../meta.db")}) {
    EXPECT_FALSE(s.blobs().path(bad)) << bad;
    auto r = s.blobs().read(bad);
    ASSERT_FALSE(r);
    // A malformed id gives the same kind of error as a blob that is not there, so callers need no
    // separate case for it.
    EXPECT_EQ(r.error().io_error()->kind(), vok_os::IoErrorKind::not_found);
  }
  // A path is given for a well-formed id even though no blob was put under it; having a path does
  // not mean that the file exists.
  EXPECT_TRUE(s.blobs().path(good));
  EXPECT_FALSE(is_content_address(std::string(65, 'a')));
}

TEST(Blobs, PreparedBlobNoticesATouchedFile) {
  TempDir dir;
  Store s = open_store(dir.path());
  auto id = s.blobs().put("bytes");
  ASSERT_TRUE(id);
  const fs::path path = *s.blobs().path(id->str());
  auto file = vok_os::fs::File::open(path, O_RDONLY);
  ASSERT_TRUE(file);
  // The status comes from the open descriptor, so the stamp describes the very file held. It is
  // read before the descriptor is moved into the prepared blob, after which file no longer holds
  // it.
  struct stat st = *file->status();
  // The stamp is device, inode, size, then the seconds and nanoseconds of the modification and
  // change times. Several fields share integer types, so a swapped order could compile and still
  // make verify compare the wrong values.
  PreparedBlob prepared{
      path, std::move(*file),
      BlobStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
  EXPECT_TRUE(prepared.verify());
  // The first entry is the access time, the second the modification time, set here to 12,345
  // seconds after the epoch. Bytes, size and inode stay as they were, so only the times can give
  // the touch away.
  struct timespec times[2] = {{0, 0}, {12345, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  auto e = prepared.verify();
  ASSERT_FALSE(e);
  // The conflict has its own error type, which lets a caller tell a changed file from a failed
  // read.
  EXPECT_TRUE(e.error().is<StoreError::ImmutableConflict>());
}

TEST(BoundedJson, FitsExactlyAtTheLimitAndFailsOneByteLater) {
  // "\"" + n bytes + "\"" is n + 2 bytes of JSON.
  const Value fits(std::string(kBoundedValueLimit - 2, 'a'));
  auto ok = bounded_json(fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kBoundedValueLimit);
  // One more character makes limit - 1 + 2 = limit + 1 bytes, the shortest text of this kind that
  // is refused.
  auto over = bounded_json(Value(std::string(kBoundedValueLimit - 1, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "record exceeds its read limit");
}

TEST(BoundedJson, APublicationIsLimitedByItsWrittenTextOfOneMebibyte) {
  // ["s","<invocation>",["o"],[["k","i","s"]]] is 30 bytes around the invocation's escaped text.
  auto publication = [](std::string invocation) {
    return PublicationText{"s", std::move(invocation), {"o"}, {{"k", "i", "s"}}};
  };
  // The 30 bytes include the two quotes around the invocation. They hold only while the other
  // fields stay one character long with one entry per list; changing those fields changes this
  // number.
  constexpr std::size_t around = 30;
  auto fits = bounded_json(publication(std::string(kBoundedPublicationLimit - around, 'a')));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kBoundedPublicationLimit);
  EXPECT_TRUE(bounded_json(publication(std::string(kBoundedPublicationLimit - around + 1, 'a')))
                  .error()
                  .is<StoreError::RecordTooLarge>());
  // The limit counts escaped bytes: each quote is written as two.
  const std::size_t half = (kBoundedPublicationLimit - around) / 2;
  // With a limit of 1,048,576 bytes, half is 524,273 quotes, which are written as 1,048,546 bytes
  // and reach the limit exactly with the 30 around them. One more quote adds two bytes and passes
  // it.
  EXPECT_TRUE(bounded_json(publication(std::string(half, '"'))));
  EXPECT_FALSE(bounded_json(publication(std::string(half + 1, '"'))));
}

TEST(BoundedJson, WritesRecordsAndPublicationsInTheirOrdinaryForm) {
  auto inv = vok_core::Invocation::create("files.read", vok_core::RiskTier::Read, Value{{"p", 1}});
  // The bound must not change the text: the result has to equal, byte for byte, what the unbounded
  // codec writes.
  EXPECT_EQ(*bounded_json(inv), *vok_core::json::to_text(inv));
  PublicationText p{"proj", "{\"id\":\"i\"}", {"o1"}, {{"k", "id", "s"}}};
  // The invocation is already JSON text and goes in as a string, not as a nested object, so its
  // quotes are escaped. That is why the limit above has to count escaped bytes.
  EXPECT_EQ(*bounded_json(p), R"(["proj","{\"id\":\"i\"}",["o1"],[["k","id","s"]]])");
}

// Blobs written and read in pieces: the same addresses and files as whole blobs, a file
// already holding the bytes kept, nothing left of an unfinished writer, reads proved.

TEST(BlobPieces, PiecesMakeTheSameBlobAsTheWholeBytes) {
  TempDir dir;
  Store s = open_store(dir.path());
  auto writer = BlobWriter::begin(s).value();
  ASSERT_TRUE(writer.write("hello ").has_value());
  ASSERT_TRUE(writer.write("world").has_value());
  EXPECT_EQ(writer.size(), 11u);
  auto id = writer.finish();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->str(), vok_core::ArtifactId::of_bytes("hello world").str());
  EXPECT_EQ(s.blobs().read(id->str()).value(), "hello world");
  EXPECT_EQ(entries(dir / "objects"), 1u);
  EXPECT_FALSE(writer.finish().has_value());  // spent

  // A file already holding the bytes stays the same file.
  const fs::path path = *s.blobs().path(id->str());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto again = BlobWriter::begin(s).value();
  ASSERT_TRUE(again.write("hello world").has_value());
  // One whole write gives the same address as the two pieces before, so where the bytes are split
  // has no effect on it.
  EXPECT_EQ(again.finish().value(), *id);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(entries(dir / "objects"), 1u);
}

TEST(BlobPieces, AnUnfinishedWriterLeavesNothing) {
  TempDir dir;
  Store s = open_store(dir.path());
  {
    auto writer = BlobWriter::begin(s).value();
    // The write has to succeed, or an empty folder at the end would prove nothing about cleaning
    // up.
    ASSERT_TRUE(writer.write("partial").has_value());
    EXPECT_EQ(entries(dir / "objects"), 1u);
  }
  EXPECT_EQ(entries(dir / "objects"), 0u);
}

TEST(BlobPieces, ReadsAreProvedAfterTheLastPiece) {
  TempDir dir;
  Store s = open_store(dir.path());
  const std::string big(200'000, 'b');
  auto id = s.blobs().put(big).value();
  std::string got;
  std::size_t pieces = 0;
  // The callback gets a view of each piece and appends a copy to got, so nothing here relies on
  // the view after the call returns.
  auto size = read_blob_pieces(s, id.str(), [&](std::string_view piece) -> StoreResult<void> {
    got.append(piece);
    ++pieces;
    return {};
  });
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, big.size());
  EXPECT_EQ(got, big);
  EXPECT_EQ(pieces, 4u);  // 64 KiB each

  std::ofstream(*s.blobs().path(id.str()), std::ios::binary | std::ios::trunc) << "tampered";
  // This callback accepts whatever it is given, so the error can only come from the read itself.
  // Pieces may have been handed over before the mismatch is known, so a caller must not rely on
  // them until the read has succeeded.
  auto tampered =
      read_blob_pieces(s, id.str(), [](std::string_view) -> StoreResult<void> { return {}; });
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().message(), "io: blob does not match its content address");
  auto missing = read_blob_pieces(s, std::string(64, 'a'),
                                  [](std::string_view) -> StoreResult<void> { return {}; });
  ASSERT_FALSE(missing.has_value());
  // The error is the ordinary "not found", with no hint that the id was malformed.
  auto not_address =
      read_blob_pieces(s, "../meta.db", [](std::string_view) -> StoreResult<void> { return {}; });
  EXPECT_EQ(not_address.error().message(), "io: blob not found");
}

}  // namespace
