// The model-account store: the record file, the private folders and the account keys, with
// one lock per folder for every change.
#include "vok_connect/model_accounts/model_accounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "vok_connect/model_accounts/leases.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"

namespace vok_connect::model_accounts {

namespace json = vok_core::json;
namespace fs = std::filesystem;

namespace {

// Keeps accounts as records in one JSON file, with a folder and a stored secret for each id. Every
// change takes the lock, reads the whole file, edits one record and writes the whole list back;
// plain reads take no lock. An account moves between Reconnecting and Active, then to Removing,
// and ends as a record marked removed that stays in the file. The revision rises when access is
// cut or replaced, which lets activate() turn away a sign-in begun against an earlier one.
constexpr std::size_t kMostLive = 32;
// records() refuses a revision at or above this, so adding one to an accepted revision cannot wrap
// to zero.
constexpr std::uint64_t kRevisionLimit = 18446744073709551613ull;  // 2^64 - 3
// "accounts.json" is read whole and held while it is parsed: a file grown or planted huge would
// otherwise take the process's memory. (It is also never read through a link: one planted
// there would have the accounts read from another file of the planter's choosing.)
constexpr std::uint64_t kFileLimit = 16 * 1024 * 1024;
// create() puts an empty file of this name into the folder of an account made without a key.
constexpr const char* kMarker = ".vok-setup-unused";

ConnectError provider_error(std::string_view text) {
  return ConnectError::Provider{std::string(text)};
}
ConnectError removed_error() {
  return ConnectError::NotConnected{"This account was removed."};
}

struct Locks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>> table;
};

// Stores for the same folder share one mutex. The table holds weak pointers, so a mutex lives as
// long as some ModelAccounts holds it, and expired entries are swept on each call to keep the
// table from growing.
std::shared_ptr<std::mutex> lock_for(const fs::path& folder) {
  static Locks locks;
  std::lock_guard guard(locks.mutex);
  std::erase_if(locks.table, [](const auto& e) { return e.second.expired(); });
  auto& weak = locks.table[folder.string()];
  if (auto live = weak.lock()) return live;
  auto made = std::make_shared<std::mutex>();
  weak = made;
  return made;
}

// What is at `path`, not following a link: none when nothing is there.
ConnectResult<std::optional<struct stat>> look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return std::unexpected(ConnectError(vok_os::IoError::last_os_error()));
}

// The pointer goes into the caller's vector, so it holds only while that vector is not resized.
// Records marked removed are passed over.
ModelAccount* live_record(std::vector<ModelAccount>& records, std::string_view id) {
  for (auto& r : records)
    if (r.id == id && !r.removed) return &r;
  return nullptr;
}

}  // namespace

// create, key, replace_key and finish_remove must all build the same name; changing the format
// would leave keys already stored out of reach.
std::string secret_name(std::string_view id) {
  return fmt::format("model-account:{}", id);
}

// Trims first, then counts Unicode scalars and not bytes: 80 letters "é" take 160 bytes and pass,
// while a name of spaces trims to nothing and is refused.
ConnectResult<std::string> valid_name(std::string_view name) {
  const std::string_view trimmed = vok_core::text::trim_white_space(name);
  const auto refuse = std::unexpected(provider_error("Use a name of 1 to 80 characters."));
  // Must come before the count and the loop, which both decode the text as UTF-8.
  if (!vok_core::text::valid_utf8(trimmed)) return refuse;
  const std::size_t n = vok_core::text::scalar_count(trimmed);
  if (n < 1 || n > 80) return refuse;
  for (std::size_t i = 0; i < trimmed.size();) {
    const char32_t c = vok_core::text::next_scalar(trimmed, i);
    // Refuses control characters: those below 0x20, and 0x7f to 0x9f. A newline (0x0a) inside the
    // name is caught here, since trimming takes only the ends.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return refuse;
  }
  return std::string(trimmed);
}

// An id is the provider, a tilde and a UUID text. Neither half can hold a slash or a dot, which
// matters because the id is also used as a folder name under the store.
ConnectResult<void> validate_id(std::string_view id, std::string_view provider) {
  const std::size_t tilde = id.find('~');
  if (tilde == std::string_view::npos || id.substr(0, tilde) != provider ||
      !is_provider_name(provider) || !is_uuid_text(id.substr(tilde + 1)))
    return std::unexpected(provider_error("Invalid account identity."));
  return {};
}

