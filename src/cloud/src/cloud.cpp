// The cloud API client (cloud.hpp): the base addresses, one request with its three outcomes,
// the two secret-store records and the hosted models' endpoint.
#include "vok_cloud/cloud.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/copy_state.hpp"
#include "vok_client/client.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/random.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_net/http/client.hpp"

namespace vok_cloud {

namespace json = vok_core::json;
namespace http = vok_net::http;

// The quoted names are the keys inside the stored text. Reading and writing a record share one
// table, so a renamed key no longer matches text that was stored before.
constexpr auto kSaved = json::record<Saved>("struct Saved", json::field("id", &Saved::id),
                                            json::field("key", &Saved::key));
constexpr auto kDevice = json::record<Device>("struct Device", json::field("name", &Device::name),
                                              json::field("token", &Device::token));
VOK_JSON_CODEC_FROM(Saved, kSaved)
VOK_JSON_CODEC_FROM(Device, kDevice)

std::optional<Saved> read_saved(std::string_view text) {
  // Text that does not decode counts as no record, so a damaged item looks the same to callers as
  // an absent one.
  auto read = json::from_text<Saved>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<Device> read_device(std::string_view text) {
  auto read = json::from_text<Device>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string device_text(const Device& device) {
  auto text = json::to_text(device);
  // An empty string means the record could not be encoded.
  return text ? std::move(*text) : std::string();
}

// The body stays raw text until asked for, so a caller that needs only the status never fails on a
// reply that is not JSON.
CloudResult<Value> Accepted::json() const {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(CloudError(parsed.error().message()));
  return std::move(*parsed);
}

Refused refusal(std::uint16_t status, std::string_view body) {
  Refused out;
  // Stays null when the body is not JSON. The object test below then fails, and the message is
  // built from the status: a 503 with an empty body gives "VOK Cloud answered 503. Try again in a
  // moment."
  Value parsed = nullptr;
  if (auto read = json::parse(body)) parsed = std::move(*read);
  const Value* error = nullptr;
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_object()) error = &*it;
  }
  if (error) {
    // Code and message are taken independently: {"error": {"code": "busy"}} keeps the code "busy"
    // but gets the status text as its message. A field that is not a string is passed over, since
    // get<std::string>() would throw on it.
    if (auto c = error->find("code"); c != error->end() && c->is_string())
      out.code = c->get<std::string>();
    if (auto m = error->find("message"); m != error->end() && m->is_string()) {
      out.message = m->get<std::string>();
      return out;
    }
  }
  out.message = fmt::format("VOK Cloud answered {}. Try again in a moment.", status);
  return out;
}

std::string env_url(const vok_os::env::Vars& env, std::string_view variable,
                    std::string_view fallback) {
  std::string out(fallback);
  if (auto value = env.get(variable);
      value && value->find_first_not_of(" \t\r\n\f\v") != std::string::npos)
    out = std::move(*value);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned so that those above 0x7F format as two hex digits and not as
  // negative numbers. A slash is escaped too, which keeps an id within one path segment: "a b/é"
  // becomes "a%20b%2F%C3%A9".
  for (const unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Decodes UTF-8 with every invalid sequence as U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three; 0xF0 >> 3 is 30, so four. A continuation byte in lead position gives 0 and is
    // replaced.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only the lead byte is skipped, so what follows is examined afresh. In "a", 0xC3, "(" the
      // 0xC3 becomes U+FFFD and the "(" survives.
      ++i;
    }
  }
  return out;
}

