// Reading and writing the ZIP archive of a package with libarchive, entry by entry in memory.
//
// Reading counts what it inflates against the package's bounds as the bytes arrive: an
// entry's declared size is never used to reserve memory or to judge the bound, because a
// hostile archive declares whatever it likes. Writing leaves every entry's modification time
// unset: the ZIP writer turns a time before 1980 into the earliest MS-DOS time, 1980-01-01
// 00:00:00 (date 0x0021, time 0), in any time zone, and writes no timestamps of its own.
#include <locale.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"
#include "vok_files/package/package.hpp"
#include "vok_files/xml/lexer.hpp"
#include "vok_os/archive_library.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_files::package {

namespace {

using ZipLibrary = vok_os::archive_library::Calls;

// The library, or null where it cannot be opened.
const ZipLibrary* loaded_zip_library() {
  return vok_os::archive_library::calls();
}

// The library where a read or a write has checked that it is there.
const ZipLibrary& zip_library() {
  return *loaded_zip_library();
}

constexpr std::string_view kNoLibrary = vok_os::archive_library::kUnavailable;

struct ReadDeleter {
  void operator()(archive* a) const { zip_library().read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { zip_library().write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { zip_library().entry_free(e); }
};

std::string reason(archive* a) {
  const char* text = zip_library().error_string(a);
  return text ? vok_core::text::lossy_utf8(text) : "unknown error";
}

Error format_error(std::string message) {
  return Error::format(std::move(message));
}

// libarchive converts entry names between UTF-8 and the calling thread's locale, which is
// "C" in a program that never set one, where every non-ASCII name fails to convert. For the
// time of a read or a write the thread uses the UTF-8 locale; nothing else of the process
// changes.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8) old_ = ::uselocale(utf8);
  }
  ~Utf8Names() {
    if (old_) ::uselocale(old_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t old_{};
};

std::optional<std::string> entry_name(archive_entry* entry) {
  if (const char* utf8 = zip_library().entry_pathname_utf8(entry)) return std::string(utf8);
  return std::nullopt;
}

la_ssize_t append_output(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

constexpr std::string_view kContentTypes = "[Content_Types].xml";

// The relationship parts and the content types, which a read never leaves packed.
bool bookkeeping(std::string_view name) {
  return name == kContentTypes || name.ends_with(".rels");
}

constexpr std::string_view kBudgetRefused =
    "the office files open at once are too large: try again when the others are done";

}  // namespace

UnpackedBudget::UnpackedBudget(std::uint64_t bytes, std::chrono::milliseconds wait)
    : bytes_(bytes), pieces_(static_cast<std::size_t>(bytes >> 20)), wait_(wait) {}

Status UnpackedBudget::Share::hold(std::uint64_t total) {
  if (total > budget_->bytes_)
    return std::unexpected(Error::format(
        fmt::format("the file is too large to open here: it would need more than {} MiB",
                    budget_->bytes_ >> 20)));
  if (held() >= total) return {};
  const auto missing = static_cast<std::size_t>((total - held() + kPiece - 1) / kPiece);
  // Only a share that holds nothing waits (for all it needs at once): one that holds some and
  // waited for more could wait on another that waits on it.
  auto pieces = pieces_.empty() ? budget_->pieces_.acquire_until(
                                      vok_os::sync::CancelToken::never(),
                                      vok_os::sync::Clock::now() + budget_->wait_, missing)
                                : budget_->pieces_.try_acquire(missing);
  if (!pieces) return std::unexpected(Error::format(std::string(kBudgetRefused)));
  pieces_.push_back(std::move(*pieces));
  held_ += static_cast<std::uint64_t>(missing) * kPiece;
  return {};
}

namespace {

// The unpacked size the archive's entries declare, at most the bound of one package (read
// through the central directory; nothing is inflated). 0 when the archive does not open.
std::uint64_t declared_size(std::string_view bytes, std::uint64_t leave_over) {
  std::unique_ptr<archive, ReadDeleter> a(zip_library().read_new());
  if (!a) return 0;
  zip_library().read_support_format_zip_seekable(a.get());
  if (zip_library().read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return 0;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  for (std::size_t n = 0; n <= kMostParts; ++n) {
    const int r = zip_library().read_next_header(a.get(), &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    if (const la_int64_t size = zip_library().entry_size(entry);
        size > 0 && (static_cast<std::uint64_t>(size) <= leave_over ||
                     bookkeeping(entry_name(entry).value_or(""))))
      total += static_cast<std::uint64_t>(size);
    if (total >= kMostUnpacked) return kMostUnpacked;
  }
  return total;
}

}  // namespace

UnpackedBudget& UnpackedBudget::process() {
  // Never destroyed: packages held by threads still running at exit may give permits back.
  static UnpackedBudget* const budget = new UnpackedBudget(kProcessUnpacked, kBudgetWait);
  return *budget;
}

Result<Package> Package::read(std::string_view bytes, UnpackedBudget& budget,
                              std::uint64_t leave_over) {
  if (!loaded_zip_library())
    return std::unexpected(format_error(fmt::format("not an Office file ({})", kNoLibrary)));
  const Utf8Names names;
  std::unique_ptr<archive, ReadDeleter> a(zip_library().read_new());
  if (!a) return std::unexpected(format_error("not an Office file (out of memory)"));
  zip_library().read_support_format_zip_seekable(a.get());
  if (zip_library().read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(format_error(fmt::format("not an Office file ({})", reason(a.get()))));
  Package package;
  package.budget = std::make_shared<UnpackedBudget::Share>(budget);
  // What the parts say they unpack to is held first, waiting for it while nothing is held;
  // what they really unpack to beyond that is held as it comes, or refused.
  VOK_TRY(package.budget->hold(declared_size(bytes, leave_over)));
  std::uint64_t unpacked = 0;
  std::size_t entries = 0;
  std::string buffer(65536, '\0');
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = zip_library().read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (entries == 0 && package.parts.empty())
        return std::unexpected(
            format_error(fmt::format("not an Office file ({})", reason(a.get()))));
      return std::unexpected(format_error(fmt::format("a damaged part ({})", reason(a.get()))));
    }
    if (++entries > kMostParts)
      return std::unexpected(format_error("the file has more than 10,000 parts"));
    auto named = entry_name(entry);
    if (!named)
      return std::unexpected(format_error("a damaged part (a part name does not read as UTF-8)"));
    std::string name = std::move(*named);
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    if (const la_int64_t declared = zip_library().entry_size(entry);
        declared > 0 && static_cast<std::uint64_t>(declared) > leave_over && !bookkeeping(name)) {
      // Its data is passed over by the next header's read.
      package.parts.push_back(Part{std::move(name), std::string(), nullptr, true});
      continue;
    }
    std::string content;
    const std::uint64_t at_start = unpacked;
    // The declared size is only a hint (it is never trusted): at most what the bound leaves.
    if (const la_int64_t declared = zip_library().entry_size(entry); declared > 0) {
      const std::uint64_t hint =
          std::min<std::uint64_t>(static_cast<std::uint64_t>(declared), kMostUnpacked - unpacked);
      VOK_TRY(package.budget->hold(at_start + hint));
      content.reserve(static_cast<std::size_t>(hint));
    }
    for (;;) {
      const la_ssize_t n = zip_library().read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0)
        return std::unexpected(format_error(fmt::format("a damaged part ({})", reason(a.get()))));
      unpacked += static_cast<std::uint64_t>(n);
      if (unpacked > kMostUnpacked)
        return std::unexpected(format_error("the file unpacks to more than 256 MiB"));
      VOK_TRY(
          package.budget->hold(std::max<std::uint64_t>(unpacked, at_start + content.capacity())));
      content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    package.parts.push_back(Part{std::move(name), std::move(content), nullptr, false});
  }
  return package;
}

namespace {

// An archive opened on `bytes` at the header of the first entry named `name`.
Result<std::unique_ptr<archive, ReadDeleter>> open_entry(std::string_view bytes,
                                                         std::string_view name) {
  if (!loaded_zip_library())
    return std::unexpected(format_error(fmt::format("not an Office file ({})", kNoLibrary)));
  const Utf8Names names;
  std::unique_ptr<archive, ReadDeleter> a(zip_library().read_new());
  if (!a) return std::unexpected(format_error("not an Office file (out of memory)"));
  zip_library().read_support_format_zip_seekable(a.get());
  if (zip_library().read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(format_error(fmt::format("not an Office file ({})", reason(a.get()))));
  for (std::size_t n = 0; n <= kMostParts; ++n) {
    archive_entry* entry = nullptr;
    const int r = zip_library().read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(format_error(fmt::format("a damaged part ({})", reason(a.get()))));
    if (entry_name(entry) == std::optional<std::string>(std::string(name))) return a;
  }
  return std::unexpected(format_error(fmt::format("the file has no {}", name)));
}

}  // namespace

Result<PartStream> PartStream::open(std::string_view bytes, std::string_view name) {
  auto a = VOK_TRY(open_entry(bytes, name));
  PartStream stream;
  stream.archive_ = std::shared_ptr<void>(
      a.release(), [](void* p) { zip_library().read_free(static_cast<archive*>(p)); });
  return stream;
}

Result<std::string_view> PartStream::next() {
  auto* a = static_cast<archive*>(archive_.get());
  if (buffer_.empty()) buffer_.resize(1u << 16);
  const la_ssize_t n = zip_library().read_data(a, buffer_.data(), buffer_.size());
  if (n < 0) return std::unexpected(format_error(fmt::format("a damaged part ({})", reason(a))));
  unpacked_ += static_cast<std::uint64_t>(n);
  if (unpacked_ > kMostUnpacked)
    return std::unexpected(format_error("the file unpacks to more than 256 MiB"));
  return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
}

Status Package::unpack(std::string_view bytes, std::string_view name) {
  Part* part = nullptr;
  for (auto& p : parts)
    if (p.name == name && p.packed) {
      part = &p;
      break;
    }
  if (!part) return {};
  auto stream = VOK_TRY(PartStream::open(bytes, name));
  const std::uint64_t before = budget ? budget->held() : 0;
  std::string content;
  for (;;) {
    const std::string_view piece = VOK_TRY(stream.next());
    if (piece.empty()) break;
    if (budget) VOK_TRY(budget->hold(before + content.size() + piece.size()));
    content.append(piece);
  }
  part->content = std::move(content);
  part->packed = false;
  return {};
}

Error damaged(std::string_view name) {
  return Error::format(
      fmt::format("{} is damaged (it ends inside an element or its tags do not match); VOK "
                  "changes only office files it can read whole",
                  name));
}

bool Package::has(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return true;
  return false;
}

void Spliced::keep(std::size_t at, std::size_t count) {
  if (count == 0) return;
  size += count;
  if (!pieces.empty() && pieces.back().from_base && pieces.back().at + pieces.back().size == at) {
    pieces.back().size += count;
    return;
  }
  pieces.push_back(Piece{true, at, count});
}

void Spliced::add(std::string_view text) {
  if (text.empty()) return;
  size += text.size();
  if (!pieces.empty() && !pieces.back().from_base &&
      pieces.back().at + pieces.back().size == own.size()) {
    pieces.back().size += text.size();
  } else {
    pieces.push_back(Piece{false, own.size(), text.size()});
  }
  own.append(text);
}

std::string Spliced::joined(std::string_view base_text) const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  for (const auto& piece : pieces)
    out.append((piece.from_base ? base_text : std::string_view(own)).substr(piece.at, piece.size));
  return out;
}

void Package::set_spliced(std::string_view name, Spliced content) {
  auto shared = std::make_shared<const Spliced>(std::move(content));
  for (auto& p : parts)
    if (p.name == name) {
      p.content.clear();
      p.content.shrink_to_fit();
      p.spliced = std::move(shared);
      return;
    }
  parts.push_back(Part{std::string(name), std::string(), std::move(shared), false});
}

Result<std::string_view> Package::text(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name != name) continue;
    if (p.spliced)
      return std::unexpected(format_error(fmt::format("{} is being written anew", name)));
    if (p.packed) return std::unexpected(format_error(fmt::format("{} is not unpacked", name)));
    if (!vok_core::text::valid_utf8(p.content))
      return std::unexpected(format_error(fmt::format("{} is not UTF-8", name)));
    return std::string_view(p.content);
  }
  return std::unexpected(format_error(fmt::format("the file has no {}", name)));
}

std::optional<std::string_view> Package::text_opt(std::string_view name) const {
  auto t = text(name);
  if (!t) return std::nullopt;
  return *t;
}

void Package::set(std::string_view name, std::string content) {
  for (auto& p : parts) {
    if (p.name == name) {
      if (!damaged_replaced && !p.content.empty() &&
          (name.ends_with(".xml") || name.ends_with(".rels")) && !xml::whole(p.content))
        damaged_replaced = std::string(name);
      p.content = std::move(content);
      p.spliced = nullptr;
      return;
    }
  }
  parts.push_back(Part{std::string(name), std::move(content), nullptr, false});
}

void Package::remove(std::string_view name) {
  std::erase_if(parts, [&](const Part& p) { return p.name == name; });
}

Result<std::string> Package::write() const {
  if (damaged_replaced) return std::unexpected(damaged(*damaged_replaced));
  for (const auto& p : parts)
    if (p.packed)  // a view's package: it is never written
      return std::unexpected(format_error(fmt::format("{} was not unpacked", p.name)));
  std::vector<const Part*> order;
  order.reserve(parts.size());
  for (const auto& p : parts)
    if (p.name == kContentTypes) order.push_back(&p);
  for (const auto& p : parts)
    if (p.name != kContentTypes) order.push_back(&p);
  std::unordered_set<std::string_view> names;
  for (const Part* p : order)
    if (!names.insert(p->name).second)
      return std::unexpected(format_error(fmt::format("a second part named {}", p->name)));

  if (!loaded_zip_library()) return std::unexpected(format_error(std::string(kNoLibrary)));
  const Utf8Names utf8_names;
  std::unique_ptr<archive, WriteDeleter> a(zip_library().write_new());
  if (!a) return std::unexpected(format_error("out of memory"));
  const auto failed = [&] { return std::unexpected(format_error(reason(a.get()))); };
  if (zip_library().write_set_format_zip(a.get()) != ARCHIVE_OK) return failed();
  if (zip_library().write_set_options(a.get(),
                                      "zip:compression=deflate,zip:compression-level=6,"
                                      "zip:hdrcharset=UTF-8") != ARCHIVE_OK)
    return failed();
  zip_library().write_set_bytes_per_block(a.get(), 0);
  std::string out;
  if (zip_library().write_open2(a.get(), &out, nullptr, append_output, nullptr, nullptr) !=
      ARCHIVE_OK)
    return failed();
  std::unique_ptr<archive_entry, EntryDeleter> entry(zip_library().entry_new());
  for (const Part* p : order) {
    zip_library().entry_clear(entry.get());
    zip_library().entry_set_pathname_utf8(entry.get(), p->name.c_str());
    zip_library().entry_set_filetype(entry.get(), AE_IFREG);
    zip_library().entry_set_perm(entry.get(), 0644);
    const std::uint64_t size = p->spliced ? p->spliced->size : p->content.size();
    zip_library().entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    if (zip_library().write_header(a.get(), entry.get()) != ARCHIVE_OK) return failed();
    const auto write_all = [&](std::string_view data) {
      std::size_t at = 0;
      while (at < data.size()) {
        const la_ssize_t n = zip_library().write_data(a.get(), data.data() + at, data.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (p->spliced) {
      for (const auto& piece : p->spliced->pieces)
        if (!write_all(std::string_view(piece.from_base ? p->spliced->base : p->spliced->own)
                           .substr(piece.at, piece.size)))
          return failed();
    } else if (!write_all(p->content)) {
      return failed();
    }
    if (zip_library().write_finish_entry(a.get()) != ARCHIVE_OK) return failed();
  }
  if (zip_library().write_close(a.get()) != ARCHIVE_OK) return failed();
  return out;
}

}  // namespace vok_files::package
