// Transaction manifests, archive plans and their checkpoints, and archived receipts read back.
#include "vok_design/archive/manifest.hpp"

#include "model/read_forms.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::history {

namespace {

namespace json = vok_core::json;

// These words stand for the kinds in JSON. They are part of a manifest's text, so changing one
// also changes the digest of manifests that hold such a claim.
constexpr auto kIdentityKinds =
    json::vocabulary<IdentityKind>({{"node", IdentityKind::node},
                                    {"component", IdentityKind::component},
                                    {"page", IdentityKind::page},
                                    {"style", IdentityKind::style},
                                    {"asset", IdentityKind::asset}});

constexpr auto kClaimTable = json::record<IdentityClaim>(
    "struct IdentityClaim", model::detail::kClosedObject, json::field("kind", &IdentityClaim::kind),
    json::field("id", &IdentityClaim::id));

}  // namespace

// These codecs come before the manifest table because its claims field is a list of IdentityClaim.
VOK_JSON_CODEC_FROM(IdentityKind, kIdentityKinds)
VOK_JSON_CODEC_FROM(IdentityClaim, kClaimTable)

}  // namespace vok_design::history

namespace vok_design::archive {

namespace {

namespace json = vok_core::json;

constexpr std::string_view kInvalidManifest = "Invalid transaction manifest";
constexpr std::string_view kInvalidCheckpoint = "Invalid archive checkpoint";
// Entry 0 is the receipt and the claims follow from 1, so next_entry can reach one more than the
// number of claims. With three claims the entries are 0 to 3, and a finished checkpoint says 4.
constexpr std::uint64_t kMostNextEntry = kMostClaims + 1;

// The manifest's digest is taken over the text built from these fields, so adding, dropping or
// renaming one gives the same transaction another digest, and checkpoints that carry the old
// digest no longer match.
constexpr auto kManifestTable =
    json::record<TransactionManifest>("struct TransactionManifest", model::detail::kClosedObject,
                                      json::field("version", &TransactionManifest::version),
                                      json::field("project_id", &TransactionManifest::project_id),
                                      json::field("document_id", &TransactionManifest::document_id),
                                      json::field("receipt", &TransactionManifest::receipt),
                                      json::field("claims", &TransactionManifest::claims));

constexpr auto kCheckpointTable = json::record<ArchiveCheckpoint>(
    "struct ArchiveCheckpoint", model::detail::kClosedObject,
    json::field("version", &ArchiveCheckpoint::version),
    json::field("manifest_digest", &ArchiveCheckpoint::manifest_digest),
    json::field("base_root", &ArchiveCheckpoint::base_root),
    json::field("staged_root", &ArchiveCheckpoint::staged_root),
    json::field("next_entry", &ArchiveCheckpoint::next_entry));

// Exactly 64 lowercase hexadecimal digits.
bool digest_text(std::string_view text) {
  return auth_map::valid_address(text);
}
// No root at all is valid, as when an archive begins without an earlier one; a root that is
// present must be a full digest.
bool root_text(const std::optional<std::string>& root) {
  return !root || digest_text(*root);
}

// The shape rules a checkpoint meets with or without a plan: the version, its roots, the
// expected base, the bound on its next entry and the two-root rule.
bool checkpoint_shape(const ArchiveCheckpoint& c, std::string_view manifest_digest,
                      const std::optional<std::string>& expected_base, std::uint64_t most_next) {
  if (c.version != 1 || c.manifest_digest != manifest_digest) return false;
  if (!root_text(c.base_root) || !root_text(c.staged_root)) return false;
  if (c.base_root != expected_base) return false;
  if (c.next_entry > most_next) return false;
  // Before the first entry nothing has been inserted, so the staged root must still be the base,
  // and both may be absent.
  if (c.next_entry == 0) return c.staged_root == c.base_root;
  // Once an entry is in, there must be a staged root, even if the base was absent. For example, no
  // base with next_entry 2 needs a staged digest.
  return c.staged_root.has_value();
}

bool is_apply(const Receipt& receipt) {
  return std::holds_alternative<history::actions::Apply>(receipt.action.value);
}

// Depends on the numeric order of two enums: each identity kind's namespace must be its own value
// plus one. Reordering either enum, or inserting a value in only one, would file claims under the
// wrong namespace.
auth_map::Namespace space_of(history::IdentityKind kind) {
  return static_cast<auth_map::Namespace>(static_cast<std::uint8_t>(kind) + 1);
}

}  // namespace

VOK_JSON_CODEC_FROM(TransactionManifest, kManifestTable)
VOK_JSON_CODEC_FROM(ArchiveCheckpoint, kCheckpointTable)

Result<TransactionManifest> TransactionManifest::create(std::string project_id,
                                                        std::string document_id, Receipt receipt,
                                                        const ClaimSet& claims) {
  // The claims keep the set's iteration order, which validate then requires to be the order of
  // IdentityClaimOrder.
  TransactionManifest m{1, std::move(project_id), std::move(document_id), std::move(receipt),
                        std::vector<IdentityClaim>(claims.begin(), claims.end())};
  VOK_TRY(m.validate());
  return m;
}

// Ties the parts together: the receipt must belong to the same document, and only an Apply receipt
// may carry claims. For every other action the list must be empty. All refusals give the same
// message, so the text does not tell which rule failed.
Status TransactionManifest::validate() const {
  const bool ok = version == 1 && encoding::valid_id(project_id) &&
                  encoding::valid_id(document_id) && receipt.document_id == document_id &&
                  history::valid_for_archive(receipt) &&
                  (is_apply(receipt) ? claims.size() <= kMostClaims : claims.empty());
  if (!ok) return fail(kInvalidManifest);
  const history::IdentityClaimOrder before;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (!encoding::valid_id(claims[i].id)) return fail(kInvalidManifest);
    // The order must be strict, which also rules out duplicates: for two equal claims before() is
    // false, and the manifest is refused. A given set of claims therefore has one accepted
    // sequence, and so one text and one digest.
    if (i > 0 && !before(claims[i - 1], claims[i])) return fail(kInvalidManifest);
  }
  return {};
}

