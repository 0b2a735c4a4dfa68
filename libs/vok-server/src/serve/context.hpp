// What every connection task of one server shares (read-only, or safe for concurrent use),
// and what handling one request leads to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admission.hpp"
#include "conn.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_server/client_calls.hpp"
#include "vok_server/serve/request.hpp"
#include "vok_server/serve/request_reader.hpp"
#include "vok_server/serve/response.hpp"
#include "vok_server/serve/server.hpp"

namespace vok_server::serve {

// The body of the 503 answer to a connection the server has no slot for.
inline constexpr std::string_view kLimitAnswerBody = "connection limit reached";

// The 429 answer of the webhook traffic limit, with "Retry-After: 1".
Reply webhook_limited_reply();

struct Context {
  ServedHost host;  // every port present (`not_served` fills in those the host leaves out)
  std::shared_ptr<const PageAssets> assets;
  Check check;
  bool client_listener = false;
  std::optional<std::string> entry_url;
  std::optional<std::string> route_id;
  std::optional<AccountPairing> account_pairing;
  std::uint16_t port = 0;
  // The bound TCP address ("127.0.0.1", "[::1]"); empty for a Unix socket.
  std::string bound_host;
  std::chrono::milliseconds request_time_limit{30'000};
  std::chrono::milliseconds head_time_limit{10'000};
  std::optional<std::size_t> held_places;  // ServeOptions::held_places
  // The login name of the user the server runs as: paths of other users' home folders are
  // kept out of error texts sent to callers.
  std::string user_name;
  // The subscription sign-ins, and this server's listener id as their owner.
  std::shared_ptr<SignInPort> sign_in;
  std::string sign_in_listener;
  // Cancelled when the server stops.
  vok_os::sync::CancelToken stop;
  // Slots of open event streams.
  vok_os::sync::Semaphore streams{64};
  // Connections answered and waiting for their client to close (bounded).
  mutable std::atomic<std::size_t> closing{0};
  // The serving slots of each class of callers (admission.hpp): the owner's credential or the
  // page's cookie, a device's token, webhooks, and requests without a credential.
  // On the client listener, which serves devices and webhooks, devices and connections
  // without a credential have more of them; the owner's page is the runtime server's.
  struct Pools {
    explicit Pools(bool client_listener)
        : owner(client_listener ? 4 : 8, std::nullopt),
          device(client_listener ? 16 : 8, std::nullopt),
          page(8, std::nullopt),
          webhook(8, 2, Pool::Waiting{.all = 8, .of_address = 2}),
          anonymous(client_listener ? 16 : 8, client_listener ? 8 : 4,
                    Pool::Waiting{.all = client_listener ? 16U : 8U,
                                  .of_address = client_listener ? 8U : 4U}) {}
    Pool owner;
    Pool device;
    Pool page;  // the page's own files, asked with the page key's cookie
    // The pools of callers without a credential: as many may wait for a slot as there are
    // slots, and an address as many as its share.
    Pool webhook;    // one address at most 2
    Pool anonymous;  // one address at most half
  };
  std::shared_ptr<Pools> pools;
  // The page key: a secret of this server's run, given in a cookie with the page the owner's
  // address opens ("/?token=..."), so that the files that page asks for next (which carry no
  // credential of their own) are served from the page's slots, which connections without it
  // cannot take. It authorizes nothing else.
  std::string page_key;
  // How long an answer to a caller without any credential may take to be written: one that
  // is not read gives its slot back then.
  std::chrono::milliseconds anonymous_write_limit{30'000};
  // How long a request without a credential (a webhook's, a pairing's) may take to send its
  // body once its head is in.
  std::chrono::milliseconds body_time_limit{5'000};

  const access::Tokens* tokens() const { return std::get_if<access::Tokens>(&check); }
};

// The device event stream ("/client/v1/events") a request turned into.
struct DeviceStream {
  std::uint64_t after = 0;
  std::string bearer;
  std::string device_id;
};
// The page event stream ("/events"); `token` is re-checked in token-file mode. A stream that
// is not the owner's (a browser paired with a code) carries no Terminal events: those are a
// shell's output, which only the owner and the device that opened it see.
struct PageStream {
  std::optional<std::string> token;
  bool owner = true;
  std::string caller;  // the caller's owner text, as its calls name it
};
// Close the connection without (further) answer.
struct Drop {};
// A result download: the head (its body empty), then the file's bytes read while they are
// written, holding one of the process's download permits until the last byte went out.
struct Download {
  Reply head;
  std::shared_ptr<ResultFile> file;
  std::shared_ptr<vok_os::sync::Semaphore::Permit> permit;
};

using Outcome = std::variant<Reply, DeviceStream, PageStream, Drop, Download>;

// Runs an event stream on the connection until it ends (blocking).
void run_device_stream(const Context& ctx, Conn& conn, const DeviceStream& stream);
void run_page_stream(const Context& ctx, Conn& conn, const PageStream& stream);

// What an accepted connection holds of the server: its place among the head readers until
// its head is read (none for a connection whose head the serving loop read ahead), then a
// slot of its caller's pool (admission.hpp).
struct ConnectionSlot {
  HeadReaders::Place head;
  Pool::Held held;

  void release() {
    head.release();
    held.release();
  }
};

// Serves one accepted connection from reading to closing (blocking); `slot` is given back when
// the request is answered or the connection becomes a stream. `reader` holds what was read of
// the request before (its whole head, for a connection the serving loop read ahead).
void serve_connection(const std::shared_ptr<Context>& ctx, Conn conn, ConnectionSlot slot,
                      RequestReader reader);

}  // namespace vok_server::serve