ConnectResult<void> private_directory(const fs::path& path) {
  // look() does not follow links, so a link here is refused even when it points to a directory.
  auto st = VOK_TRY(look(path));
  if (st && !S_ISDIR(st->st_mode))
    return std::unexpected(provider_error("The account folder is not a directory."));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ConnectError(vok_os::IoError::from_errno(ec.value())));
  // Set on every call, because the mode of a new directory depends on the umask and an existing
  // one may be wider.
  if (::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(ConnectError(vok_os::IoError::last_os_error()));
  return {};
}

ModelAccounts ModelAccounts::open(const fs::path& store,
                                  std::shared_ptr<secrets::Secrets> secrets) {
  std::error_code ec;
  // Resolving the path lets two spellings of one store reach the same entry in lock_for. When it
  // cannot be resolved, the path is used as given.
  fs::path base = fs::canonical(store, ec);
  if (ec) base = store;
  fs::path folder = base / "model-accounts";
  auto lock = lock_for(folder);
  return ModelAccounts(std::move(folder), std::move(secrets), std::move(lock));
}

// Takes no lock itself: the changing methods call it with lock_ held, and std::mutex cannot be
// locked twice by one thread. The list includes records marked removed.
ConnectResult<std::vector<ModelAccount>> ModelAccounts::records() const {
  auto file = vok_os::fs::File::open(folder_ / "accounts.json", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!file) {
    // Only a missing file means no accounts. Any other failure is returned, because treating it as
    // an empty list would let the next change write over the existing records.
    if (file.error().kind() == vok_os::IoErrorKind::not_found) return std::vector<ModelAccount>{};
    return std::unexpected(ConnectError(file.error()));
  }
  const std::string text = VOK_TRY(vok_os::fs::read_bounded(std::move(*file), kFileLimit));
  auto parsed = json::from_text<std::vector<ModelAccount>>(text);
  if (!parsed) return std::unexpected(provider_error("Could not read model accounts."));
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const auto& r = (*parsed)[i];
    // One bad record fails the whole read, so callers can rely on every id in the list being well
    // formed and unique.
    VOK_TRY(validate_id(r.id, r.provider));
    bool repeated = r.revision >= kRevisionLimit;
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = (*parsed)[j].id == r.id;
    if (repeated) return std::unexpected(provider_error("Duplicate model account record."));
  }
  return std::move(*parsed);
}

// Replaces the whole list, so callers must pass every record, the removed ones too. A changing
// method calls it with lock_ held.
ConnectResult<void> ModelAccounts::write(const std::vector<ModelAccount>& records) const {
  VOK_TRY(private_directory(folder_));
  auto text = json::to_text(records);
  if (!text) return std::unexpected(provider_error("Could not save model accounts."));
  // The folder must exist by now, as the temporary file is made in it; the random name keeps two
  // writes from sharing one.
  const fs::path temp = folder_ / (vok_core::ids::random_uuid() + ".tmp");
  VOK_TRY(vok_os::fs::write_replace(folder_ / "accounts.json", temp, *text, 0600));
  return {};
}

ConnectResult<std::vector<ModelAccount>> ModelAccounts::list() const {
  auto all = VOK_TRY(records());
  std::erase_if(all, [](const ModelAccount& r) { return r.removed; });
  return all;
}

ConnectResult<ModelAccount> ModelAccounts::find(std::string_view id) const {
  for (auto& r : VOK_TRY(list()))
    if (r.id == id) return std::move(r);
  return std::unexpected(
      ConnectError::NotConnected{"This account was removed. Choose an account in Models."});
}

ConnectResult<std::optional<std::string>> ModelAccounts::key(std::string_view id) const {
  const ModelAccount r = VOK_TRY(find(id));
  // An account being reconnected or removed gives an empty optional, not an error, even if its key
  // is still stored.
  if (r.state != AccountState::Active) return std::optional<std::string>{};
  return secrets_->get(secret_name(id));
}

// Never creates the folder: a missing one gives ENOENT, and a link is refused instead of followed.
ConnectResult<fs::path> ModelAccounts::directory(std::string_view id) const {
  const ModelAccount r = VOK_TRY(find(id));
  VOK_TRY(validate_id(id, r.provider));
  fs::path dir = folder_ / std::string(id);
  auto st = VOK_TRY(look(dir));
  if (!st) return std::unexpected(ConnectError(vok_os::IoError::from_errno(ENOENT)));
  if (S_ISLNK(st->st_mode)) return std::unexpected(provider_error("The account folder is a link."));
  return dir;
}