// Validates again, since a manifest that was not built by create may arrive here. The digest
// covers exactly the bytes returned, and the size limit is applied to the encoded text, not to the
// number of claims.
Result<std::pair<std::string, std::string>> TransactionManifest::bytes_and_digest() const {
  VOK_TRY(validate());
  std::string bytes = VOK_TRY(model::canonical_text(*this));
  if (bytes.size() > kMostManifestBytes) return fail("Transaction manifest exceeds its limit");
  std::string digest = encoding::hash(bytes);
  return std::pair{std::move(bytes), std::move(digest)};
}

// Compares a manifest with the key it was looked up by. Only the command id is taken from the
// receipt, because validate has already shown that the receipt's document id equals the
// manifest's.
Status TransactionManifest::verify_binding(std::string_view project, std::string_view document,
                                           std::string_view command_id) const {
  VOK_TRY(validate());
  if (project_id != project || document_id != document || receipt.command_id != command_id)
    return fail("Archive manifest identity does not match its key");
  return {};
}

// For use without a plan: the number of entries is unknown here, so next_entry is only held to the
// largest count any manifest can have. ArchivePlan::validate_checkpoint applies the exact bound.
Status ArchiveCheckpoint::validate_shape(std::string_view digest,
                                         const std::optional<std::string>& expected_base) const {
  if (!digest_text(manifest_digest) ||
      !checkpoint_shape(*this, digest, expected_base, kMostNextEntry))
    return fail(kInvalidCheckpoint);
  return {};
}

// Orders two checkpoints by progress. At equal progress they must agree on the staged root: 3
// against 5 is true, while 5 against 5 with different roots is false both ways. The manifest
// digest and base root are not compared, so the caller must know that both belong to the same
// archive run.
bool ArchiveCheckpoint::no_later_than(const ArchiveCheckpoint& other) const {
  if (next_entry != other.next_entry) return next_entry < other.next_entry;
  return staged_root == other.staged_root;
}

// Fails for an invalid or oversized manifest, as bytes_and_digest checks both. The receipt's text
// is encoded once here and becomes the value of entry 0.
Result<ArchivePlan> ArchivePlan::of(const TransactionManifest& manifest) {
  auto [bytes, digest] = VOK_TRY(manifest.bytes_and_digest());
  std::string receipt = VOK_TRY(model::canonical_text(manifest.receipt));
  return ArchivePlan(std::move(digest), std::move(receipt), manifest);
}

// Sets both roots to the same value with next_entry 0, which is the only starting state that
// checkpoint_shape accepts.
Result<ArchiveCheckpoint> ArchivePlan::begin(const std::optional<std::string>& root) const {
  if (!root_text(root)) return fail("Invalid archive root");
  return ArchiveCheckpoint{1, digest_, root, root, 0};
}

