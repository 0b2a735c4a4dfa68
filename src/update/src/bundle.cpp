// Page bundle records, their checks and the update folder (bundle.hpp).
#include "vok_update/bundle.hpp"
#include "steps.hpp"
#include "tar_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/url.hpp"

namespace vok_update {

namespace json = vok_core::json;
namespace fs = std::filesystem;

// Turns release records into checked data and keeps verified releases on disk. A manifest is
// parsed, then validated against the application's settings, and only then may stage() unpack its
// archive into a private folder and rename that to "staged". read_saved() later repeats the
// signature, manifest and file checks from disk, so it relies on nothing remembered from staging.
// The small marker files follow one pattern: write a ".new" file, sync it, rename it, sync the
// folder. Failures come back as error values, and the functions share no state except the update
// folder itself.
constexpr auto kLatest =
    json::record<Latest>("struct Latest", json::field("manifest", &Latest::manifest),
                         json::field("signature", &Latest::signature));
constexpr auto kAssetFile = json::record<AssetFile>(
    "struct AssetFile", json::field("path", &AssetFile::path),
    json::field("sha256", &AssetFile::sha256), json::field("size", &AssetFile::size));
// These strings are the keys in the signed JSON. A saved release keeps its manifest's bytes as
// received, so a key renamed here no longer matches releases already on disk.
constexpr auto kManifest = json::record<Manifest>(
    "struct Manifest", json::field("schema", &Manifest::schema),
    json::field("kind", &Manifest::kind), json::field("sequence", &Manifest::sequence),
    json::field("revision", &Manifest::revision), json::field("vok_native", &Manifest::vok_native),
    json::field("vok_assets", &Manifest::vok_assets),
    json::field("app_native", &Manifest::app_native),
    json::field("app_source", &Manifest::app_source),
    json::field("asset_contract", &Manifest::asset_contract),
    json::field("created_at", &Manifest::created_at),
    json::field("bundle_url", &Manifest::bundle_url),
    json::field("bundle_sha256", &Manifest::bundle_sha256),
    json::field("bundle_size", &Manifest::bundle_size),
    json::field("file_count", &Manifest::file_count), json::field("files", &Manifest::files));
VOK_JSON_CODEC_FROM(Latest, kLatest)
VOK_JSON_CODEC_FROM(AssetFile, kAssetFile)
VOK_JSON_CODEC_FROM(Manifest, kManifest)

namespace {

UpdateError fail(std::string text) {
  return UpdateError(std::move(text));
}

// Takes the code as a value so that a caller can save errno before close() has a chance to
// overwrite it.
UpdateError system_error(const std::string& what, int code) {
  return UpdateError(what + ": " + std::generic_category().message(code));
}

// Accepts letters of either case. The cast is needed because isxdigit() is undefined for negative
// char values.
bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Spelled out as ranges so the result does not depend on the locale. "/" is left out: a revision
// may not contain it, and validate_path() allows it separately.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The limit is tested after each piece, so at most one 64 KiB buffer beyond it is held in memory.
// A file of exactly the limit is accepted.
UpdateResult<std::string> read_bounded(const fs::path& file, std::size_t limit,
                                       std::string_view too_large) {
  std::ifstream in(file, std::ios::binary);
  // A failed stream open need not set errno; the fallback avoids an error text that reports
  // success.
  if (!in) return std::unexpected(system_error(file.string(), errno ? errno : ENOENT));
  std::string out;
  char buffer[65536];
  // The last, short piece makes read() fail yet still counts. For 70,000 bytes the first pass
  // takes 65,536, the second fails with 4,464 in the buffer, and the third finds nothing and ends
  // the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (out.size() > limit) return std::unexpected(fail(std::string(too_large)));
  }
  // Tells a real read error from the normal end of the file, which also stops the loop.
  if (in.bad()) return std::unexpected(system_error(file.string(), EIO));
  return out;
}

// Returns success only after the bytes were synced, which lets callers rename the file afterwards
// without exposing a half-written one. An existing file, such as a ".new" left by an interrupted
// run, is truncated, and a symbolic link at the final name is refused.
UpdateResult<void> write_synced(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(system_error(file.string(), errno));
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(system_error(file.string(), e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(system_error(file.string(), e));
  }
  ::close(fd);
  return {};
}

UpdateResult<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fail(dir.string() + ": " + ec.message()));
  // Set explicitly because creation is subject to the umask and the folder may already exist with
  // wider permissions. Parent folders created on the way keep their default mode.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(system_error(dir.string(), errno));
  return {};
}

}  // namespace

