// Serving a project copy back to the runtime it came from: "copy_pack" packs the paths the
// caller asks for into a stream named by the SHA-256 of its request (so the same request over
// unchanged paths at the same epoch finds the same stream and does not pack again),
// "copy_part" hands the stream out 1 MiB at a time, and "copy_settle" records what the caller
// took into the base manifest, raises the epoch and keeps a receipt, so a repeated settlement
// answers as the first did and every plan made before it is stale. Each runs under the copy's
// "destination" lock that the family's entry took.
//
// Records (scope the copy key): "copy_pack" "{key}:{stream}" {manifest, deleted, epoch, size}
// until settled, "copy_receipt" "{key}:settle:{stream}" {paths}.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "receiver.hpp"

#include "../context.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/copy/pack.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::copying {

namespace fs = std::filesystem;
namespace json = vok_core::json;

namespace {

constexpr std::string_view kPackKind = "copy_pack";
constexpr std::string_view kSettleReceiptKind = "copy_receipt";
constexpr std::size_t kPartBytes = 1'048'576;

Value stale_answer() {
  return Value{{"ok", false}, {"stale", true}};
}

Result<std::optional<Value>> record_of(const vok_store::Store& store, std::string_view kind,
                                       const std::string& id) {
  auto got = store.records().get(kind, id);
  if (!got) return std::unexpected(HostError(got.error()));
  return std::move(*got);
}

Status put_record(const vok_store::Store& store, std::string_view kind, const std::string& id,
                  const std::string& scope, const Value& value) {
  if (auto put = store.records().put(kind, id, scope, value); !put)
    return std::unexpected(HostError(put.error()));
  return {};
}

}  // namespace

Result<Value> pack_method(const Context& x, const Value& params) {
  const auto& engine = *x.engine;
  const vok_store::Store& store = *engine.store();
  const auto held = VOK_TRY(copy::copy_of(engine, params));
  const std::vector<std::string> files =
      strings(params.is_object() ? params.value("files", Value()) : Value());
  const std::vector<std::string> deleted =
      strings(params.is_object() ? params.value("deleted", Value()) : Value());
  const copy::Manifest manifest = VOK_TRY(copy::scan(held.folder, files));
  const std::uint64_t epoch = VOK_TRY(copy::copy_epoch(engine, held.key));
  const Value manifest_json = VOK_TRY(answers::json_of(manifest));

  // The request, keys in this order, names the stream: any change of a listed path's entry,
  // of the lists or of the epoch gives another.
  Value request = Value::object();
  request["key"] = held.key;
  request["epoch"] = epoch;
  request["files"] = files;
  request["deleted"] = deleted;
  request["manifest"] = manifest_json;
  const std::string stream = vok_core::hash::sha256_hex(json::dump(request));
  const fs::path file = VOK_TRY(stream_file(store.root(), stream));
  const std::string record_id = fmt::format("{}:{}", held.key, stream);

  std::error_code ec;
  const auto length_now = [&]() -> std::optional<std::uint64_t> {
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return size;
  };
  std::optional<std::uint64_t> size;
  const auto kept = VOK_TRY(record_of(store, kPackKind, record_id));
  if (kept) {
    const auto recorded = count_of(*kept, "size");
    const auto present = length_now();
    if (recorded == present) {
      size = length_now();
      if (!size) return fail(fmt::format("cannot read {}: {}", file.string(), ec.message()));
    }
  }
  if (!size) {
    fs::remove(file, ec);
    std::string unique = vok_core::ids::random_uuid();
    std::erase(unique, '-');
    fs::path partial = file;
    partial.replace_extension(fmt::format("{}.partial", unique));
    // A failed pack or rename leaves the temporary file, which the uploads sweep removes.
    VOK_TRY(copy::pack(held.folder, files, deleted, false, partial));
    size = fs::file_size(partial, ec);
    if (ec) return fail(fmt::format("cannot read {}: {}", partial.string(), ec.message()));
    fs::rename(partial, file, ec);
    if (ec) return fail(fmt::format("cannot move {}: {}", partial.string(), ec.message()));
  }

  Value record = Value::object();
  record["manifest"] = manifest_json;
  record["deleted"] = deleted;
  record["epoch"] = epoch;
  record["size"] = *size;
  VOK_TRY(put_record(store, kPackKind, record_id, held.key, record));

  Value answer = Value::object();
  answer["stream"] = stream;
  answer["size"] = *size;
  answer["epoch"] = epoch;
  answer["manifest"] = manifest_json;
  answer["deleted"] = deleted;
  return answer;
}