// Can be repeated with the same setup: the id is built from provider and setup, so a second call
// finds the first record and returns it unchanged, ignoring the new name and key. With a key the
// account starts Active; without one it starts Reconnecting and waits for activate().
ConnectResult<ModelAccount> ModelAccounts::create(std::string_view provider, std::string_view setup,
                                                  std::string_view name,
                                                  std::optional<std::string> key) const {
  const std::string id = fmt::format("{}~{}", provider, setup);
  VOK_TRY(validate_id(id, provider));
  std::lock_guard guard(*lock_);
  auto all = VOK_TRY(records());
  for (const auto& r : all)
    if (r.id == id) {
      // The kept record of a removed account stops a late call for the same setup from bringing it
      // back.
      if (r.removed)
        return std::unexpected(
            ConnectError::Cancelled{"This setup was removed. Start Add account again."});
      return r;
    }
  // Accounts in the Removing state still count until finish_remove() marks them removed. With 32
  // live records the next create is refused.
  if (std::count_if(all.begin(), all.end(), [](const auto& r) { return !r.removed; }) >=
      static_cast<std::ptrdiff_t>(kMostLive))
    return std::unexpected(provider_error("Remove an account before adding another."));
  VOK_TRY(private_directory(folder_));
  const fs::path dir = folder_ / id;
  VOK_TRY(private_directory(dir));
  if (!key) {
    const fs::path marker = dir / kMarker;
    auto f =
        vok_os::fs::File::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!f) return std::unexpected(ConnectError(f.error()));
  }
  ModelAccount record{id,   std::string(provider),
                      "",   std::nullopt,
                      1,    key ? AccountState::Active : AccountState::Reconnecting,
                      false};
  if (!vok_core::text::trim_white_space(name).empty()) {
    record.name = VOK_TRY(valid_name(name));
  } else {
    // Counts removed records too, so a removal does not make a number come round again. The first
    // account of a provider is "Account 2", and one added after it is "Account 3".
    const auto same = std::count_if(all.begin(), all.end(),
                                    [&](const auto& r) { return r.provider == provider; });
    record.name = fmt::format("Account {}", 2 + same);
  }
  // The key is stored before the record, so no Active record is written without its key. If the
  // write fails, the key is taken out again; should that fail too, its error is returned in place
  // of the write's.
  if (key) VOK_TRY(secrets_->set(secret_name(id), *key));
  all.push_back(record);
  if (auto written = write(all); !written) {
    if (key) VOK_TRY(secrets_->remove(secret_name(id)));
    return std::unexpected(written.error());
  }
  return record;
}

// Leaves the revision alone, so renaming does not cancel a sign-in in progress.
ConnectResult<ModelAccount> ModelAccounts::rename(std::string_view id,
                                                  std::string_view name) const {
  const std::string valid = VOK_TRY(valid_name(name));
  std::lock_guard guard(*lock_);
  auto all = VOK_TRY(records());
  ModelAccount* r = live_record(all, id);
  if (!r) return std::unexpected(removed_error());
  r->name = valid;
  const ModelAccount out = *r;
  VOK_TRY(write(all));
  return out;
}

// Completes a sign-in begun with the record `seen`. The first identity is stored, a later one must
// match it apart from ASCII case, and an account that has an identity cannot be activated without
// one. An account with none on either side just becomes Active.
ConnectResult<ModelAccount> ModelAccounts::activate(const ModelAccount& seen,
                                                    std::optional<std::string> identity) const {
  std::lock_guard guard(*lock_);
  auto all = VOK_TRY(records());
  ModelAccount* r = live_record(all, seen.id);
  if (!r) return std::unexpected(removed_error());
  // For example, a sign-in that saw revision 2 is refused once begin_remove() has raised it to 3.
  if (r->revision != seen.revision || r->state == AccountState::Removing)
    return std::unexpected(ConnectError::Cancelled{"This sign-in is no longer active."});
  bool stored = false;
  if (identity && !r->identity) {
    r->identity = std::move(identity);
    stored = true;
  } else if (identity && r->identity) {
    if (!vok_core::text::equals_ignore_ascii_case(*identity, *r->identity))
      return std::unexpected(
          ConnectError::Refused{"That is a different account. Add it with Add account."});
    r->identity = std::move(identity);
    stored = true;
  } else if (!identity && r->identity) {
    return std::unexpected(
        ConnectError::Refused{"Could not verify this account. Try signing in again."});
  }
  // A name that starts with "Account " is taken as the one create() generates and gives way to the
  // identity.
  if (stored && r->name.starts_with("Account ")) r->name = *r->identity;
  r->state = AccountState::Active;
  const ModelAccount out = *r;
  VOK_TRY(write(all));
  return out;
}