UpdateResult<Latest> read_latest(std::string_view bytes) {
  auto read = json::from_text<Latest>(bytes);
  if (!read) return std::unexpected(fail("invalid page update record: " + read.error().message()));
  return std::move(*read);
}

UpdateResult<Manifest> read_manifest(std::string_view bytes) {
  auto read = json::from_text<Manifest>(bytes);
  if (!read) return std::unexpected(fail("invalid page manifest: " + read.error().message()));
  return std::move(*read);
}

UpdateResult<void> https(std::string_view address) {
  auto url = vok_net::Url::parse(address);
  if (!url) return std::unexpected(fail(url.error()));
  if (url->scheme() != "https" || url->host().empty() || url->has_credentials())
    return std::unexpected(fail("page updates require a plain HTTPS address"));
  return {};
}

// White space cannot pass, so the newline that write_pending() adds can be trimmed off again
// without changing the revision.
bool valid_revision(std::string_view revision) {
  if (revision.empty() || revision.size() > 96) return false;
  for (const char c : revision)
    if (!name_char(c)) return false;
  return true;
}

// Runs on manifest paths and again on archive entries before they are joined to a folder.
// Requiring "web" or "consumer" as the first part also keeps a release from declaring
// "manifest.json" or "manifest.sig", which stage() writes itself.
UpdateResult<void> validate_path(std::string_view path) {
  if (path.empty() || path.size() > 240) return std::unexpected(fail("invalid page asset path"));
  for (const char c : path)
    if (static_cast<unsigned char>(c) > 0x7F || c == '\\')
      return std::unexpected(fail("invalid page asset path"));
  // Plain names joined by "/" give the path back exactly.
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  // "web/js/app.js" gives "web", "js" and "app.js". A leading, trailing or doubled slash leaves an
  // empty part, which the next check refuses.
  for (;;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const auto part : parts)
    if (part.empty() || part == "." || part == "..")
      return std::unexpected(fail("page asset path leaves its allowed roots"));
  if (parts[0] != "web" && parts[0] != "consumer")
    return std::unexpected(fail("page asset path leaves its allowed roots"));
  for (const char c : path)
    if (!name_char(c) && c != '/')
      return std::unexpected(fail("page asset path has unsupported characters"));
  return {};
}

// Checks what the manifest says, not the files themselves. Both stage() and read_saved() build on
// its results: unique paths, bounded sizes and well-formed digests.
UpdateResult<void> validate_manifest(const Config& config, const Manifest& m) {
  if (m.schema != 1 || m.kind != "vok-page-assets")
    return std::unexpected(fail("unsupported page manifest"));
  // Versions must be equal, not merely newer or older, so a release made for another build of the
  // program is refused.
  if (m.vok_native != config.vok_native || m.app_native != config.app_native ||
      m.asset_contract != config.asset_contract)
    return std::unexpected(fail("the page manifest is not compatible with this app"));
  if (m.sequence < 1 || !valid_revision(m.revision))
    return std::unexpected(fail("invalid page release revision"));
  if (m.bundle_size < 1 || m.bundle_size > kArchiveLimit)
    return std::unexpected(fail("invalid page archive size"));
  VOK_TRY(https(m.bundle_url));
  if (!hex64(m.bundle_sha256)) return std::unexpected(fail("invalid page archive digest"));
  // Settles the count before the loops below, which bounds their work to 512 entries.
  if (m.file_count != m.files.size() || m.file_count < 1 || m.file_count > 512)
    return std::unexpected(fail("invalid page file count"));
  for (const char* required :
       {"web/index.html", "web/js/app.js", "web/js/transport.js", "consumer/reduzuv.js"}) {
    bool found = false;
    for (const auto& f : m.files) found = found || f.path == required;
    if (!found) return std::unexpected(fail("page manifest is missing a required startup asset"));
  }
  // The views point into the manifest's own strings, which outlive this set.
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const auto& f : m.files) {
    VOK_TRY(validate_path(f.path));
    // insert() reports false for a path already seen, which is how a duplicate is found.
    if (!seen.insert(f.path).second || f.size > kFileLimit)
      return std::unexpected(fail("duplicate or oversized page asset"));
    if (f.size > UINT64_MAX - total) return std::unexpected(fail("page asset size overflow"));
    total += f.size;
    // Eight files of the largest size, 8,388,608 bytes, reach exactly 67,108,864 and pass; any
    // further byte is refused.
    if (total > kTotalLimit || !hex64(f.sha256))
      return std::unexpected(fail("invalid page asset digest or total size"));
  }
  return {};
}

