// libarchive opened on first use: every call is found, and each name is bound to the call it
// says (an archive written through the table reads back through it, entry for entry).
#include <gtest/gtest.h>

#include <string>

#include "vok_os/archive_library.hpp"

namespace vok_os::archive_library {
namespace {

// libarchive's write callback: `out` is the client pointer given to write_open2. Returning n
// reports the whole block as taken; a smaller count would make libarchive offer the rest again.
la_ssize_t append(archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// Writes one regular file `name` holding `body` in the format `set_format` chooses.
std::string write_one(const Calls& c, int (*set_format)(archive*), const char* name,
                      const std::string& body) {
  std::string out;
  archive* a = c.write_new();
  EXPECT_EQ(set_format(a), ARCHIVE_OK);
  // Zero turns off libarchive's output blocking, so data is not gathered into fixed-size blocks
  // before it reaches append.
  EXPECT_EQ(c.write_set_bytes_per_block(a, 0), ARCHIVE_OK);
  EXPECT_EQ(c.write_open2(a, &out, nullptr, append, nullptr, nullptr), ARCHIVE_OK);
  archive_entry* e = c.entry_new();
  c.entry_set_pathname_utf8(e, name);
  c.entry_set_filetype(e, AE_IFREG);
  c.entry_set_perm(e, 0640);
  // The size has to be set before write_header, because the tar header records it ahead of the
  // data.
  c.entry_set_size(e, static_cast<la_int64_t>(body.size()));
  EXPECT_EQ(c.write_header(a, e), ARCHIVE_OK);
  EXPECT_EQ(c.write_data(a, body.data(), body.size()), static_cast<la_ssize_t>(body.size()));
  EXPECT_EQ(c.write_finish_entry(a), ARCHIVE_OK);
  // Closing writes the end of the archive, such as zip's central directory, through append, so it
  // must come before `out` is returned.
  EXPECT_EQ(c.write_close(a), ARCHIVE_OK);
  c.entry_free(e);
  c.write_free(a);
  return out;
}

TEST(ArchiveLibrary, EveryCallIsFoundAndBoundToItsName) {
  const Calls* c = calls();
  ASSERT_NE(c, nullptr) << kUnavailable;
  EXPECT_EQ(calls(), c) << "looked up once";

  struct Case {
    const char* format;
    int (*set_format)(archive*);
    // The seekable zip reader starts from the central directory at the end of the archive, which
    // works here because read_open_memory can seek.
    int (*support)(archive*);
  } cases[] = {
      {"gnutar", c->write_set_format_gnutar, c->read_support_format_tar},
      {"zip", c->write_set_format_zip, c->read_support_format_zip_seekable},
  };
  const std::string body = "four score and seven";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.format);
    const std::string bytes = write_one(*c, k.set_format, "folder/notes.txt", body);
    archive* a = c->read_new();
    ASSERT_EQ(k.support(a), ARCHIVE_OK);
    // libarchive reads straight from this buffer without copying it, so `bytes` must stay alive
    // and unchanged until read_free.
    ASSERT_EQ(c->read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << c->error_string(a);
    archive_entry* e = nullptr;
    ASSERT_EQ(c->read_next_header(a, &e), ARCHIVE_OK) << c->error_string(a);
    EXPECT_STREQ(c->entry_pathname_utf8(e), "folder/notes.txt");
    EXPECT_STREQ(c->entry_pathname(e), "folder/notes.txt");
    EXPECT_EQ(c->entry_filetype(e), AE_IFREG);
    EXPECT_EQ(c->entry_hardlink(e), nullptr);
    EXPECT_EQ(c->entry_perm(e), 0640u);
    ASSERT_TRUE(c->entry_size_is_set(e));
    EXPECT_EQ(c->entry_size(e), static_cast<la_int64_t>(body.size()));
    // Eight bytes more than the 20-byte body, so that an entry delivering too much shows up as n
    // above 20 instead of being cut to fit.
    std::string read(body.size() + 8, '\0');
    const la_ssize_t n = c->read_data(a, read.data(), read.size());
    ASSERT_EQ(n, static_cast<la_ssize_t>(body.size()));
    read.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(read, body);
    // The end of the archive right after the first entry shows that write_one's archive holds that
    // entry alone.
    EXPECT_EQ(c->read_next_header(a, &e), ARCHIVE_EOF);
    c->read_free(a);
  }
}

}  // namespace
}  // namespace vok_os::archive_library
