// The connection to one agent connector: JSON-RPC 2.0 messages, one compact JSON object per
// line, written to the connector's standard input and read from its standard output. This
// program is always the client. `Conn::call` sends one request and waits for its response,
// serving in between whatever the agent sends: session updates go to the turn (unless the
// call is quiet), permission requests are decided and answered (turn.hpp), any other request
// is refused with -32601 "<method> is not offered", other notifications and lines that are
// not JSON are skipped.
//
// Limits: one line is read into a buffer of at most 16 MiB ("sent a message too large to
// read" past it), so a runaway agent cannot make the program hold more for one message. No
// call has a time limit of its own: it ends with its response, when the connector closes its
// output ("stopped"), on a read or write failure, or when the job's cancel token fires
// ("cancelled"); the run ends a connector that stops answering by its process group.
//
// `Tail` keeps the last of the connector's standard error (at most 4000 bytes between reads)
// on a thread of its own, for the run's failure text.
//
// Thread safety: a Conn is used by one thread at a time (the run's); a Tail's text is taken
// by that same thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "vok_acp/error.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace vok_orchestrate::core::worker {
struct WorkerJob;
}  // namespace vok_orchestrate::core::worker

namespace vok_acp::client {

class Turn;

// The longest line the connection reads, line feed included.
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;

// What `next_line` read: a line (with its line feed, which the last line may lack; invalid
// UTF-8 replaced), or the end of the connector's output.
struct EndOfOutput {};
using LineRead = std::variant<std::string, EndOfOutput>;

class Conn {
 public:
  // Over the connector's standard input and output.
  Conn(vok_os::fs::File input, vok_os::fs::File output);
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  // Writes `message` as compact JSON and one line feed; InputStopped when it cannot.
  std::expected<void, AcpError> send(const vok_core::json::Value& message);
  // {"jsonrpc":"2.0","method":…,"params":…} through send.
  std::expected<void, AcpError> notify(std::string_view method,
                                       const vok_core::json::Value& params);
  // The next line, the end of output, or an error: TooLarge, ReadFailed, or Cancelled when
  // `cancel` fires first.
  std::expected<LineRead, AcpError> next_line(const vok_os::sync::CancelToken& cancel);
  // Sends one request and answers its response's result (null when it has none) or the
  // error (the agent's own as Agent, Stopped at the end of output); see the header comment.
  // `quiet` drops session updates.
  std::expected<vok_core::json::Value, AcpError> call(
      std::string_view method, const vok_core::json::Value& params, Turn& turn,
      const vok_orchestrate::core::worker::WorkerJob& job, bool quiet);

  // Closes the connector's standard input (the run's first step of ending).
  void close_input();

 private:
  vok_os::fs::File input_;
  vok_os::fs::File output_;
  std::string buffer_;       // bytes read and not yet handed out
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  std::uint64_t next_id_ = 0;
};

// The wording of a request's step in an agent error ("failed while <step>: …").
std::string_view step(std::string_view method);

// The collector of a connector's standard error.
class Tail {
 public:
  // Starts reading `error` (none: the text is empty) on a thread of its own.
  explicit Tail(std::optional<vok_os::fs::File> error);
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;
  // Stops the reader (closing the pipe) and waits for its thread.
  ~Tail();
  // The collected text once the pipe ended, waiting at most `wait`; none when it did not end
  // in time. Taken once.
  std::optional<std::string> text(std::chrono::milliseconds wait);

 private:
  vok_os::sync::CancelToken stop_;
  vok_os::sync::OneShot<std::string>::Receiver text_;
  std::jthread reader_;
};

}  // namespace vok_acp::client