bool hex_suffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::optional<std::string> system_computer_name() {
  // The Mac's computer name comes from "scutil --get ComputerName"; this platform has no
  // scutil, and the host name stands in for it.
  char host[256] = {};
  // One byte less than the buffer is offered. The last byte stays zero, so a name cut to fit still
  // ends as a C string.
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  auto name = trimmed(lossy_utf8(host));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string device_name(const std::optional<std::string>& computer, std::string_view suffix) {
  const std::string base = computer ? *computer : std::string("This computer");
  // The first 30 characters (code points), not bytes.
  std::size_t end = 0;
  std::size_t count = 0;
  // Each pass takes a lead byte and the continuation bytes (10xxxxxx) behind it, so the cut never
  // falls inside a character. "José" is five bytes but counts as four. With a six-digit suffix the
  // result has at most 37 characters.
  while (end < base.size() && count < 30) {
    ++end;
    while (end < base.size() && (static_cast<unsigned char>(base[end]) >> 6) == 2) ++end;
    ++count;
  }
  return base.substr(0, end) + " " + std::string(suffix);
}

// Gives the same suffix on later calls as long as the file can be written and read back. A missing
// file, one over 64 bytes, or text that is not six hex digits leads to a new suffix that
// overwrites it. The inner block closes the reader before the file is opened for writing.
std::string device_suffix(const std::filesystem::path& store) {
  const auto file = store / "cloud-device";
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() <= 64) {
        auto suffix = trimmed(std::move(text));
        if (hex_suffix(suffix)) return suffix;
      }
    }
  }
  unsigned char bits[3] = {};
  if (!vok_core::random::fill(bits, sizeof bits)) {
    // The system's source failed: the clock's low bits serve for this one suffix.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    bits[0] = static_cast<unsigned char>(now);
    bits[1] = static_cast<unsigned char>(now >> 8);
    bits[2] = static_cast<unsigned char>(now >> 16);
  }
  // Two digits a byte, zero-padded, always make the six that hex_suffix demands on the next read:
  // 0x0a, 0xff, 0x03 give "0aff03".
  const auto suffix = fmt::format("{:02x}{:02x}{:02x}", bits[0], bits[1], bits[2]);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << suffix;  // a failure to write is ignored: the suffix serves this call
  return suffix;
}

