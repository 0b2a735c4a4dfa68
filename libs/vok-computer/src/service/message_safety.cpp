// Message-draft safety, the service's part of it (the records are safety.hpp's): the hazard
// records and their file, the safety key, the recipient's seal, and the person's review,
// acknowledgement and "Check again".
#include "vok_computer/safety.hpp"

#include "shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "vok_computer/service.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/random.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_net/base64.hpp"

namespace vok_computer {

namespace json = vok_core::json;

namespace {

// These are the kind names kept in the hazard file. hazard_kind_name() spells the same words for
// status and review JSON, so a change must be made in both.
constexpr auto kHazardKind = json::vocabulary<HazardKind>({
    {"draft_present", HazardKind::draft_present},
    {"submitted_unconfirmed", HazardKind::submitted_unconfirmed},
});

// The names given here are the file's keys on disk. A repeated key is refused, so a damaged record
// cannot be read with one of two conflicting values picked silently.
constexpr auto kHazard = json::record<Hazard>(
    "struct Hazard", json::Policy{.refuse_repeated_keys = true}, json::field("kind", &Hazard::kind),
    json::field("app", &Hazard::app), json::field("window_identifier", &Hazard::window_identifier),
    json::field("conversation_identifier", &Hazard::conversation_identifier),
    json::field("composer_identifier", &Hazard::composer_identifier),
    json::field("recipient_mac", &Hazard::recipient_mac),
    json::field("created_at", &Hazard::created_at), json::field("effect_id", &Hazard::effect_id));

// A file with no hazard is a valid record meaning nothing is pending. initialize() refuses
// versions other than 1, so a change in layout needs a new number here and a reader for it.
constexpr auto kHazardFile = json::record<HazardFile>(
    "struct HazardFile", json::Policy{.refuse_repeated_keys = true},
    json::field("version", &HazardFile::version), json::field("hazard", &HazardFile::hazard));

constexpr const char* kOffNoKey =
    "the person turned the Computer off; stop using it and tell them what is left to do";

std::string os_error(int e) {
  return std::strerror(e);
}

// Writes `file` to `path` durably: a fresh private temporary beside it, synchronised, renamed
// over the path, and the folder synchronised after.
Text<void> write_durably(const std::filesystem::path& path, const HazardFile& file) {
  static std::atomic<std::uint64_t> counter{0};
  if (!path.has_parent_path())
    return std::unexpected(std::string("Computer safety path has no parent"));
  const std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("create Computer safety folder: " + ec.message());
  // The temporary must lie in the same folder, because a rename is atomic only within one file
  // system. Process id and counter keep two writers from choosing the same name, and O_EXCL below
  // refuses one that already exists.
  const std::filesystem::path temp = folder / (".computer-hazard-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(counter.fetch_add(1)));
  // Mode 0600 is needed as well as private: initialize() rejects a state file that gives group or
  // others any permission.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("create Computer safety state: " + os_error(errno));
  // Removes the temporary and passes the text on. It does not close the descriptor, so failures
  // before the close below must do that first.
  auto fail = [&](std::string text) -> Text<void> {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(std::move(text));
  };
  auto text = json::to_text(file);
  if (!text) {
    ::close(fd);
    return fail("encode Computer safety state: " + text.error().message());
  }
  std::string_view rest = *text;
  // A write may take only part of the text: if 100 of 240 bytes go out, the remaining 140 are
  // offered next. An interrupted call is simply repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the write's own error is saved before it; the sync steps
      // below do the same.
      const int e = errno;
      ::close(fd);
      return fail("write Computer safety state: " + os_error(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The contents must reach the disk before the rename. Otherwise a crash could leave the path
  // naming an empty or partial file in place of the old record.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("sync Computer safety state: " + os_error(e));
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail("replace Computer safety state: " + os_error(errno));
  // The rename itself is a change to the folder and can be lost in a crash until the folder is
  // synchronised. By now the path holds the new record, so fail() finds no temporary to remove and
  // just passes on the error.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("sync Computer safety folder: " + os_error(errno));
  const bool synced = ::fsync(dir) == 0;
  const int e = errno;
  ::close(dir);
  if (!synced) return fail("sync Computer safety folder: " + os_error(e));
  return {};
}

// Turns raw bytes into text for the recipient's seal and for review tokens.
std::string token_of(const unsigned char* bytes, std::size_t n) {
  return vok_net::base64(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

}  // namespace

VOK_JSON_CODEC_FROM(HazardKind, kHazardKind)
VOK_JSON_CODEC_FROM(Hazard, kHazard)
VOK_JSON_CODEC_FROM(HazardFile, kHazardFile)

std::string_view hazard_kind_name(HazardKind kind) {
  return kind == HazardKind::submitted_unconfirmed ? "submitted_unconfirmed" : "draft_present";
}

json::Value to_json(const HazardStatus& s) {
  return json::Value{{"kind", std::string(hazard_kind_name(s.kind))}, {"app", s.app}};
}

HazardStatus status_of(const Hazard& h) {
  // Only the kind and the app leave the record; window, conversation, composer and seal stay
  // inside the service.
  return HazardStatus{h.kind, h.app};
}

json::Value to_json(const MessageRecoveryReview& r) {
  return json::Value{
      {"app", r.app}, {"kind", std::string(hazard_kind_name(r.kind))}, {"token", r.token}};
}

std::string identity_of(const Element& e) {
  if (e.identifier) return *e.identifier;
  // Without an identifier the trimmed role and name stand in, so a "text area" named " Message "
  // becomes "text area:Message". Two elements with the same role and name share this identity.
  return detail::trimmed(e.role) + ":" + detail::trimmed(e.name);
}

bool matches_identifier(const Element& e, std::string_view identifier) {
  if (e.identifier && *e.identifier == identifier) return true;
  // The role and name form is tried even when the element has an identifier. A hazard recorded
  // under that form therefore still matches if the element later gains an identifier.
  return detail::trimmed(e.role) + ":" + detail::trimmed(e.name) == identifier;
}

// Compares the lists as counts, not as sets, so a second identical message is noticed. Before {a}
// and after {a, a}: the count of a goes 1, 0, -1, and the answer is true. Order does not matter,
// and fingerprints that disappeared are ignored.
bool has_new_fingerprint(const std::vector<std::string>& before,
                         const std::vector<std::string>& after) {
  std::map<std::string_view, long> count;
  for (const auto& b : before) ++count[b];
  for (const auto& a : after)
    if (--count[a] < 0) return true;
  return false;
}

std::array<std::uint8_t, 32> hmac_sha256(const std::array<std::uint8_t, 32>& key,
                                         std::string_view data) {
  // The key is shorter than SHA-256's 64-byte block: padded with zeros.
  std::string inner(64, '\x36'), outer(64, '\x5c');
  // Only the first 32 bytes are mixed with the key. The other 32 keep the plain pad value, which
  // is what a zero byte XORed with the pad gives.
  for (std::size_t i = 0; i < key.size(); ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  inner.append(data);
  // The outer hash covers the 32 raw bytes of the inner digest, not its hex text; using hex would
  // give a different seal and no stored one would match.
  const auto first = vok_core::hash::sha256(inner);
  outer.append(reinterpret_cast<const char*>(first.data()), first.size());
  return vok_core::hash::sha256(outer);
}

std::uint64_t unix_seconds() {
  const std::time_t now = std::time(nullptr);
  // A clock that fails (-1) or stands before 1970 gives 0 instead of wrapping to a huge unsigned
  // number.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// ---- the service's safety ----

Text<void> MessageSafety::initialize() {
  // Held to the end, so two first callers cannot both load the key and create the file. The state
  // lock is taken inside this one, so code holding the state lock must not call in here.
  std::lock_guard key_lock(key_mutex_);
  // A loaded key means the file was already read, and it is not read again. An error left by a
  // failed hazard write is still answered here, so callers stop before relying on the record in
  // memory.
  if (key_) {
    return service_.with_state([](ComputerService::State& s) -> Text<void> {
      if (s.safety_error) return std::unexpected(*s.safety_error);
      return {};
    });
  }
  if (!hazard_path_)
    return std::unexpected(std::string("this app did not configure message-draft safety"));
  if (!key_source_)
    return std::unexpected(std::string("this app did not configure the Computer safety key"));
  const std::array<std::uint8_t, 32> key = VOK_TRY(key_source_->load_or_create());
  std::optional<Hazard> hazard;
  const int fd = ::open(hazard_path_->c_str(), O_RDONLY | O_CLOEXEC);
  // Only a file that does not exist counts as a first run. An empty record is written at once, so
  // a folder that cannot be written shows up now and not when a draft first needs recording.
  if (fd < 0 && errno == ENOENT) {
    VOK_TRY(write_durably(*hazard_path_, HazardFile{1, std::nullopt}));
  } else if (fd < 0) {
    return std::unexpected("read Computer safety state: " + os_error(errno));
  } else {
    std::string text;
    char buffer[4096];
    int read_error = 0;
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > (1u << 20)) break;  // no hazard is this long
    }
    struct stat st {};
    // The mode is read from the open descriptor, not the path, so it belongs to the very file
    // whose text was read even if the path is replaced meanwhile.
    const bool stated = ::fstat(fd, &st) == 0;
    const int stat_error = errno;
    ::close(fd);
    if (read_error != 0)
      return std::unexpected("read Computer safety state: " + os_error(read_error));
    if (!stated)
      return std::unexpected("read Computer safety state permissions: " + os_error(stat_error));
    // The mask covers the group and other bits: 0600 & 077 is 0 and passes, while 0644 & 077 is
    // 044 and is refused.
    if ((st.st_mode & 077) != 0)
      return std::unexpected(std::string("Computer safety state has unsafe file permissions"));
    auto file = json::from_text<HazardFile>(text);
    // Text that does not parse is an error, not "no hazard", because treating it as empty would
    // silently forget a draft that may still be in the app.
    if (!file) return std::unexpected(std::string("Computer safety state is unreadable"));
    if (file->version != 1)
      return std::unexpected("Computer safety state is version " + std::to_string(file->version) +
                             "; this VOK reads version 1");
    hazard = std::move(file->hazard);
  }
  // Set only after each earlier step succeeded. A failure above leaves the key unset, so the next
  // call starts over from the key source and the file.
  key_ = key;
  service_.with_state([&](ComputerService::State& s) {
    s.hazard = hazard;
    s.safety_error.reset();
  });
  hazard_tx_.send(hazard ? std::optional(status_of(*hazard)) : std::nullopt);
  return {};
}

Text<void> MessageSafety::keep_hazard(std::optional<Hazard> hazard) {
  if (!hazard_path_)
    return std::unexpected(std::string("Computer message safety is not configured"));
  // The disk comes first. If the write fails, the old hazard stays in memory and the error is
  // stored, so hazard() answers with that error and message work that asks for the record stops.
  // Passing no hazard clears the record by the same path.
  if (auto written = write_durably(*hazard_path_, HazardFile{1, hazard}); !written) {
    service_.with_state([&](ComputerService::State& s) { s.safety_error = written.error(); });
    return written;
  }
  service_.with_state([&](ComputerService::State& s) {
    s.hazard = hazard;
    // A review describes the hazard that was just replaced, so its token must not remain usable
    // for the new one.
    s.review.reset();
  });
  hazard_tx_.send(hazard ? std::optional(status_of(*hazard)) : std::nullopt);
  return {};
}

Text<std::optional<Hazard>> MessageSafety::hazard() {
  return service_.with_state([](ComputerService::State& s) -> Text<std::optional<Hazard>> {
    // The error is tested first because after a failed write the hazard in memory may differ from
    // what the caller tried to record.
    if (s.safety_error) return std::unexpected(*s.safety_error);
    return s.hazard;
  });
}

std::optional<HazardStatus> MessageSafety::message_hazard() {
  return service_.with_state([](ComputerService::State& s) -> std::optional<HazardStatus> {
    if (!s.hazard) return std::nullopt;
    return status_of(*s.hazard);
  });
}

Text<std::optional<HazardStatus>> MessageSafety::message_status() {
  // The key and the file are loaded only while the Computer is on. When it is off, or no hazard
  // path is configured, the answer is whatever is in memory, without an error.
  if (service_.is_on() && hazard_path_) VOK_TRY(initialize());
  return message_hazard();
}

Text<std::string> MessageSafety::recipient_mac(std::string_view recipient) {
  std::lock_guard key_lock(key_mutex_);
  if (!key_) return std::unexpected(std::string("Computer safety is not initialized"));
  // The name is trimmed first, so "Anna" and " Anna " give the same seal. The same key and name
  // give the same text each time, which lets a later check compare recipients without the record
  // holding the name.
  const auto mac = hmac_sha256(*key_, detail::trimmed(recipient));
  return token_of(mac.data(), mac.size());
}

Text<void> MessageSafety::staged_draft_for_dispatch(const ActiveDraft& staged) {
  const bool ok = service_.with_state([&](ComputerService::State& s) {
    // The conditions are tested under one state lock, so the holder, draft and hazard cannot
    // change between them. The owner must still hold the computer in the same epoch, with the same
    // draft number, and the hazard must be a present draft with no effect_id; one that has it
    // counts as submitted.
    return service_.is_on() && service_.epoch() == staged.epoch && s.holder &&
           *s.holder == staged.owner && s.draft && s.draft->number == staged.number && s.hazard &&
           s.hazard->kind == HazardKind::draft_present && !s.hazard->effect_id;
  });
  if (!ok)
    return std::unexpected(
        std::string("the draft changed or was already submitted; check the app before continuing"));
  return {};
}

Text<void> MessageSafety::usable_while_off() {
  if (service_.is_on()) return {};
  std::lock_guard lock(key_mutex_);
  // While the Computer is off, a hazard can be handled only if the key was loaded earlier. The
  // initialize() call that follows in each caller then answers from memory and does not touch the
  // key source or the file.
  if (!key_) return std::unexpected(std::string(kOffNoKey));
  return {};
}

Text<MessageRecoveryReview> MessageSafety::review_message_block() {
  VOK_TRY(usable_while_off());
  VOK_TRY(initialize());
  // Keeps an acknowledgement or take-back from changing the hazard between reading it and storing
  // the review made from it.
  std::lock_guard recovery(service_.recovery_lock());
  std::optional<Hazard> current = VOK_TRY(hazard());
  if (!current) return std::unexpected(std::string("there is no message draft to review"));
  unsigned char bytes[32];
  if (!vok_core::random::fill(bytes, sizeof bytes))
    return std::unexpected(std::string("could not prepare a message review"));
  // The token is tied to a copy of the hazard and to the current epoch. A new review replaces the
  // stored one, so an older token stops working.
  MessageReview review{token_of(bytes, sizeof bytes), *current, service_.epoch()};
  service_.with_state([&](ComputerService::State& s) { s.review = review; });
  return MessageRecoveryReview{current->app, current->kind, review.token};
}

Text<HazardStatus> MessageSafety::acknowledge_message_block(const std::string& token) {
  VOK_TRY(usable_while_off());
  VOK_TRY(initialize());
  std::lock_guard recovery(service_.recovery_lock());
  std::optional<Hazard> current = VOK_TRY(hazard());
  if (!current) return std::unexpected(std::string("there is no message draft to review"));
  const bool same = service_.with_state([&](ComputerService::State& s) {
    // The token alone is not enough: the hazard must equal the one reviewed and the epoch must not
    // have moved. A review made at epoch 7 is refused after a take-back, even if the same hazard
    // is still recorded.
    return s.review && s.review->token == token && s.review->hazard == *current &&
           s.review->epoch == service_.epoch();
  });
  if (!same) return std::unexpected(std::string("the message block changed; review it again"));
  // Earlier permits end before the record is cleared, so no act approved under the old hazard
  // passes its check afterwards. If the clearing then fails, the hazard stays and the call returns
  // the error.
  service_.advance_epoch();
  VOK_TRY(keep_hazard(std::nullopt));
  (void)service_.hold().take_back_locked();
  service_.with_state([](ComputerService::State& s) { s.draft.reset(); });
  // Follows the take-back because that step reports "stopped"; the last activity seen should be
  // idle.
  service_.activity("", "", ActivityPhase::idle);
  return status_of(*current);
}

Text<HazardStatus> MessageSafety::check_message_again() {
  VOK_TRY(usable_while_off());
  VOK_TRY(initialize());
  // This copy is what the looks are compared with, and at the end the current hazard must still
  // equal it.
  std::optional<Hazard> checked = VOK_TRY(hazard());
  if (!checked) return std::unexpected(std::string("there is no message draft to check"));
  (void)service_.hold().take_back();
  // Read after the take-back, which moves the epoch itself. Read earlier, it would not match at
  // the end and the check could not succeed.
  const std::uint64_t e = service_.epoch();
  // The person's own check: no turn waits on it, so only its permit can stop it.
  auto looks = service_.blocking<std::vector<Look>>(
      [&](Screen& s) {
        return s.recovery_looks(checked->app, checked->window_identifier,
                                checked->conversation_identifier, checked->composer_identifier);
      },
      vok_os::sync::CancelToken::never());
  if (!looks) return std::unexpected(text_of(looks.error()));
  if (!evidence_) return std::unexpected(std::string("this app has no message evidence provider"));
  std::size_t matches = 0;
  for (const Look& look : *looks) {
    // The evidence is asked by the recorded identifiers alone, since the record holds the
    // recipient only as a seal. No draft text is given either, because this check needs just the
    // composer's contents.
    auto context = evidence_->context(
        look, std::nullopt, std::nullopt,
        MessageEvidence::Expected{checked->conversation_identifier, checked->composer_identifier});
    if (!context) return std::unexpected(context.error());
    // One look that cannot be identified ends the whole check, even if another matched, because it
    // might be the one still showing the draft.
    if (!*context)
      return std::unexpected(
          std::string("VOK cannot identify the current conversation and composer"));
    const MessageContext& c = **context;
    if (c.conversation_identifier != checked->conversation_identifier ||
        c.composer_identifier != checked->composer_identifier)
      continue;
    const std::string mac = VOK_TRY(recipient_mac(c.recipient));
    // Matching identifiers are not enough, as the same element could now show another person's
    // conversation. The seal of the shown recipient must equal the recorded one, or the look is
    // skipped.
    if (mac != checked->recipient_mac) continue;
    if (!c.composer_text.empty())
      return std::unexpected("the draft is still present in " + checked->app +
                             "; clear it there, then choose Check again");
    ++matches;
  }
  // An empty composer in some other conversation proves nothing about this draft, so at least one
  // look must match the identifiers and the seal before the hazard is cleared.
  if (matches == 0)
    return std::unexpected("open the conversation that needs attention in " + checked->app +
                           ", then choose Check again");
  std::lock_guard recovery(service_.recovery_lock());
  std::optional<Hazard> now = VOK_TRY(hazard());
  // The looks were taken without the recovery lock. Under it, the epoch and the hazard are
  // compared with the values noted before, so a new draft or another take-back in between keeps
  // the record in place.
  if (service_.epoch() != e || !now || !(*now == *checked))
    return std::unexpected(
        std::string("the Computer state changed while checking the draft; check again"));
  // The hazard is cleared on disk first. If that fails, the draft in memory is kept too and the
  // person can check again.
  VOK_TRY(keep_hazard(std::nullopt));
  (void)service_.hold().take_back_locked();
  service_.with_state([](ComputerService::State& s) { s.draft.reset(); });
  service_.activity("", "", ActivityPhase::idle);
  return status_of(*checked);
}

}  // namespace vok_computer
