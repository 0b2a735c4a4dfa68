// The Meshy ledger, web client and task runner (meshy.hpp).
#include "vok_games/meshy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_cad/storage/store_lock.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/address.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/url.hpp"
#include "vok_os/dirs.hpp"

namespace vok_games::meshy {

namespace {

namespace json = vok_core::json;

// Used when no answer arrived. The request may still have reached Meshy, so the text asks for a
// check before a second one that could cost credits.
constexpr std::string_view kUnreachable =
    "Meshy could not be reached. Submission may have occurred; check the recorded request before "
    "creating another";
constexpr std::string_view kDifferent =
    "This request name already has different parameters. Use a new name for the revision";
// Given for a receipt without a task: it was written before the call, and no task identifier was
// stored after it.
constexpr std::string_view kMaybe =
    "This request may already have been submitted. Check the Meshy account task history before "
    "making a new generation request. VOK will not charge again automatically";

// These words appear in the action input and in stored receipts, so renaming one makes older
// receipts with it unreadable.
constexpr auto kOperation = json::vocabulary<Operation>({{"preview", Operation::preview},
                                                         {"refine", Operation::refine},
                                                         {"image", Operation::image},
                                                         {"remesh", Operation::remesh},
                                                         {"rig", Operation::rig},
                                                         {"animate", Operation::animate}});

}  // namespace

// The input of meshy.submit.
struct Submit {
  // Names the ledger file, so it is checked by slug() before use. Repeating the same name is how a
  // caller asks again without a second charge.
  std::string request;
  Operation operation = Operation::preview;
  vok_core::json::BoxedValue payload;
};

VOK_JSON_CODEC(Operation);
VOK_JSON_CODEC(Receipt);
VOK_JSON_CODEC(Submit);

namespace {

// The task may be missing, which is the state of a receipt between its first write and Meshy's
// answer.
constexpr auto kReceipt = json::record<Receipt>(
    "struct Receipt", json::field("operation", &Receipt::operation),
    json::field("payload", &Receipt::payload), json::field("task", &Receipt::task).or_default());
// All three fields must be present, and a misspelt key is refused before anything is recorded or
// sent.
constexpr auto kSubmit = json::record<Submit>(
    "struct Submit", json::Policy{.refuse_unknown_keys = true},
    json::field("request", &Submit::request), json::field("operation", &Submit::operation),
    json::field("payload", &Submit::payload));

}  // namespace

VOK_JSON_CODEC_FROM(Operation, kOperation)
VOK_JSON_CODEC_FROM(Receipt, kReceipt)
VOK_JSON_CODEC_FROM(Submit, kSubmit)

std::string_view endpoint(Operation operation) {
  switch (operation) {
    case Operation::preview:
    // Preview and refine share one address; the "mode" that Meshy::run puts into the payload tells
    // them apart.
    case Operation::refine:
      return "v2/text-to-3d";
    case Operation::image:
      return "v1/image-to-3d";
    case Operation::remesh:
      return "v1/remesh";
    case Operation::rig:
      return "v1/rigging";
    case Operation::animate:
      return "v1/animations";
  }
  return "";
}

// A receipt that cannot be turned into text gives an empty string, not an error.
std::string encode(const Receipt& receipt) {
  auto text = json::to_text(receipt);
  return text ? *text : std::string();
}

Result<Receipt> decode(std::string_view text) {
  auto read = json::from_text<Receipt>(text);
  if (!read) return std::unexpected(Error(read.error().message()));
  // The record table takes any JSON value as payload, so the object rule is applied here.
  if (!read->payload->is_object())
    return std::unexpected(Error("invalid type: payload, expected an object"));
  return std::move(*read);
}

// The identifier is put into request paths and ledger records, so characters such as "/" and "?"
// are refused. The alphabet is that of slug(), with up to 128 characters.
Result<void> slug_task(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 128;
  for (char c : text)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_');
  if (!ok) return std::unexpected(Error("Meshy returned an invalid task identifier"));
  return {};
}

// Answers false for text that is not an IP address and for the private, loopback, link-local and
// similar ranges listed here.
bool public_ip(std::string_view text) {
  const auto address = vok_net::IpAddress::parse(text);
  if (!address) return false;
  auto v4 = [](const std::uint8_t* b) {
    // Covers the ranges that the first byte decides alone; from 224 up they are multicast and
    // reserved.
    if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    // The mask keeps the upper four bits of the second byte, so 16 to 31 match: 20 & 0xf0 is 16
    // and is refused, 32 & 0xf0 is 32 and passes.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    // The shared carrier range, with a second byte from 64 to 127: 100 & 0xc0 is 64 and is
    // refused, 128 & 0xc0 is 128 and passes.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;
    return true;
  };
  if (address->family == vok_net::IpAddress::Family::v4) return v4(address->bytes.data());
  const auto& b = address->bytes;
  // An IPv4 address can be written inside IPv6 as ten zero bytes, two 0xff bytes and the four IPv4
  // bytes. It is judged by the IPv4 rules, so a private address in that form is refused too.
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[static_cast<std::size_t>(i)] == 0;
  if (mapped) return v4(b.data() + 12);
  // Accepts the global unicast block, whose first three bits are 001: 0x2a & 0xe0 is 0x20 and
  // passes, while 0xfe & 0xe0 is 0xe0, so link-local addresses fail.
  return (b[0] & 0xe0) == 0x20;
}

namespace {

// Redirects are handed back instead of followed. bytes() then refuses the 3xx answer, so neither
// the key nor a download moves on to a host that was not checked.
vok_net::http::ClientOptions options(const MeshyPlaces& places) {
  vok_net::http::ClientOptions out;
  out.timeout = std::chrono::seconds(90);
  out.redirects = vok_net::http::Redirects::returned;
  out.schemes = vok_net::http::Schemes::https_only;
  out.ca_file = places.ca_file;
  out.pinned = places.pinned;
  out.no_proxy = true;
  return out;
}

// The whole body of a 2xx answer within `limit`.
Result<std::string> bytes(vok_net::http::Response& response, std::size_t limit) {
  if (response.status() < 200 || response.status() > 299)
    return std::unexpected(Error(
        fmt::format("Meshy request failed (HTTP {}). Check the connection, credits and request",
                    response.status())));
  std::string body;
  bool over = false;
  auto read = response.read_each([&](std::string_view piece) {
    // Tested before appending, so the body never grows past the limit whatever length the server
    // announces.
    if (body.size() + piece.size() > limit) {
      over = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  // Checked before the read result, because the stopped read may be reported as an error of its
  // own.
  if (over) return std::unexpected(Error("Meshy response exceeds its size limit"));
  if (!read) return std::unexpected(Error(read.error().text()));
  return body;
}

}  // namespace

// A body makes the call a POST with JSON; without one the request keeps its default method. Every
// failure comes back as an error, so callers see parsed JSON or nothing.
Result<Value> Http::api(const std::string& key, const std::string& path,
                        const std::optional<Value>& body, const vok_os::sync::CancelToken& cancel) {
  vok_net::http::Client client(options(places_));
  vok_net::http::Request request;
  request.url = places_.api + "/openapi/" + path;
  request.headers.push_back({.name = "Authorization", .value = "Bearer " + key, .sensitive = true});
  if (body) {
    request.method = vok_net::http::Method::post;
    request.body = body->dump();
    request.headers.push_back(
        {.name = "Content-Type", .value = "application/json", .sensitive = false});
  }
  auto response = client.send(std::move(request), cancel);
  // The transport's own message is replaced, because for a submission the caller must learn that
  // the request may have arrived.
  if (!response) return std::unexpected(Error(std::string(kUnreachable)));
  const std::string text = VOK_TRY(bytes(*response, 524288));
  // The parser throws on malformed text; the exception is turned into an error result here.
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

// The address comes from a Meshy answer, so scheme, host and port must match the configured asset
// host exactly. A missing port counts as the scheme's default, and an address with a user name or
// password is refused.
Result<void> Http::asset_url(std::string_view address) const {
  auto url = vok_net::Url::parse(address);
  if (!url) return std::unexpected(Error(url.error()));
  if (url->scheme() != "https" || url->host() != places_.asset_host ||
      url->port_or_default() != places_.asset_port || url->has_credentials())
    return std::unexpected(Error("Meshy returned an unsupported asset location"));
  return {};
}

// Returns every address found or an error. One address that is not public refuses the whole set,
// since the client may connect to any of them.
Result<std::vector<std::string>> Http::asset_addresses(
    const vok_os::sync::CancelToken& cancel) const {
  // The look-up cannot be interrupted: it runs on the look-up pool, and its wait ends at the
  // limit or at the caller's cancel, whichever comes first (an abandoned look-up ends alone).
  const vok_os::sync::CancelToken limit = cancel.child();
  // Wakes the timer as soon as the look-up is over. Without it the jthread, which joins when it
  // goes out of scope, would hold the function for the rest of the limit.
  const vok_os::sync::CancelToken answered;
  std::jthread timer([limit, answered, after = lookup_limit_] {
    // sleep_for reports whether the sleep was cut short; a full sleep means that the time is up,
    // and the look-up's token is cancelled.
    if (!answered.sleep_for(after)) limit.cancel();
  });
  auto found = lookup_(places_.asset_host, places_.asset_port, limit);
  answered.cancel();
  if (!found) {
    // The time limit and the caller's cancel both end the look-up as cancelled. The caller's own
    // token, which the timer does not touch, tells the two apart.
    if (found.error().kind() == vok_net::PublicOnlyError::Kind::cancelled && !cancel.cancelled())
      return std::unexpected(Error("Meshy asset host lookup timed out"));
    return std::unexpected(Error(found.error().message()));
  }
  std::vector<std::string> addresses;
  for (const auto& ip : *found) addresses.push_back(ip.text());
  // An empty answer is refused as well; the loop alone would accept it.
  bool ok = !addresses.empty();
  for (const auto& a : addresses) ok = ok && public_ip(a);
  if (!ok) return std::unexpected(Error("Meshy asset host did not resolve to a public address"));
  return addresses;
}

// Checks the address, looks up the host once and pins the client to the addresses that passed, so
// the connection does not depend on a second look-up with a different answer.
Result<std::string> Http::asset(const std::string& address,
                                const vok_os::sync::CancelToken& cancel) {
  VOK_TRY(asset_url(address));
  const std::vector<std::string> addresses = VOK_TRY(asset_addresses(cancel));
  const std::string port = std::to_string(places_.asset_port);
  auto opts = options(places_);
  // Builds "host:port:" followed by the addresses separated by commas. IPv6 addresses go in
  // brackets, because their colons would run into those of the format.
  std::string pin = places_.asset_host + ":" + port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i)
    pin += (i ? "," : "") +
           (addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i]);
  // Replaces the pins that options() took from places_.
  opts.pinned = {pin};
  vok_net::http::Client client(opts);
  // Sent without the Authorization header, so the API key does not reach the asset host.
  auto response = client.send({.url = address}, cancel);
  if (!response)
    return std::unexpected(
        Error("Meshy asset download failed. Retry the download, not generation"));
  // The limit is 16 MiB.
  return bytes(*response, 16777216);
}

}  // namespace vok_games::meshy

namespace vok_games {

namespace {

using meshy::Operation;
using meshy::Receipt;

// A missing key, a value that is not a string and an input that is not an object all give an empty
// string, which slug() and slug_task() then refuse.
std::string text_of(const Value& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives null for a missing key or a value that is not an object, so look-ups can be nested without
// checks between them.
Value member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? Value() : *it;
}

// The limit is twice the 262144 bytes allowed for a submitted payload, which leaves room for the
// fields around it.
Result<Receipt> read_record(const Directory& ledger, const std::string& request) {
  auto text = ledger.read(request + ".json", 524288);
  if (!text) return std::unexpected(text.error());
  return meshy::decode(*text);
}

Result<void> write_record(const Directory& ledger, const std::string& request,
                          const Receipt& receipt) {
  return files::atomic_write(ledger, request + ".json", meshy::encode(receipt));
}

}  // namespace

// Tells three cases apart: no secret store, a store that fails and a store without a key. Only the
// last asks the user to connect.
Result<std::string> Meshy::key() const {
  if (!secrets_) return std::unexpected(Error("The secret store could not be opened"));
  auto got = secrets_->get(meshy::kKeyItem);
  if (!got) return std::unexpected(Error(got.error().message()));
  if (!*got)
    return std::unexpected(
        Error("Connect Meshy in Settings > Game development before generating assets"));
  return **got;
}

// No secret store reads as not connected, while a store that fails is an error, so a fault is not
// shown as a missing key.
Result<bool> Meshy::connected() const {
  if (!secrets_) return false;
  auto got = secrets_->get(meshy::kKeyItem);
  if (!got) return std::unexpected(Error(got.error().message()));
  return got->has_value();
}

// An empty key disconnects by removing the stored one. Any other key is tried against Meshy first
// and stored only after that call succeeds, so a refused key leaves the earlier one in place.
Result<Value> Meshy::connect(std::string_view key, const vok_os::sync::CancelToken& cancel) {
  if (!secrets_) return std::unexpected(Error("The secret store could not be opened"));
  if (key.empty()) {
    if (auto removed = secrets_->remove(meshy::kKeyItem); !removed)
      return std::unexpected(Error(removed.error().message()));
  } else {
    bool ok = key.size() >= 16 && key.size() <= 256;
    // Printable ASCII without the space. Line breaks are excluded, as the key becomes part of a
    // header line.
    for (char c : key) ok = ok && c >= 33 && c <= 126;
    if (!ok) return std::unexpected(Error("Enter a Meshy API key"));
    VOK_TRY(transport_->api(std::string(key), "v1/balance", std::nullopt, cancel));
    if (auto stored = secrets_->set(meshy::kKeyItem, key); !stored)
      return std::unexpected(Error(stored.error().message()));
  }
  // Read back from the store, so the answer reflects what is kept there and not what was asked
  // for.
  return Value{{"connected", VOK_TRY(connected())}};
}

// Gives each project its own ledger folder, named by the hash of its canonical path. Two spellings
// of one path, or a link to it, lead to the same receipts; a project that is moved starts an empty
// ledger.
Result<Directory> Meshy::folder(const std::optional<std::filesystem::path>& workspace) const {
  if (!workspace) return std::unexpected(Error("Select a project folder first"));
  auto canonical = vok_os::dirs::canonicalize(*workspace);
  if (!canonical) return std::unexpected(Error(canonical.error()));
  const std::string name =
      vok_core::hash::sha256_hex(vok_core::text::lossy_utf8(canonical->native()));
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  auto root = VOK_TRY(Directory::root(folder_, false));
  return root.child(name, true);
}

// Takes the gate and the ledger lock, then handles one action by name. Both stay held during the
// network calls, so two submissions with the same request name cannot both find the ledger empty.
Result<vok_tools::ActionOutput> Meshy::run(std::string_view action, const Value& input,
                                           const std::optional<std::filesystem::path>& workspace,
                                           const vok_os::sync::CancelToken& cancel) {
  auto gate = gate_.lock(cancel);
  if (!gate) return std::unexpected(Error("Meshy action cancelled"));
  auto ledger = VOK_TRY(folder(workspace));
  auto lock = VOK_TRY(vok_cad::storage::lock_store(
      ledger, "Meshy is in use by another VOK window. Retry when it finishes"));
  // Reports named points of an action to step_hook when one is set, and does nothing otherwise.
  auto step = [&](std::string_view what) {
    if (step_hook) step_hook(what);
  };

  if (action == "meshy.tasks") {
    auto operation = vok_core::json::from_value<Operation>(member(input, "operation"));
    if (!operation) return std::unexpected(Error(operation.error().message()));
    const std::string key = VOK_TRY(this->key());
    const Value list = VOK_TRY(
        transport_->api(key, std::string(meshy::endpoint(*operation)) + "?page_num=1&page_size=10",
                        std::nullopt, cancel));
    if (!list.is_array()) return std::unexpected(Error("Meshy returned an invalid task list"));
    Value tasks = Value::array();
    // At most ten rows are passed on, even if the server ignores the page size.
    for (std::size_t i = 0; i < list.size() && i < 10; ++i) {
      const Value& t = list[i];
      // Fields are copied by name; one that is missing in Meshy's answer becomes null.
      tasks.push_back({{"task", member(t, "id")},
                       {"type", member(t, "type")},
                       {"status", member(t, "status")},
                       {"prompt", member(t, "prompt")},
                       {"created_at", member(t, "created_at")},
                       {"consumed_credits", member(t, "consumed_credits")}});
    }
    return vok_tools::ActionOutput(Value{{"tasks", std::move(tasks)}});
  }

  // A request name is sent to Meshy at most once while its receipt exists. A repeat is answered
  // from the ledger: with the known task, or with an error if the parameters differ or the outcome
  // is unknown.
  if (action == "meshy.submit") {
    auto submit = vok_core::json::from_value<meshy::Submit>(input);
    if (!submit) return std::unexpected(Error(submit.error().message()));
    VOK_TRY(slug(submit->request));
    // A copy, because the mode is added to it below.
    Value payload = *submit->payload;
    if (!payload.is_object() || payload.dump().size() > 262144)
      return std::unexpected(Error("Provide Meshy parameters up to 256 KiB"));
    // Set before the comparison with the recorded payload, which was stored with its mode;
    // otherwise a repeated preview would look different. A mode given by the caller is
    // overwritten.
    if (submit->operation == Operation::preview) payload["mode"] = "preview";
    if (submit->operation == Operation::refine) payload["mode"] = "refine";
    const std::string file = submit->request + ".json";
    struct stat st {};
    // Existence is tested apart from reading, so a receipt that is damaged or unreadable stops the
    // action instead of passing for a new request.
    if (::fstatat(ledger.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const Receipt recorded = VOK_TRY(read_record(ledger, submit->request));
      if (recorded.operation != submit->operation ||
          !vok_core::json::equal(*recorded.payload, payload))
        return std::unexpected(Error(std::string(meshy::kDifferent)));
      if (!recorded.task) return std::unexpected(Error(std::string(meshy::kMaybe)));
      // Answered from the ledger without a key or a network call.
      return vok_tools::ActionOutput(
          Value{{"request", submit->request}, {"task", *recorded.task}, {"reused", true}});
    }
    // Fetched before the receipt is written, so a missing key does not leave a receipt that looks
    // like an uncertain submission.
    const std::string key = VOK_TRY(this->key());
    Receipt receipt{.operation = submit->operation, .payload = payload, .task = std::nullopt};
    // Must come before the call that may cost credits. If the program stops or the answer is lost,
    // the receipt without a task remains, and the next submit returns kMaybe instead of sending
    // again.
    VOK_TRY(write_record(ledger, submit->request, receipt));
    step("recorded");
    const Value answer = VOK_TRY(
        transport_->api(key, std::string(meshy::endpoint(submit->operation)), payload, cancel));
    const Value result = member(answer, "result");
    // Returning here leaves the receipt without a task, the state that meshy.recover can complete.
    if (!result.is_string())
      return std::unexpected(Error(
          "Meshy returned no task ID. Check account history before creating another request"));
    const std::string task = result.get<std::string>();
    // Checked before it is stored, because later actions put it into request paths.
    VOK_TRY(meshy::slug_task(task));
    receipt.task = task;
    VOK_TRY(write_record(ledger, submit->request, receipt));
    return vok_tools::ActionOutput(
        Value{{"request", submit->request}, {"task", task}, {"reused", false}});
  }

  // Completes a receipt whose submission was uncertain, using a task identifier the caller
  // supplies. Meshy is asked about that task first, and nothing new is generated.
  if (action == "meshy.recover") {
    const std::string request = text_of(input, "request");
    VOK_TRY(slug(request));
    const std::string task = text_of(input, "task");
    VOK_TRY(meshy::slug_task(task));
    Receipt recorded = VOK_TRY(read_record(ledger, request));
    // A known task is never replaced, so a receipt cannot be pointed at another result.
    if (recorded.task)
      return std::unexpected(Error("This request already has a task. Use meshy.status"));
    const std::string key = VOK_TRY(this->key());
    // Asks under the recorded operation's address, so the task is looked up as the kind that the
    // receipt describes.
    const Value answer = VOK_TRY(transport_->api(
        key, std::string(meshy::endpoint(recorded.operation)) + "/" + task, std::nullopt, cancel));
    const Value id = member(answer, "id");
    // The answer must name the same task before the receipt is changed.
    if (!id.is_string() || id.get<std::string>() != task)
      return std::unexpected(Error("Meshy task does not match the selected task ID"));
    recorded.task = task;
    VOK_TRY(write_record(ledger, request, recorded));
    return vok_tools::ActionOutput(
        Value{{"request", request}, {"task", task}, {"recovered", true}});
  }

  // Both actions need a receipt with a task and Meshy's current view of it, so they share these
  // steps and part after the call.
  if (action == "meshy.status" || action == "meshy.download") {
    const std::string request = text_of(input, "request");
    VOK_TRY(slug(request));
    const Receipt recorded = VOK_TRY(read_record(ledger, request));
    if (!recorded.task)
      return std::unexpected(Error("Submission is uncertain. Check Meshy account history"));
    // The receipt is a file on disk and may have changed since it was written, so the identifier
    // is checked again before it goes into a path.
    VOK_TRY(meshy::slug_task(*recorded.task));
    const std::string key = VOK_TRY(this->key());
    const Value task = VOK_TRY(transport_->api(
        key, std::string(meshy::endpoint(recorded.operation)) + "/" + *recorded.task, std::nullopt,
        cancel));
    if (action == "meshy.status")
      return vok_tools::ActionOutput(Value{{"request", request},
                                           {"task", *recorded.task},
                                           {"status", member(task, "status")},
                                           {"progress", member(task, "progress")},
                                           {"consumed_credits", member(task, "consumed_credits")},
                                           {"error", member(task, "task_error")}});
    // A missing status is null here, which differs from the text and is refused too.
    if (member(task, "status") != "SUCCEEDED")
      return std::unexpected(
          Error("Meshy asset is not ready. Check meshy.status before downloading"));
    Value address;
    // Different operations report their model in different places. The first one that is a string
    // wins, in this order, and missing members are passed over as null.
    for (const Value& candidate : {member(member(task, "model_urls"), "glb"),
                                   member(member(task, "result"), "rigged_character_glb_url"),
                                   member(member(task, "result"), "animation_glb_url")})
      if (address.is_null() && candidate.is_string()) address = candidate;
    if (!address.is_string()) return std::unexpected(Error("This Meshy task has no GLB download"));
    const std::string model = VOK_TRY(transport_->asset(address.get<std::string>(), cancel));
    // Reads four bytes as a little-endian number: 2, 0, 0, 0 gives 2. The cast to unsigned char
    // keeps bytes from 128 up from being extended with their sign. The caller makes sure that at +
    // 3 is inside the model.
    auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(model[at])) |
             static_cast<std::uint32_t>(static_cast<unsigned char>(model[at + 1])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(model[at + 2])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(model[at + 3])) << 24;
    };
    // The size test comes first because u32(8) reads up to byte 11. The header then has to show
    // the mark, version 2 and a total length equal to the bytes received, so a truncated download
    // fails.
    if (model.size() < 12 || model.compare(0, 4, "glTF") != 0 || u32(4) != 2 ||
        u32(8) != model.size())
      return std::unexpected(Error("Meshy download is not a complete GLB 2 model"));
    step("downloaded");
    // The workspace is set here: folder() above has already returned an error for an empty one.
    auto project = VOK_TRY(Directory::root(*workspace, false));
    // The random part gives each download its own folder, so downloading a request twice does not
    // overwrite a model that the game may already use.
    const std::string folder_name = request + "-" + VOK_TRY(token());
    auto assets = VOK_TRY(project.child("assets", true));
    auto into = VOK_TRY(assets.child(folder_name, true));
    VOK_TRY(into.write("model.glb", model));
    step("model written");
    // Kept beside the model, so its task, parameters and cost can be traced without the ledger.
    const Value source = {{"provider", "Meshy"},
                          {"request", request},
                          {"task", *recorded.task},
                          {"parameters", *recorded.payload},
                          {"consumed_credits", member(task, "consumed_credits")}};
    VOK_TRY(into.write("source.json", source.dump()));
    vok_tools::ActionOutput out{Value{{"path", "assets/" + folder_name + "/model.glb"},
                                      {"task", *recorded.task},
                                      {"consumed_credits", member(task, "consumed_credits")}}};
    // The same bytes are also handed back as an artifact, apart from the copy in the project.
    out.produced.push_back(vok_tools::ProducedArtifact::bytes(vok_tools::ArtifactKind::Fixed::Blob,
                                                              "model.glb", model));
    return out;
  }
  return std::unexpected(Error("Unknown Meshy action"));
}

}  // namespace vok_games
