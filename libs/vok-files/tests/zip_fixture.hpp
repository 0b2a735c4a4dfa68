// ZIP archives for the package tests, made with libarchive directly (stored or deflated
// entries, directory entries, encrypted entries), and a reader of the central directory
// written here from the format itself, so that what the package writes is checked by code
// that is not the package's.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vok_files::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  bool directory = false;
};

struct ZipOptions {
  bool stored = false;
  std::string passphrase;  // non-empty: every entry encrypted
};

inline ZipOptions stored() {
  ZipOptions o;
  o.stored = true;
  return o;
}
// An empty passphrase gives a plain archive, since make_zip takes emptiness to mean no encryption.
inline ZipOptions encrypted(std::string passphrase) {
  ZipOptions o;
  o.passphrase = std::move(passphrase);
  return o;
}

// The order of the libarchive calls matters: the format comes before its options, options and
// passphrase come before the open, and each header comes before its data.
inline std::string make_zip(const std::vector<ZipEntry>& entries, const ZipOptions& options = {}) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a,
                            options.stored ? "zip:compression=store" : "zip:compression=deflate");
  if (!options.passphrase.empty()) {
    archive_write_set_options(a, "zip:encryption=zipcrypt");
    archive_write_set_passphrase(a, options.passphrase.c_str());
  }
  // A block size of 0 turns blocking off, so the bytes reach the callback without padding at the
  // end of the archive.
  archive_write_set_bytes_per_block(a, 0);
  // The callback appends to out through the client pointer. It returns n to report that everything
  // was taken; a smaller or negative count would mean a short or failed write.
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* o, const void* d, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(d), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // A fixed time keeps the archive independent of the clock.
    archive_entry_set_mtime(entry, 1700000000, 0);
    // The size must be known before the header is written, as libarchive limits an entry's data to
    // it.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the central directory through the callback, so out is complete only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// An archive of `count` entries whose contents are each `size` zero bytes, written by hand
// around one raw Deflate stream made once, so that a large unpacked size costs little time.
inline std::string zeros_zip(std::size_t count, std::size_t size) {
  // Sizes and offsets go into 32-bit fields and the count into 16-bit ones, with no ZIP64 records,
  // so callers must keep the arguments and the whole archive within those ranges.
  const std::string zeros(size, '\0');
  z_stream z{};
  // Negative window bits select raw Deflate without zlib's header and trailer, which is the form a
  // ZIP entry holds.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so the single deflate call with Z_FINISH can
  // complete. The string is cut to the real length afterwards.
  std::string packed(deflateBound(&z, static_cast<uLong>(size)), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  // ZIP checksums the unpacked bytes, not the packed ones. All entries share the same content, so
  // one value serves them all.
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(size)));
  const auto le16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  // The low half goes first: 0x04034b50 becomes the bytes 50 4b 03 04, which read "PK\x03\x04".
  const auto le32 = [&](std::string& s, std::uint32_t v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
  };
  std::string out, central;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "part" + std::to_string(i) + ".xml";
    // Taken before the local header is appended, so it points at that header; for the first entry
    // it is 0.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Both kinds of header share their middle fields. The central one has an extra version in
    // front and 14 more bytes after the lengths, making 46 bytes before the name against 30 in the
    // local header. central_directory() relies on that 46.
    const auto header = [&](std::string& s, bool central_entry) {
      le32(s, central_entry ? 0x02014b50 : 0x04034b50);
      if (central_entry) le16(s, 20);
      le16(s, 20);
      le16(s, 0);
      le16(s, 8);
      le16(s, 0);
      le16(s, 0x21);
      le32(s, crc);
      le32(s, static_cast<std::uint32_t>(packed.size()));
      le32(s, static_cast<std::uint32_t>(size));
      le16(s, static_cast<std::uint32_t>(name.size()));
      le16(s, 0);
      if (central_entry) {
        le16(s, 0);
        le16(s, 0);
        le16(s, 0);
        le32(s, 0);
        le32(s, offset);
      }
      s += name;
    };
    header(out, false);
    out += packed;
    header(central, true);
  }
  // Measured before the directory is appended, since the end record must give where the directory
  // starts.
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<std::uint32_t>(count));
  le16(out, static_cast<std::uint32_t>(count));
  le32(out, static_cast<std::uint32_t>(central.size()));
  le32(out, central_at);
  le16(out, 0);
  return out;
}

// One entry of a central directory as stored.
struct CentralEntry {
  std::string name;
  std::uint16_t method = 0, time = 0, date = 0, flags = 0;
  std::uint32_t compressed = 0, size = 0;
  bool operator==(const CentralEntry&) const = default;
};

// Reads from the highest byte down, so the bytes 50 4b give 0x4b50. The cast to unsigned char
// stops bytes from 0x80 up from being sign-extended over the higher bits. The range is not checked
// here: at + bytes must lie within s, and bytes may be at most 4.
inline std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// The entries of the central directory, read from the end record; empty when there is none.
inline std::vector<CentralEntry> central_directory(std::string_view zip) {
  // Searched from the back because the end record comes last. Its fixed part is 22 bytes, and
  // checking for them covers the reads at +10 and +16 below.
  const std::size_t end = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string_view::npos || end + 22 > zip.size()) return {};
  const std::size_t count = le(zip, end + 10, 2);
  std::size_t at = le(zip, end + 16, 4);
  std::vector<CentralEntry> out;
  // The 46 bytes checked here cover every fixed field read in the body. A directory that is cut
  // off gives the entries read so far, while a wrong signature gives none at all.
  for (std::size_t i = 0; i < count && at + 46 <= zip.size(); ++i) {
    if (zip.substr(at, 4) != std::string_view("PK\x01\x02", 4)) return {};
    CentralEntry e;
    e.flags = static_cast<std::uint16_t>(le(zip, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
    e.time = static_cast<std::uint16_t>(le(zip, at + 12, 2));
    e.date = static_cast<std::uint16_t>(le(zip, at + 14, 2));
    e.compressed = le(zip, at + 20, 4);
    e.size = le(zip, at + 24, 4);
    const std::size_t name_len = le(zip, at + 28, 2), extra = le(zip, at + 30, 2),
                      comment = le(zip, at + 32, 2);
    // substr shortens a name that would run past the end of the archive.
    e.name = std::string(zip.substr(at + 46, name_len));
    out.push_back(std::move(e));
    // The three variable parts follow the fixed 46 bytes, so all of them must be skipped to land
    // on the next signature.
    at += 46 + name_len + extra + comment;
  }
  return out;
}

}  // namespace vok_files::testing
