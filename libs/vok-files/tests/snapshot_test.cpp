// Snapshots: probing, copying with progress, the limits, files that change while they are
// copied, cancellation, and chunks.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "vok_files/snapshot.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_files::snapshot {
namespace {

// The callback asks whether to stop; this one lets every copy run to its end.
const std::function<bool()> kNever = [] { return false; };

// The same size gives the same bytes each time. The i / 1000 term shifts the letters as the text
// goes on; without it they would repeat every 26 bytes, and a chunk taken from a wrong offset
// could more easily look right.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the progress callback returns to the copy.
void append(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

TEST(Snapshot, ChunksOfACopy) {
  const vok_test::TempDir dir;
  const std::string bytes = pattern(2621440);  // 2.5 MiB
  dir.write("big.bin", bytes);
  std::vector<Progress> seen;
  const auto snap = Snapshot::copy_with_progress(dir.path(), "big.bin", kMostBytes, kNever,
                                                 [&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->size(), bytes.size());
  EXPECT_EQ(snap->digest().size(), 16u);
  EXPECT_EQ(*snap->chunk(0), bytes.substr(0, kChunk));
  EXPECT_EQ(*snap->chunk(kChunk), bytes.substr(kChunk, kChunk));
  // The last chunk is shorter than the others: it holds whatever is left after two full ones.
  EXPECT_EQ(*snap->chunk(2 * kChunk), bytes.substr(2 * kChunk));
  // An offset must be a multiple of kChunk and not lie past the end. This one equals the size but
  // is no multiple; 3 * kChunk is a multiple but lies past the end; 1 fails like the first.
  EXPECT_EQ(snap->chunk(2621440).error().message(), "invalid file chunk offset");
  EXPECT_EQ(snap->chunk(3 * kChunk).error().message(), "invalid file chunk offset");
  EXPECT_EQ(snap->chunk(1).error().message(), "invalid file chunk offset");
  // Progress: the copy, then the verification, each to the file's size, buffer by buffer.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().phase, "copying");
  // Progress is reported after a buffer is done, so the first report already counts one whole
  // buffer and not zero.
  EXPECT_EQ(seen.front().done, kCopyBuffer);
  EXPECT_EQ(seen.back().phase, "verifying");
  EXPECT_EQ(seen.back().done, bytes.size());
  EXPECT_EQ(seen.back().total, bytes.size());
  // Two phases report once per buffer each. The division works because the size is a whole number
  // of buffers; with another size it would leave out the partial last one.
  EXPECT_EQ(seen.size(), 2 * (bytes.size() / kCopyBuffer));

  // Here the size is itself a multiple of kChunk, so the offset at the very end is valid and gives
  // an empty chunk rather than an error. An empty file behaves the same way at offset 0. The empty
  // braces in these calls pass no progress callback at all.
  dir.write("two.bin", pattern(2 * kChunk));
  const auto two = Snapshot::copy_with_progress(dir.path(), "two.bin", kMostBytes, kNever, {});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two->chunk(2 * kChunk), "");
  dir.write("empty.bin", "");
  const auto empty = Snapshot::copy_with_progress(dir.path(), "empty.bin", kMostBytes, kNever, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(*empty->chunk(0), "");
  EXPECT_EQ(empty->chunk(kChunk).error().message(), "invalid file chunk offset");
}

TEST(Snapshot, Limits) {
  const vok_test::TempDir dir;
  dir.write("eleven.txt", "01234567890");
  // The limit is given in bytes but the message counts whole MiB, so a limit of 10 bytes reads as
  // 0.
  EXPECT_EQ(
      Snapshot::copy_with_progress(dir.path(), "eleven.txt", 10, kNever, {}).error().message(),
      "file exceeds the 0 MiB view limit");
  // A file that grows past the limit while it is copied.
  const auto path = dir.write("growing.bin", pattern(3 * kCopyBuffer));
  // The file starts at three buffers, under the limit of four, so the check of its size at the
  // start lets it through. Two more buffers arrive after the first is copied, making five, and the
  // copy itself must stop. The message differs from the one above, which tells the two checks
  // apart.
  const auto grown = Snapshot::copy_with_progress(
      dir.path(), "growing.bin", 4 * kCopyBuffer, kNever, [&](const Progress& p) {
        // The amount done equals one buffer only once in a copy, so the file grows once and not at
        // every report.
        if (p.phase == "copying" && p.done == kCopyBuffer) append(path, pattern(2 * kCopyBuffer));
      });
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "file exceeds the view limit");
  EXPECT_TRUE(grown.error().is<Error::Format>());
  // A path that climbs out of the root is an error of the path, while a folder in place of a file
  // is an error of reading.
  EXPECT_TRUE(Snapshot::copy_with_progress(dir.path(), "../x", kMostBytes, kNever, {})
                  .error()
                  .is<Error::Path>());
  std::filesystem::create_directories(dir.path() / "folder");
  EXPECT_TRUE(Snapshot::copy_with_progress(dir.path(), "folder", kMostBytes, kNever, {})
                  .error()
                  .is<Error::Io>());
}

TEST(Snapshot, FilesThatChangeAreTakenAgain) {
  const vok_test::TempDir dir;
  const auto path = dir.write("log.txt", pattern(2 * kCopyBuffer));
  int retries = 0;
  const auto changing = Snapshot::copy_with_progress(
      dir.path(), "log.txt", kMostBytes, kNever, [&](const Progress& p) {
        if (p.phase == "retrying") {
          ++retries;
          EXPECT_EQ(p.done, 0u);
          EXPECT_EQ(p.total, 0u);
        }
        // The byte is added while the copy is being verified, when the copying is already over,
        // and again at each new attempt, so no attempt can succeed.
        if (p.phase == "verifying" && p.done == kCopyBuffer) append(path, "x");
      });
  ASSERT_FALSE(changing);
  EXPECT_EQ(changing.error().message(), "The file is changing; try again when it is saved");
  // Two retries after the first attempt: a file that keeps changing is given up, not followed for
  // ever.
  EXPECT_EQ(retries, 2);
  // A file that changes once is copied again and then taken as it is.
  bool changed = false;
  // The flag lets only the first report change the file, so the second attempt finds it at rest.
  const auto once = Snapshot::copy_with_progress(dir.path(), "log.txt", kMostBytes, kNever,
                                                 [&](const Progress& p) {
                                                   if (!changed && p.phase == "copying") {
                                                     changed = true;
                                                     append(path, "y");
                                                   }
                                                 });
  ASSERT_TRUE(once) << once.error();
  // The size is asked for afresh because the bytes added by the failed attempts above are still in
  // the file.
  const auto now = *probe(dir.path(), "log.txt");
  EXPECT_EQ(once->size(), now.first);
}

TEST(Snapshot, Cancellation) {
  const vok_test::TempDir dir;
  dir.write("f.bin", pattern(3 * kCopyBuffer));
  // The flag is shared between the callback and the copy and is atomic, so it may be set while the
  // copy runs.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto cut =
      Snapshot::open_progress(dir.path(), "f.bin", kMostBytes, flag, [&](const Progress& p) {
        // Setting it only at the verification shows that cancelling still works after all bytes
        // have been copied.
        if (p.phase == "verifying") flag->store(true);
      });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Opening cancelled");
  EXPECT_TRUE(cut.error().is<Error::Input>());
  // With the flag cleared the same file opens, so a cancelled attempt leaves nothing that blocks
  // the next.
  flag->store(false);
  EXPECT_TRUE(Snapshot::open_progress(dir.path(), "f.bin", kMostBytes, flag, {}));
}

TEST(Snapshot, Probes) {
  const vok_test::TempDir dir;
  const auto path = dir.write("a.txt", "hello");
  // A probe gives the size and a 64-character mark of the file's state; two probes of an untouched
  // file must give the same mark, or each look would seem a change.
  const auto one = *probe(dir.path(), "a.txt");
  EXPECT_EQ(one.first, 5u);
  EXPECT_EQ(one.second.size(), 64u);
  EXPECT_EQ(probe(dir.path(), "a.txt")->second, one.second);
  // UTIME_OMIT leaves the access time alone and only the modification time is set. The size and
  // bytes are the same as before, so the mark must differ through the file's times and not its
  // content.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_NE(probe(dir.path(), "a.txt")->second, one.second);
  EXPECT_TRUE(probe(dir.path(), "none.txt").error().is<Error::Io>());
}

}  // namespace
}  // namespace vok_files::snapshot