// Syncing a file does not make its name durable: after a rename or an unlink the folder must be
// synced too, or a crash can bring the old entry back.
UpdateResult<void> sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(dir.string(), errno));
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0) return std::unexpected(system_error(dir.string(), e));
  return {};
}

// Expects a manifest that passed validate_manifest(). It compares neither the signature nor the
// digest of the whole archive, so the caller must have done that first. Each entry is still
// checked against the manifest, and nothing reaches "staged" unless all of them pass.
UpdateResult<void> stage(const Config& config, const Manifest& manifest,
                         std::string_view manifest_bytes, std::string_view signature,
                         std::string_view archive) {
  VOK_TRY(make_private_dir(config.dir));
  // The process id and sequence keep this folder apart from others: process 4312 staging sequence
  // 7 uses "stage-4312-7".
  const auto staging = config.dir / fmt::format("stage-{}-{}", ::getpid(), manifest.sequence);
  // Process ids are reused, so an earlier run may have left a folder of this name; its files must
  // not mix with the new ones.
  VOK_TRY(steps::remove_tree(staging));
  VOK_TRY(make_private_dir(staging));
  // The work sits in a lambda so that every early return inside it still reaches the cleanup at
  // the end.
  auto staged = [&]() -> UpdateResult<void> {
    // Keys and pointers refer into the manifest, which must stay unchanged while the archive is
    // read.
    std::map<std::string_view, const AssetFile*> declared;
    for (const auto& f : manifest.files) declared.emplace(f.path, &f);
    auto reader = VOK_TRY(tar::Reader::open(archive));
    std::set<std::string> written;
    for (;;) {
      const auto entry = VOK_TRY(reader.next());
      if (!entry) break;
      if (!entry->regular) return std::unexpected(fail("page archive contains a non-file entry"));
      if (!entry->path || !vok_core::text::valid_utf8(*entry->path))
        return std::unexpected(fail("page archive path is not UTF-8"));
      const std::string& path = *entry->path;
      VOK_TRY(validate_path(path));
      const auto it = declared.find(path);
      if (it == declared.end())
        return std::unexpected(fail("page archive contains an undeclared path"));
      // The size in the entry's header must match the declared one before the content is asked
      // for.
      if (written.contains(path) || entry->size > kFileLimit || entry->size != it->second->size)
        return std::unexpected(fail("page archive contains a duplicate or wrong-sized file"));
      const auto content = VOK_TRY(reader.content(it->second->size));
      if (content.size() != it->second->size)
        return std::unexpected(fail("page archive contains a duplicate or wrong-sized file"));
      // The digest is compared in memory, so a file with wrong content is not written even to the
      // staging folder.
      if (vok_core::hash::sha256_hex(content) != it->second->sha256)
        return std::unexpected(fail("page asset digest mismatch: " + path));
      const auto target = staging / path;
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(fail(target.parent_path().string() + ": " + ec.message()));
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      // Closing flushes the buffer, so a late failure such as a full disk shows in the check that
      // follows.
      out.close();
      if (!out) return std::unexpected(fail(target.string() + ": the file could not be written"));
      written.insert(path);
    }
    // Undeclared and repeated paths were refused above, so equal counts mean that every declared
    // file was written.
    if (written.size() != manifest.files.size())
      return std::unexpected(fail("page archive is missing declared files"));
    // Stored byte for byte, because the signature covers these exact bytes and read_saved()
    // verifies them again. Writing the parsed manifest out anew could change them.
    VOK_TRY(write_synced(staging / "manifest.json", manifest_bytes));
    VOK_TRY(write_synced(staging / "manifest.sig", vok_core::text::trim_ascii(signature)));
    VOK_TRY(sync_folder(staging));
    // A rename cannot replace a folder that still has files in it, so the earlier staged release
    // has to go first.
    VOK_TRY(steps::remove_tree(config.dir / "staged"));
    VOK_TRY(steps::rename_path(staging, config.dir / "staged"));
    return sync_folder(config.dir);
  }();
  std::error_code ec;
  fs::remove_all(staging, ec);  // gone already after the rename; a leftover is removed
  return staged;
}

// Lists regular files alone; folders, even empty ones, are not reported. Anything else, such as a
// link or a socket, makes the whole release invalid.
UpdateResult<std::set<std::string>> collect_files(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return std::unexpected(fail(folder.string() + ": " + ec.message()));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fail(folder.string() + ": " + ec.message()));
    // Looks at the entry itself without following it, so a link to a regular file is still
    // recognised as a link.
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(fail(it->path().string() + ": " + ec.message()));
    if (fs::is_symlink(status))
      return std::unexpected(fail("saved page release contains a symbolic link"));
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status))
      return std::unexpected(fail("saved page release contains an unsupported file"));
    out.insert(it->path().lexically_relative(folder).generic_string());
  }
  // A failed increment moves the iterator to the end and leaves the loop at once, so the error has
  // to be picked up here.
  if (ec) return std::unexpected(fail(folder.string() + ": " + ec.message()));
  return out;
}

