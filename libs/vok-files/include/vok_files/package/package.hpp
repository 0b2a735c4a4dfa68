// An Office Open XML package (a workbook or a Word document) held in memory as the ordered
// list of its ZIP entries, and the text operations on its two bookkeeping parts: the
// relationship parts ("_rels/*.rels") and "[Content_Types].xml".
//
// The package never interprets a part beyond these operations: the formats change only the
// parts they must, and every other part goes back into the new archive with its bytes and
// its place unchanged. That is what lets an office file be edited in place without losing
// what the system does not understand (drawings, comments, custom XML, macro parts).
//
// Invariants: parts keep the order of the archive's central directory; a part set anew goes
// to the end; `set` never makes a second part of a name that is present; names are exact
// byte strings ("word/document.xml", "[Content_Types].xml", no leading "/"); directory
// entries are never parts. Writing puts "[Content_Types].xml" first and every other part in
// package order, each Deflate-compressed at level 6 and dated 1980-01-01 00:00:00, so
// writing the same package twice gives the same bytes.
//
// Reading is bounded: at most 10,000 entries, and at most 256 MiB unpacked in all, counted
// while inflating (the sizes an archive declares are never trusted), so a small file that
// unpacks to gigabytes is refused before it can take the memory. A package belongs to the one
// format call that read or made it and is never shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/error.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_files::package {

inline constexpr std::size_t kMostParts = 10000;
inline constexpr std::uint64_t kMostUnpacked = 256ull << 20;
// The unpacked bytes all packages alive in the process may hold together: a read that would
// pass it waits for others to be released, up to kBudgetWait, and then fails ("the office
// files open at once are too large: try again when the others are done").
inline constexpr std::uint64_t kProcessUnpacked = 512ull << 20;
inline constexpr std::chrono::seconds kBudgetWait{30};

// A budget of unpacked bytes shared by the packages read against it, counted in whole MiB: a
// package holds what it unpacked until it (and every copy of it) goes.
class UnpackedBudget {
 public:
  UnpackedBudget(std::uint64_t bytes, std::chrono::milliseconds wait);
  // The process's: kProcessUnpacked, waited on for kBudgetWait.
  static UnpackedBudget& process();

  // What one package (and its copies) holds of a budget: `hold` takes more of it, so that
  // what a reader builds from the package (its document model) is counted too.
  class Share {
   public:
    explicit Share(UnpackedBudget& budget) : budget_(&budget) {}
    // Holds at least `total` bytes in all: Error::Format "the file is too large to open here:
    // it would need more than {n} MiB" when `total` is beyond the whole budget, the refusal
    // above when the rest is not free: a share that holds nothing yet waits for it (up to the
    // budget's wait), one that holds some does not (it could wait on a share that waits on
    // it).
    Status hold(std::uint64_t total);
    std::uint64_t held() const { return held_; }

   private:
    static constexpr std::uint64_t kPiece = 1ull << 20;
    UnpackedBudget* budget_;
    std::vector<vok_os::sync::Semaphore::Permit> pieces_;
    std::uint64_t held_ = 0;
  };

 private:
  std::uint64_t bytes_;
  vok_os::sync::Semaphore pieces_;
  std::chrono::milliseconds wait_;
};

// A part's new content made of pieces, most of them runs of its old text: written into the
// archive piece by piece, so an edit of one paragraph of a large part never holds a second
// copy of it. Runs of the base that follow each other are one piece.
struct Spliced {
  struct Piece {
    bool from_base = true;  // base[at, at + size), else own[at, at + size)
    std::size_t at = 0, size = 0;
  };
  std::string base;
  std::string own;
  std::vector<Piece> pieces;
  std::uint64_t size = 0;

  void keep(std::size_t at, std::size_t count);
  void add(std::string_view text);
  // The whole content in one text, the base runs taken from `base_text` (`base` itself, or
  // the text the pieces were made from before it moved there).
  std::string joined(std::string_view base_text) const;
};

struct Part {
  std::string name;
  std::string content;
  // When set, the part's content (`content` is then empty): see Spliced.
  std::shared_ptr<const Spliced> spliced = nullptr;
  // A part the read left packed (`Package::read` with `leave_over`): its content is read
  // later, as a stream (`PartStream`) or whole (`Package::unpack`).
  bool packed = false;
};

// The uncompressed bytes of one entry of an archive, piece by piece, never held whole.
class PartStream {
 public:
  // The first entry of that name: Error::Format "not an Office file ({reason})", "the file
  // has no {name}".
  static Result<PartStream> open(std::string_view bytes, std::string_view name);
  // The next piece (a view that lives until the next call), empty at the end: Error::Format
  // "a damaged part ({reason})", "the file unpacks to more than 256 MiB".
  Result<std::string_view> next();

