// What every connection task of one server shares (read-only, or safe for concurrent use),
// and what handling one request leads to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "conn.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_server/client_calls.hpp"
#include "vok_server/serve/request.hpp"
#include "vok_server/serve/response.hpp"
#include "vok_server/serve/server.hpp"

namespace vok_server::serve {

// The body of the 503 answer to a connection the server has no slot for.
inline constexpr std::string_view kLimitAnswerBody = "connection limit reached";

struct Context {
  std::shared_ptr<ServedHost> host;
  std::shared_ptr<const PageAssets> assets;
  Check check;
  bool client_listener = false;
  std::optional<std::string> entry_url;
  std::optional<std::string> route_id;
  std::vector<std::string> allowed_hosts;
  std::uint16_t port = 0;
  // The bound TCP address ("127.0.0.1", "[::1]"); empty for a Unix socket.
  std::string bound_host;
  std::chrono::milliseconds request_time_limit{30'000};
  std::chrono::milliseconds head_time_limit{10'000};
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

// What an accepted connection holds of the server: one of its connection slots (a shared one,
// or, once its head showed the owner's token, the one kept for the owner), one of its
// address's share of them, and until its head showed a credential one of the slots
// connections without a credential may hold.
struct ConnectionSlot {
  vok_os::sync::Semaphore::Permit slot;
  // Empty when the address had used up its share.
  vok_os::sync::Semaphore::Permit share;
  // Empty when the slots for connections without a credential were all held; given back when
  // the head shows a credential.
  vok_os::sync::Semaphore::Permit anonymous;
  // Only a request with the owner's token is served on this connection: no shared slot was
  // free, or its address had used up its share.
  bool owner_only = false;
  // No slot for connections without a credential was free: a head without one waits a moment
  // for one of those slots to come back (as a page's next file request may), and is refused
  // otherwise.
  bool credential_only = false;
  std::optional<vok_os::sync::Semaphore> anonymous_to_wait_for;
  // No shared slot was free: the connection holds no slot while its head is read (these
  // permits bound how many do, in all and per address), and takes the kept slot once its
  // head shows the owner's token.
  std::optional<vok_os::sync::Semaphore> kept_slot;
  vok_os::sync::Semaphore::Permit owner_head;
  vok_os::sync::Semaphore::Permit owner_head_of_peer;
  // Its address's share when that was used up as the connection came in, on a shared slot:
  // the connection waits a moment for one of the share to come back (a page asks for its files
  // over several connections, each closed as its answer is written, and the next one can come
  // in before the last one's slot is given back) before only the owner is served on it.
  std::optional<vok_os::sync::Semaphore> share_to_wait_for;

  void release() {
    slot.release();
    share.release();
    anonymous.release();
    owner_head.release();
    owner_head_of_peer.release();
  }
};

// Serves one accepted connection from reading to closing (blocking); `slot` is given back when
// the request is answered or the connection becomes a stream.
void serve_connection(const std::shared_ptr<Context>& ctx, Conn conn, ConnectionSlot slot);

}  // namespace vok_server::serve