// Compares in both directions: each declared file must be present with the right content, and no
// other file may be there. The result is the manifest that was read and verified here.
UpdateResult<Manifest> read_saved(const Config& config, const fs::path& folder) {
  const auto bytes = VOK_TRY(
      read_bounded(folder / "manifest.json", kRecordLimit, "saved page manifest is too large"));
  const auto signature = VOK_TRY(
      read_bounded(folder / "manifest.sig", kRecordLimit, "saved page signature is too large"));
  // The signature is proved over the raw bytes before they are parsed, so the JSON reader sees
  // only signed input.
  VOK_TRY(verify_signature(config.public_key, bytes, vok_core::text::trim_ascii(signature)));
  auto manifest = VOK_TRY(read_manifest(bytes));
  VOK_TRY(validate_manifest(config, manifest));
  for (const auto& f : manifest.files) {
    const auto content =
        VOK_TRY(read_bounded(folder / f.path, kFileLimit, "saved page asset failed verification"));
    if (content.size() != f.size || vok_core::hash::sha256_hex(content) != f.sha256)
      return std::unexpected(fail("saved page asset failed verification"));
  }
  const auto found = VOK_TRY(collect_files(folder));
  // These two belong to every saved release but are not listed in the manifest, so they are added
  // by hand.
  std::set<std::string> expected = {"manifest.json", "manifest.sig"};
  for (const auto& f : manifest.files) expected.insert(f.path);
  if (found != expected)
    return std::unexpected(fail("saved page release contains missing or undeclared files"));
  return manifest;
}

// A missing file reads as 0, which is below every valid sequence since those start at 1. A damaged
// file is an error rather than 0, so the mark is not lost silently.
UpdateResult<std::uint64_t> read_high_water(const fs::path& dir) {
  std::error_code ec;
  // When the existence test itself fails, the code goes on to the read, which then reports the
  // problem.
  if (!fs::exists(dir / "high-water", ec) && !ec) return std::uint64_t{0};
  const auto text =
      VOK_TRY(read_bounded(dir / "high-water", 256, "invalid page update high-water mark"));
  auto digits = vok_core::text::trim_ascii(text);
  // from_chars() takes no plus sign, so one is removed here: "+12" reads as 12, while "++12" is
  // refused below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Emptiness is tested first, since front() needs a character. The end check refuses "12x", and a
  // number too large for 64 bits sets the error code.
  if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() ||
      digits.front() == '+' || digits.front() == '-')
    return std::unexpected(fail("invalid page update high-water mark"));
  return v;
}

// Syncing before the rename means a crash leaves either the old mark or the complete new one. It
// stores whatever it is given: no comparison with the current mark is made here.
UpdateResult<void> write_high_water(const fs::path& dir, std::uint64_t sequence) {
  VOK_TRY(write_synced(dir / "high-water.new", fmt::format("{}\n", sequence)));
  VOK_TRY(steps::rename_path(dir / "high-water.new", dir / "high-water"));
  return sync_folder(dir);
}

// No marker is a normal answer and differs from a marker with bad content, which is an error.
UpdateResult<std::optional<std::string>> read_pending(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "pending", ec) && !ec) return std::optional<std::string>();
  const auto text = VOK_TRY(read_bounded(dir / "pending", 256, "invalid pending page revision"));
  const auto revision = vok_core::text::trim_ascii(text);
  if (!valid_revision(revision)) return std::unexpected(fail("invalid pending page revision"));
  return std::optional(std::string(revision));
}

UpdateResult<void> write_pending(const fs::path& dir, std::string_view revision) {
  // Refused before anything is written, because read_pending() would reject the same text later.
  if (!valid_revision(revision)) return std::unexpected(fail("invalid pending page revision"));
  VOK_TRY(write_synced(dir / "pending.new", std::string(revision) + "\n"));
  VOK_TRY(steps::rename_path(dir / "pending.new", dir / "pending"));
  return sync_folder(dir);
}

// Can be repeated: a marker that is already gone counts as success. After a real removal the
// folder is synced, so the marker does not return after a crash.
UpdateResult<void> clear_pending(const fs::path& dir) {
  if (::unlink((dir / "pending").c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_error((dir / "pending").string(), errno));
  }
  return sync_folder(dir);
}

}  // namespace vok_update