ConnectResult<ModelAccount> ModelAccounts::begin_reconnect(std::string_view id) const {
  std::lock_guard guard(*lock_);
  auto all = VOK_TRY(records());
  ModelAccount* r = live_record(all, id);
  if (!r) return std::unexpected(removed_error());
  if (r->state == AccountState::Removing)
    return std::unexpected(provider_error("Finish removing this account first."));
  // Only the step from Active raises the revision. Calling again while Reconnecting keeps it, so a
  // sign-in already under way can still finish.
  if (r->state == AccountState::Active) {
    ++r->revision;
    r->state = AccountState::Reconnecting;
  }
  const ModelAccount out = *r;
  VOK_TRY(write(all));
  return out;
}

ConnectResult<ModelAccount> ModelAccounts::replace_key(std::string_view id,
                                                       std::string_view key) const {
  std::lock_guard guard(*lock_);
  auto all = VOK_TRY(records());
  ModelAccount* r = live_record(all, id);
  if (!r) return std::unexpected(removed_error());
  // begin_reconnect() must come first, and no lease may be held, so the key is not swapped while a
  // request counts as using the account.
  if (r->state != AccountState::Reconnecting || active(id) > 0)
    return std::unexpected(
        provider_error("This account is busy. Try again when its request finishes."));
  VOK_TRY(secrets_->set(secret_name(id), key));
  // Makes activate() refuse a sign-in begun during the same reconnect: Active at 4 becomes
  // Reconnecting at 5, then Active at 6.
  ++r->revision;
  r->state = AccountState::Active;
  const ModelAccount out = *r;
  VOK_TRY(write(all));
  return out;
}

// First half of removal: key() stops giving out the key at once, while the secret and folder stay
// until finish_remove(). Repeating it changes nothing in the record.
ConnectResult<ModelAccount> ModelAccounts::begin_remove(std::string_view id) const {
  std::lock_guard guard(*lock_);
  auto all = VOK_TRY(records());
  ModelAccount* r = live_record(all, id);
  if (!r) return std::unexpected(removed_error());
  if (r->state != AccountState::Removing) {
    ++r->revision;
    r->state = AccountState::Removing;
  }
  const ModelAccount out = *r;
  VOK_TRY(write(all));
  return out;
}

ConnectResult<void> ModelAccounts::finish_remove(std::string_view id) const {
  std::lock_guard guard(*lock_);
  auto all = VOK_TRY(records());
  ModelAccount* r = nullptr;
  // Looks at removed records as well, unlike live_record, so finishing a removal twice succeeds,
  // as does an id with no record.
  for (auto& x : all)
    if (x.id == id) r = &x;
  if (!r) return {};
  if (r->state != AccountState::Removing)
    return std::unexpected(provider_error("Stop account access before removing it."));
  if (r->removed) return {};
  // Checked before anything is deleted, so the key and folder outlast the leases held on them.
  if (active(id) > 0) return std::unexpected(provider_error("This account is still in use."));
  VOK_TRY(secrets_->remove(secret_name(id)));
  const fs::path dir = folder_ / std::string(id);
  auto st = VOK_TRY(look(dir));
  if (st) {
    if (S_ISLNK(st->st_mode))
      return std::unexpected(provider_error("The account folder is a link."));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(ConnectError(vok_os::IoError::from_errno(ec.value())));
  }
  // Marked last: if deleting the secret or folder fails, the record stays in Removing and the call
  // can be made again. The id is kept for create() to recognise, while the name and identity are
  // cleared.
  r->removed = true;
  ++r->revision;
  r->name.clear();
  r->identity.reset();
  return write(all);
}

}  // namespace vok_connect::model_accounts