std::shared_ptr<Cloud> Cloud::make(CloudInputs inputs) {
  std::shared_ptr<Cloud> cloud(new Cloud());
  cloud->api_base_ = env_url(inputs.env, "VOK_CLOUD_API_URL", kDefaultApi);
  cloud->models_base_ = env_url(inputs.env, "VOK_MODELS_URL", kDefaultModels);
  cloud->store_ = std::move(inputs.store);
  cloud->account_ = std::move(inputs.account);
  cloud->secrets_ = std::move(inputs.secrets);
  cloud->windowed_ = inputs.windowed;
  cloud->timings_ = inputs.timings;
  http::ClientOptions options;
  options.timeout = inputs.timings.request;
  options.ca_file = std::move(inputs.ca_file);
  cloud->client_ = std::make_shared<const http::Client>(std::move(options));
  cloud->copy_ = std::make_shared<CopyState>();
  cloud->keys_lock_ = std::make_shared<vok_os::sync::Mutex<std::monostate>>();
  cloud->runtime_lock_ = std::make_shared<vok_os::sync::Mutex<std::monostate>>();
  cloud->runtime_call_ = std::move(inputs.runtime_call);
  // Filled in here when the caller supplies none, so Runtime::call can use it without a check. A
  // client is built for each call because the address and token come with the access passed in.
  if (!cloud->runtime_call_)
    cloud->runtime_call_ = [](const RuntimeAccess& access, std::string_view method,
                              const Value& params,
                              const CancelToken& cancel) -> CloudResult<Value> {
      const vok_client::Client client(access.url, access.token);
      auto reply = client.call(method, params, {cancel, std::chrono::milliseconds(60'000)});
      if (!reply) return std::unexpected(CloudError(reply.error().message()));
      return std::move(*reply);
    };
  cloud->list_for_copy_ = std::move(inputs.list_for_copy);
  cloud->computer_name_ =
      inputs.computer_name ? std::move(inputs.computer_name) : std::function(&system_computer_name);
  return cloud;
}

// The outer result fails when there is no token, the request could not be sent, or a 2xx body
// could not be read. A reply with any other status is a successful result holding Refused, so
// callers can look at its code.
CloudResult<Answer> Cloud::request_within(std::string_view method, std::string_view path,
                                          const std::optional<Value>& body,
                                          std::optional<std::chrono::milliseconds> limit,
                                          const CancelToken& cancel) const {
  if (!account_.access_token) return std::unexpected(CloudError::not_signed_in());
  auto token = account_.access_token(cancel);
  // The error is passed on whole, not rebuilt from its message, so the not-signed-in kind reaches
  // the caller.
  if (!token) return std::unexpected(token.error());

  http::Request req;
  // Any name other than these three goes out as GET.
  req.method = method == "POST"     ? http::Method::post
               : method == "PUT"    ? http::Method::put
               : method == "DELETE" ? http::Method::del
                                    : http::Method::get;
  req.url = api_base_ + std::string(path);
  req.headers.push_back({"Authorization", "Bearer " + *token, true});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json", false});
    req.body = json::dump(*body);
  } else if (req.method == http::Method::post || req.method == http::Method::put) {
    // The length is stated even without a body, since some servers answer 411 to a POST or PUT
    // that lacks it.
    req.headers.push_back({"Content-Length", "0", false});
  }
  req.timeout = limit;
  auto sent = client_->send(std::move(req), cancel);
  if (!sent) return std::unexpected(CloudError(std::string(kUnreachable)));
  // Read before the status is judged, because a refusal needs the body as well. There a failed
  // read is tolerated: refusal() gets empty text and falls back to the status message.
  auto text = sent->read_all(kReplyLimit);
  const auto status = sent->status();
  if (status >= 200 && status <= 299) {
    // A reply past the limit, or one cut short, is no answer.
    if (!text) return std::unexpected(CloudError(std::string(kUnreachable)));
    return Answer(Accepted{status, std::move(*text)});
  }
  return Answer(refusal(status, text ? std::string_view(*text) : std::string_view()));
}

CloudResult<Answer> Cloud::request(std::string_view method, std::string_view path,
                                   const std::optional<Value>& body,
                                   const CancelToken& cancel) const {
  return request_within(method, path, body, std::nullopt, cancel);
}

CloudResult<Accepted> Cloud::call(std::string_view method, std::string_view path,
                                  const std::optional<Value>& body,
                                  const CancelToken& cancel) const {
  auto answer = VOK_TRY(request(method, path, body, cancel));
  // Folds a refusal into the error side. Callers that must tell refusals apart by code need
  // request() instead.
  if (auto* refused = std::get_if<Refused>(&answer)) return std::unexpected(refused->into_error());
  return std::get<Accepted>(std::move(answer));
}

CloudResult<Value> Cloud::call_json(std::string_view method, std::string_view path,
                                    const std::optional<Value>& body,
                                    const CancelToken& cancel) const {
  auto accepted = VOK_TRY(call(method, path, body, cancel));
  // A 2xx reply whose body is not JSON fails here though the cloud accepted the request, so an
  // error does not prove that nothing changed there.
  return accepted.json();
}

std::optional<Saved> Cloud::Keys::saved() const {
  if (!cloud_->secrets_) return std::nullopt;
  auto text = cloud_->secrets_->get(kKeyItem);
  // The first test covers a failed read of the store, the second an item that is not there. Both
  // end as nullopt, as does a missing store.
  if (!text || !*text) return std::nullopt;
  return read_saved(**text);
}

std::optional<Device> Cloud::Keys::device() const {
  if (!cloud_->secrets_) return std::nullopt;
  auto text = cloud_->secrets_->get(kRuntimeItem);
  if (!text || !*text) return std::nullopt;
  return read_device(**text);
}

// Registers the hosted models under the id "vok" with this key. A failure is only printed to
// stderr, so the caller goes on and is not told.
void Cloud::Keys::offer(const std::string& key) const {
  auto endpoint = vok_model::endpoints::Endpoint::make("vok", cloud_->models_base_).with_key(key);
  endpoint.label = "VOK";
  if (auto registered = vok_model::endpoints::register_endpoint(std::move(endpoint)); !registered)
    std::fprintf(stderr, "vok-desktop: VOK models: %s\n", registered.error().message().c_str());
}

void Cloud::Keys::restore() const {
  // Works from the stored record alone, with no cloud request. Without a readable record nothing
  // is registered.
  if (auto saved_key = saved()) offer(saved_key->key);
}

CloudResult<Value> Cloud::Runtime::call(const RuntimeAccess& access, std::string_view method,
                                        const Value& params, const CancelToken& cancel) const {
  // Takes no lock itself: copy_folder holds runtime_lock_ only while it obtains the access, then
  // makes its upload calls through here after releasing it.
  return cloud_->runtime_call_(access, method, params, cancel);
}

}  // namespace vok_cloud