 private:
  std::shared_ptr<void> archive_;
  std::string buffer_;
  std::uint64_t unpacked_ = 0;
};

class Package {
 public:
  // The parts of a ZIP archive in central directory order. Error::Format "not an Office file
  // ({reason})", "a damaged part ({reason})" (an encrypted entry, damaged data, a checksum
  // that does not match), "the file has more than 10,000 parts", "the file unpacks to more
  // than 256 MiB" or the process budget's refusal (above). Each part is read into a buffer of
  // its declared size (within what is left of the bounds), never one grown by doubling.
  // A part whose declared size is above `leave_over` is left packed (and holds nothing),
  // except the relationship parts and the content types.
  static Result<Package> read(std::string_view bytes,
                              UnpackedBudget& budget = UnpackedBudget::process(),
                              std::uint64_t leave_over = UINT64_MAX);
  // Reads a part left packed from the same bytes, held from the package's share like the
  // others (its errors are the read's).
  Status unpack(std::string_view bytes, std::string_view name);

  bool has(std::string_view name) const;
  // The content of the first part of that name, which must be UTF-8 (a byte-order mark is
  // kept): Error::Format "the file has no {name}" or "{name} is not UTF-8". The view lives
  // until the part is set or removed.
  Result<std::string_view> text(std::string_view name) const;
  // The same, or none in either case.
  std::optional<std::string_view> text_opt(std::string_view name) const;
  // Replaces the content of the first part of that name in its place, or appends the part.
  // An XML part (".xml", ".rels") replaced while it was not whole (`xml::whole`: cut off
  // inside an element, say) is remembered, and `write` refuses: a change spliced into a part
  // the reader had to guess at could garble what lies around it. A part whose content was
  // moved out (empty) is not judged: its reader judges it.
  void set(std::string_view name, std::string content);
  // The same with content in pieces; `text` then finds no text for the part. Not judged for
  // damage: its maker judges its base.
  void set_spliced(std::string_view name, Spliced content);
  // Drops every part of that name.
  void remove(std::string_view name);
  // The bytes of a complete ZIP archive (see above). Error::Format with the writer's message,
  // also for two parts of one name; "{name} is damaged (it ends inside an element or its
  // tags do not match); VOK changes only office files it can read whole" after a damaged
  // part was replaced.
  Result<std::string> write() const;

  std::vector<Part> parts;
  // The share of the budget of unpacked bytes this package holds (copies share it); none
  // for a package made in memory.
  std::shared_ptr<UnpackedBudget::Share> budget;
  // The first damaged XML part that was replaced, if any.
  std::optional<std::string> damaged_replaced;
};

// The refusal of a change to the damaged part `name` (see Package::set).
Error damaged(std::string_view name);

// A relationship of a relationships part: its Id, Type and Target, as written (unescaped).
struct Relationship {
  std::string id, type, target;
  friend bool operator==(const Relationship&, const Relationship&) = default;
};

// Every Relationship element (any prefix) that has an Id and a Target, in document order.
std::vector<Relationship> relationships(std::string_view rels);
// The relationships of a part as its relationships part lists them (none when that part is
// missing or not UTF-8); "" is the package's own.
std::vector<Relationship> relationships_of(const Package& package, std::string_view part);
// The first relationship whose type ends with `suffix` ("/styles"), or null.
const Relationship* first_of_type(const std::vector<Relationship>& rels, std::string_view suffix);
// The first "rId{n}" that no relationship of the text has.
std::string next_rel_id(std::string_view rels);
// The relationships text with `element` before its last "</Relationships>"; a root written as
// one empty-element tag is opened first. None when the text has no Relationships root.
std::optional<std::string> add_relationship(std::string_view rels, std::string_view element);
// The relationships part of a part: "{dir}/_rels/{file}.rels", "_rels/{file}.rels" at the top.
std::string rels_path(std::string_view part);
// `Override` of "/{part}" with `content_type` (both escaped: a name holding & < or " written
// verbatim would leave [Content_Types].xml malformed, the package corrupted) before the last
// "</Types>",
// unless an entry with that part name is there already or there is no "</Types>".
std::string add_override(std::string_view content_types, std::string_view part,
                         std::string_view content_type);
// The text without the first `Override` element of "/{part}".
std::string remove_override(std::string_view content_types, std::string_view part);
// `insert` placed before the last "</{tag}>", or none when the text has no such tag.
std::optional<std::string> insert_before_close(std::string_view xml, std::string_view tag,
                                               std::string_view insert);
// A relationship target resolved against the part that holds it: "/x" is "x", "." and empty
// segments are skipped, ".." never climbs above the package root; nothing is percent-decoded.
std::string resolve(std::string_view base, std::string_view target);

}  // namespace vok_files::package