// Has three outcomes: an error for a checkpoint that does not fit this plan, false while entries
// remain, and true when all are in.
Result<bool> ArchivePlan::validate_checkpoint(
    const ArchiveCheckpoint& checkpoint, const std::optional<std::string>& expected_base) const {
  if (!checkpoint_shape(checkpoint, digest_, expected_base, entries()))
    return fail(kInvalidCheckpoint);
  return checkpoint.next_entry == entries();
}

// Requires n below entries(). Entry 0 stores the receipt's text under its command id; entry n
// stores the manifest's digest under claim n - 1, so a claimed identity leads back to the
// transaction that claimed it.
std::pair<auth_map::Key, std::string> ArchivePlan::entry(std::uint64_t n) const {
  const TransactionManifest& m = *manifest_;
  if (n == 0)
    return {auth_map::Key{m.project_id, m.document_id, auth_map::Namespace::receipt,
                          m.receipt.command_id},
            receipt_};
  const IdentityClaim& claim = m.claims[n - 1];
  return {auth_map::Key{m.project_id, m.document_id, space_of(claim.kind), claim.id}, digest_};
}

// Works out one bounded step without storing anything. An empty result means the archive is
// complete. The checkpoint's own base is passed as the expected one, so this does not show that
// the base is still current; that comparison is left to the caller.
Result<std::optional<ArchiveStep>> ArchivePlan::prepare_step(
    const ArchiveCheckpoint& checkpoint, const auth_map::NodeReader& read) const {
  if (VOK_TRY(validate_checkpoint(checkpoint, checkpoint.base_root)))
    return std::optional<ArchiveStep>();
  const std::uint64_t first = checkpoint.next_entry;
  // The last step may be short: with 4 entries and next_entry 3, end is 4, only entry 3 is
  // inserted, and the following call returns empty.
  const std::uint64_t end = std::min(entries(), first + kEntriesPerStep);
  // Starts empty on each call, so nodes from an earlier step are reachable only through read. The
  // caller must have stored them before asking for the next step.
  auth_map::StagedMap staged;
  std::optional<std::string> root = checkpoint.staged_root;
  for (std::uint64_t n = first; n < end; ++n) {
    auto [key, value] = entry(n);
    // Each insert builds on the root the previous one returned; the last root covers the whole
    // step.
    root = VOK_TRY(staged.insert(root, key, std::move(value), read));
  }
  // Only the staged root and next_entry advance. The base stays as it was, so later checks can
  // still compare it.
  ArchiveStep step{ArchiveCheckpoint{1, digest_, checkpoint.base_root, root, end},
                   std::map<std::string, std::string, std::less<>>(staged.staged_nodes().begin(),
                                                                   staged.staged_nodes().end())};
  return std::optional<ArchiveStep>(std::move(step));
}

Result<std::optional<Receipt>> read_receipt(std::string_view project_id,
                                            std::string_view document_id,
                                            const std::optional<std::string>& root,
                                            std::string_view command_id,
                                            const auth_map::NodeReader& read) {
  // Nothing is ever staged in this map, so the lookup sees only nodes that read supplies.
  const auth_map::StagedMap stored_only;
  const auth_map::Key key{std::string(project_id), std::string(document_id),
                          auth_map::Namespace::receipt, std::string(command_id)};
  const auto value = VOK_TRY(stored_only.get(root, key, read));
  return parse_receipt(value, document_id, command_id);
}

// A missing value is a normal answer, an empty optional, and not an error. The project is not
// compared here; in read_receipt only the lookup key ties the receipt to it.
Result<std::optional<Receipt>> parse_receipt(const std::optional<std::string>& value,
                                             std::string_view document_id,
                                             std::string_view command_id) {
  if (!value) return std::optional<Receipt>();
  const json::Doc doc = VOK_TRY(model::unique_json(*value));
  auto receipt = model::read_parsed<Receipt>(doc);
  if (!receipt) return fail("Invalid archived receipt: " + receipt.error().message());
  // A well-formed receipt can still sit under the wrong key, so its own ids are compared with
  // those asked for.
  if (!history::valid_for_archive(*receipt) || receipt->document_id != document_id ||
      receipt->command_id != command_id)
    return fail("Archived receipt does not match its identity");
  return std::optional<Receipt>(std::move(*receipt));
}

}  // namespace vok_design::archive
