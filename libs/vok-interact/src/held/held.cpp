// Held chats, the runtime id, origin projects and keys sent (see held.hpp).
#include "vok_interact/held/held.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/names/names.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_interact::held {

namespace {

namespace json = vok_core::json;
using json::Value;

constexpr std::string_view kRuntimeKind = "runtime";
constexpr std::string_view kHeldKind = "held_chat";
constexpr std::string_view kOriginKind = "held_origin";
constexpr std::string_view kKeysKind = "keys_sent";

constexpr auto kHeldChat = json::record<HeldChat>(
    "struct HeldChat", json::field("session", &HeldChat::session).or_default(),
    json::field("place", &HeldChat::place).or_default(),
    json::field("runtime", &HeldChat::runtime).or_default(),
    json::field("project", &HeldChat::project).or_default(),
    json::field("remote_project", &HeldChat::remote_project).or_default(),
    json::field("title", &HeldChat::title).or_default(),
    json::field("model", &HeldChat::model).or_default(),
    json::field("spec", &HeldChat::spec).or_default(),
    json::field("created_at", &HeldChat::created_at).or_default(),
    json::field("updated_at", &HeldChat::updated_at).or_default(),
    json::field("turns", &HeldChat::turns).or_default());

// A version 4 UUID as 32 lower-case hex digits.
std::string new_runtime_id() {
  std::string id = vok_core::SessionId::create().str();
  std::erase(id, '-');
  return id;
}

std::optional<std::string> string_member(const std::optional<Value>& value, const char* key) {
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(key);
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The keys map of a stored record; empty unless it is an object of strings.
std::map<std::string, std::string> keys_of(const std::optional<Value>& value) {
  std::map<std::string, std::string> out;
  if (!value || !value->is_object()) return out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Value keys_value(const std::map<std::string, std::string>& keys) {
  Value v = Value::object();
  for (const auto& [k, text] : keys) v[k] = text;  // std::map: ascending byte order
  return v;
}

}  // namespace

VOK_JSON_CODEC_FROM(HeldChat, kHeldChat)

std::string runtime_id(const Engine& engine) {
  const auto& store = *engine.store();
  // The stored record, read on every call: a plain read, without the store's write lock.
  if (auto read = store.records().get(kRuntimeKind, "self"); read)
    if (auto stored = string_member(*read, "id")) return std::move(*stored);
  // None yet, or not an id: made in one transaction, so two first calls at once agree.
  auto id = store.records().transact(
      "", [&](vok_store::records::RecordTransaction& tx) -> vok_store::StoreResult<std::string> {
        if (auto stored = string_member(VOK_TRY(tx.get_record(kRuntimeKind, "self")), "id"))
          return *stored;
        std::string made = new_runtime_id();
        Value v = Value::object();
        v["id"] = made;
        VOK_TRY(tx.put_record(kRuntimeKind, "self", v));
        return made;
      });
  if (!id) return new_runtime_id();  // the store failed: an id for now, the stored one untouched
  return std::move(*id);
}

Result<vok_core::Project> origin_project(const Engine& engine, std::string_view origin,
                                         std::string_view origin_project, std::string_view name) {
  if (origin.empty() || origin_project.empty())
    return std::unexpected(InteractError("a chat placed here names where it comes from"));
  const auto& store = *engine.store();
  const std::string key = ::fmt::format("{}:{}", origin, origin_project);

  // A placement either finds the project its record names, or claims the record for a new
  // project in one transaction that fails over to the other writer's claim when the record
  // changed since it was read.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<Value> seen = VOK_TRY(store.records().get(kOriginKind, key));
    if (auto id = string_member(seen, "project"))
      if (auto project = VOK_TRY(store.projects().get(*id))) return std::move(*project);

    std::vector<vok_core::Project> tops;
    for (auto& p : VOK_TRY(store.projects().list()))
      if (!p.parent) tops.push_back(std::move(p));
    std::string wanted(vok_core::text::trim_white_space(name));
    if (wanted.empty()) wanted = "project";
    vok_core::Project made = vok_core::Project::create(names::unique_name(wanted, tops), "");

    Value record = Value::object();
    record["project"] = made.id.str();
    record["origin"] = std::string(origin);
    record["origin_project"] = std::string(origin_project);
    const bool claimed = VOK_TRY(store.records().transact(
        origin, [&](vok_store::records::RecordTransaction& tx) -> vok_store::StoreResult<bool> {
          if (VOK_TRY(tx.get_record(kOriginKind, key)) != seen) return false;
          VOK_TRY(tx.put_record(kOriginKind, key, record));
          return true;
        }));
    if (!claimed) continue;  // another placement claimed it first: take what it made
    // A record naming a project that was never stored reads as gone next time, which makes
    // the project again.
    VOK_TRY(store.projects().put(made));
    return made;
  }
  return std::unexpected(InteractError("the project of a chat placed here kept changing"));
}

Status keep(const Engine& engine, const HeldChat& chat) {
  const Value value = VOK_TRY(json::to_value(chat));
  VOK_TRY(engine.store()->records().put(kHeldKind, chat.session, chat.project, value));
  return {};
}

std::optional<HeldChat> get(const Engine& engine, std::string_view session) {
  if (session.empty()) return std::nullopt;
  auto stored = engine.store()->records().get(kHeldKind, session);
  if (!stored || !*stored) return std::nullopt;
  auto chat = json::from_value<HeldChat>(**stored);
  if (!chat) return std::nullopt;
  return std::move(*chat);
}

std::vector<HeldChat> list(const Engine& engine, std::optional<std::string_view> project) {
  auto stored = engine.store()->records().list(kHeldKind, project);
  if (!stored) return {};
  std::vector<HeldChat> out;
  for (const auto& v : *stored)
    if (auto chat = json::from_value<HeldChat>(v)) out.push_back(std::move(*chat));
  std::ranges::stable_sort(out, [](const HeldChat& a, const HeldChat& b) {
    if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at;
    return std::pair(a.updated_at->unix_seconds, a.updated_at->nanos) >
           std::pair(b.updated_at->unix_seconds, b.updated_at->nanos);
  });
  return out;
}

Result<bool> forget(const Engine& engine, std::string_view session) {
  return VOK_TRY(engine.store()->records().remove(kHeldKind, session));
}

void key_sent(const Engine& engine, std::string_view place, std::string_view name,
              std::string_view value) {
  // One transaction: two keys sent at once to one place both stay recorded.
  (void)engine.store()->records().transact(
      place, [&](vok_store::records::RecordTransaction& tx) -> vok_store::StoreResult<void> {
        auto keys = keys_of(VOK_TRY(tx.get_record(kKeysKind, place)));
        keys[std::string(name)] = std::string(value);
        VOK_TRY(tx.put_record(kKeysKind, place, keys_value(keys)));
        return {};
      });  // a failure only means the next time asks again
}

std::map<std::string, std::string> keys_sent(const Engine& engine, std::string_view place) {
  auto stored = engine.store()->records().get(kKeysKind, place);
  if (!stored) return {};
  return keys_of(*stored);
}

void forget_keys_sent(const Engine& engine, std::string_view place) {
  (void)engine.store()->records().remove(kKeysKind, place);  // nothing to do about a failure
}

}  // namespace vok_interact::held