Result<Value> part_method(const Context& x, const Value& params) {
  const fs::path file = VOK_TRY(stream_file(x.engine->store()->root(), text_of(params, "stream")));
  const std::uint64_t offset = count_of(params, "offset").value_or(0);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  const auto failed = [&](std::string_view what) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail(fmt::format("cannot {} {}: {}", what, file.string(), why));
  };
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return failed("read");
  const auto length = static_cast<std::uint64_t>(end);
  std::string data(kPartBytes, '\0');
  ssize_t n = 0;
  if (offset < length) {
    // One read call: a shorter read is a shorter part, and the next part starts after it.
    do {
      n = ::pread(fd, data.data(), data.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failed("read");
  }
  ::close(fd);
  data.resize(static_cast<std::size_t>(n));
  Value answer = Value::object();
  answer["data"] = vok_net::base64(data);
  answer["done"] = offset >= length || offset + static_cast<std::uint64_t>(n) >= length;
  return answer;
}

Result<Value> settle_method(const Context& x, const Value& params) {
  const auto& engine = *x.engine;
  const vok_store::Store& store = *engine.store();
  const auto held = VOK_TRY(copy::copy_of(engine, params));
  const std::vector<std::string> paths =
      strings(params.is_object() ? params.value("paths", Value()) : Value());
  const std::string stream = text_of(params, "stream");
  const std::string receipt_id = fmt::format("{}:settle:{}", held.key, stream);
  if (VOK_TRY(record_of(store, kSettleReceiptKind, receipt_id))) return Value{{"ok", true}};

  const std::string record_id = fmt::format("{}:{}", held.key, stream);
  const auto packed = VOK_TRY(record_of(store, kPackKind, record_id));
  if (!packed || !packed->is_object()) return stale_answer();
  const auto manifest_it = packed->find("manifest");
  auto manifest =
      json::from_value<copy::Manifest>(manifest_it != packed->end() ? *manifest_it : Value());
  if (!manifest) return fail(manifest.error().message());
  const std::vector<std::string> deleted = strings(packed->value("deleted", Value()));
  const auto epoch = count_of(*packed, "epoch");
  if (!epoch || *epoch != VOK_TRY(copy::copy_epoch(engine, held.key))) return stale_answer();

  auto base = VOK_TRY(copy::Manifest::load(store, held.key));
  for (const std::string& path : paths) {
    const auto it = manifest->entries.find(path);
    base.record_choice(path,
                       it != manifest->entries.end() ? std::optional(it->second) : std::nullopt);
  }
  const std::set<std::string, std::less<>> taken(paths.begin(), paths.end());
  for (const std::string& path : deleted)
    if (taken.contains(path)) base.record_choice(path, std::nullopt);
  VOK_TRY(base.save(store, held.key));
  VOK_TRY(copy::advance_copy_epoch(engine, held.key, *epoch));
  Value receipt = Value::object();
  receipt["paths"] = paths;
  VOK_TRY(put_record(store, kSettleReceiptKind, receipt_id, held.key, receipt));

  (void)store.records().remove(kPackKind, record_id);
  if (!stream.empty()) {
    std::error_code ec;
    if (auto file = stream_file(store.root(), stream)) fs::remove(*file, ec);
  }
  return Value{{"ok", true}};
}

}  // namespace vok_host::copying
