// One exchange with the clipboard helper: start it under the deadline, feed and drain its
// pipes on two threads, validate its authenticated answer, and say what is known of the
// clipboard when a mutating exchange fails.
#include "drovik_macos/input/clipboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "drovik_core/actions/action.hpp"
#include "input/clipboard_wire.hpp"
#include "input/os_text.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/process/command.hpp"

namespace drovik_macos::input::clipboard {

namespace wire = clipboard_wire;
namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using Instant = drovik_core::clock::Instant;

namespace {

// Interval between checks on a running helper, in run's wait loop and in reap_until alike.
constexpr auto kPoll = std::chrono::milliseconds(5);
// Time held back from the end of the deadline for killing and reaping. With 1000 ms left, run
// stops waiting for the helper at 900 ms and cleanup gets the last 100 ms.
constexpr auto kMargin = std::chrono::milliseconds(100);

AdapterError internal(std::string message) {
  return AdapterError(ErrorCode::internal, std::move(message));
}

// Every failure once the helper ran: "helper_dispatched" in the details, and a mutating
// operation whose outcome is unknown becomes delivery_uncertain.
AdapterError mark_dispatched(AdapterError error, bool mutating) {
  // Existing details are copied and extended, so keys already there, such as the "kind" from
  // protocol_error, survive. Details that are present but not an object stay as they are, because
  // a key cannot be added to them.
  if (const json::Value* details = error.details()) {
    if (details->is_object()) {
      json::Value changed = *details;
      changed["helper_dispatched"] = true;
      error.set_details_keeping_retry(std::move(changed));
    }
  } else {
    error.set_details_keeping_retry(json::Value{{"helper_dispatched", true}});
  }
  // Only an unknown delivery is changed. A delivery that was already stated, for instance by the
  // helper's own answer, is more precise and is kept.
  if (mutating && error.delivery() == DeliveryDisposition::unknown)
    error = std::move(error).with_delivery(DeliveryDisposition::delivery_uncertain);
  return error;
}

// Used once an answer has been read from the helper. It adjusts the delivery in the same way as
// mark_dispatched but leaves the details untouched.
AdapterError classify_mutation_failure(AdapterError error, bool mutating) {
  if (mutating && error.delivery() == DeliveryDisposition::unknown)
    error = std::move(error).with_delivery(DeliveryDisposition::delivery_uncertain);
  return error;
}

// The outcome one I/O thread reports once.
struct IoOutcome {
  std::optional<int> error;  // errno
  std::string error_text;
  // Filled by the reader only; the writer reports just its error, if it has one.
  std::string bytes;
};

// The writer: the whole payload to the helper's standard input, then closes it. SIGPIPE is
// blocked on this thread, so a helper that stops reading gives EPIPE here.
IoOutcome write_all(int fd, const std::string& payload) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask belongs to the calling thread, so the rest of the process keeps its own SIGPIPE
  // handling. It must be set before the first write, since the default action of the signal would
  // end the process.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  IoOutcome out;
  std::size_t at = 0;
  // A pipe may accept only part of the data, so the loop continues from the offset reached. If the
  // first write takes 65536 of 100000 bytes, the next one offers the remaining 34464. An empty
  // payload skips the loop, and the helper sees end of input as soon as the descriptor is closed.
  while (at < payload.size()) {
    const ssize_t n = ::write(fd, payload.data() + at, payload.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      out.error_text = os_text(errno);
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A failed write with EPIPE leaves the blocked SIGPIPE pending on this thread. The zero timeout
  // collects it without waiting.
  if (out.error == EPIPE) {
    const timespec zero{0, 0};
    (void)sigtimedwait(&pipe_set, nullptr, &zero);  // the pending SIGPIPE of this thread
  }
  return out;
}

// Collects the helper's output until end of file, which arrives only when every copy of the pipe's
// write end is closed. It takes ownership of fd and closes it on each way out of the loop.
IoOutcome read_all(int fd) {
  IoOutcome out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      out.error_text = os_text(errno);
      break;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    // The limit is exclusive: a stream that reaches exactly kReplyStreamLimit bytes is refused.
    // The collected bytes are dropped, so a cut-off reply cannot be taken for a whole one.
    if (out.bytes.size() >= wire::kReplyStreamLimit) {
      out.error = EFBIG;
      out.error_text = "clipboard helper response exceeds limit";
      out.bytes.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

// A running I/O thread with the channel for its single result. A std::future can be read only
// once, so reported records that the outcome was taken and that the thread has nothing left to do
// but finish.
struct IoThread {
  std::thread thread;
  std::future<IoOutcome> outcome;
  bool reported = false;
};

template <class F>
IoThread spawn_io(F body) {
  std::promise<IoOutcome> promise;
  IoThread io;
  // The future has to be taken before the promise is moved into the thread's lambda; afterwards
  // the local promise has no shared state.
  io.outcome = promise.get_future();
  io.thread = std::thread([body = std::move(body), promise = std::move(promise)]() mutable {
    promise.set_value(body());
  });
  return io;
}

// Waits for a thread's outcome until `limit`; none when it did not come in time.
std::optional<IoOutcome> receive(IoThread& io, Instant limit) {
  // A limit already in the past becomes a zero wait, so an outcome that is ready is still picked
  // up after the deadline.
  const auto left = limit - drovik_core::clock::now();
  if (io.outcome.wait_for(left > Instant::duration::zero() ? left : Instant::duration::zero()) !=
      std::future_status::ready)
    return std::nullopt;
  io.reported = true;
  return io.outcome.get();
}

// Destroying a joinable std::thread terminates the process, so each started thread must end up
// joined or detached. The outcome is awaited only if nobody took it yet, as a second get on the
// future is invalid. A thread still blocked at end is detached rather than allowed to hold up the
// caller; it owns its descriptor and data, so it can outlive run.
void join_or_detach(IoThread& io, Instant end) {
  if (!io.thread.joinable()) return;
  if (!io.reported) (void)receive(io, end);
  if (io.reported)
    io.thread.join();
  else
    io.thread.detach();
}

// The negative pid addresses a whole process group. This relies on run starting the helper with
// process_group(0), which makes the helper's pid the group id, so processes it started in that
// group are killed too.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
}

// Polls until the child has exited, its status cannot be read, or end has passed. The status is
// checked before the clock, so at least one attempt is made even when no time is left.
void reap_until(vok_os::process::Child& child, Instant end) {
  while (true) {
    auto status = child.try_wait();
    if (!status || status->has_value()) return;
    if (drovik_core::clock::now() >= end) return;
    std::this_thread::sleep_for(kPoll);
  }
}

// Builds the secret that ties an answer to one run: 32 random bytes written as 64 lowercase hex
// digits. A byte 0xa7 gives "a7", high half first.
Result<std::string> make_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // The call may deliver fewer bytes than requested or be interrupted, so the loop goes on until
    // the buffer is full. Any other error ends the exchange before a helper is started.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(internal("Generate clipboard helper token: " + os_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// Writes a double with the fewest significant digits that read back as the same value. 2.0 takes
// the integer path and gives "2". For 1.25, precisions 1 and 2 read back as other numbers, and
// precision 3 gives "1.25".
std::string shortest_decimal(double value) {
  // The bound keeps the cast well within long long. Larger whole numbers, fractions and non-finite
  // values go through the loop below.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  char buffer[32];
  // 17 significant digits are enough to reproduce any finite double, so the last round always
  // matches one. NaN never compares equal, so it runs through all rounds and leaves its text in
  // the buffer.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// Strict UTF-8 check, one code point at a time. For the bytes C3 A9, C3 >> 5 is 6, so the length
// is 2; the value starts as 3 and becomes 3 << 6 | 0x29 = 0xE9, which is accepted. Empty text is
// valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    // Refuses stray continuation bytes and sequences cut off by the end of the text. It must come
    // before the inner loop, which reads len - 1 further bytes.
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Refuses values written with more bytes than they need, surrogates and values beyond
    // Unicode's range. C0 80, for example, decodes to 0 with length 2 and fails because 0 is below
    // 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// Reads an integer that fits in 32 unsigned bits. 0 and 4294967295 are accepted; -1, 4294967296, a
// fraction such as 10.5, a string or a missing key give none.
std::optional<std::uint32_t> dimension(const json::Value& metadata, const char* key) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > 4294967295ull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  // A value can be held as a signed integer, so the range is checked from both sides before
  // narrowing.
  const auto v = it->get<std::int64_t>();
  if (v < 0 || v > 4294967295ll) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Decides whether a failed run may have changed the clipboard: "clear" and "write:text" count,
// "read:text" does not. A new operation that changes the clipboard must match here, or its
// failures will not be marked uncertain.
bool is_mutating(std::string_view operation) {
  return operation == "clear" || operation.starts_with("write:");
}

// Maps the helper's textual code to an ErrorCode. A missing, non-string or unrecognized code
// becomes action_failed, so a failure remains a failure whatever the code says.
ErrorCode error_code(const json::Value* code) {
  if (code == nullptr || !code->is_string()) return ErrorCode::action_failed;
  const std::string& text = code->get_ref<const std::string&>();
  if (text == "PERM_DENIED") return ErrorCode::perm_denied;
  if (text == "TIMEOUT") return ErrorCode::timeout;
  if (text == "INVALID_ARGS") return ErrorCode::invalid_args;
  if (text == "APP_UNRESPONSIVE") return ErrorCode::app_unresponsive;
  if (text == "ACTION_NOT_SUPPORTED") return ErrorCode::action_not_supported;
  return ErrorCode::action_failed;
}

// The one error for any answer that breaks the protocol, whichever check failed.
AdapterError protocol_error() {
  return AdapterError(ErrorCode::app_unresponsive,
                      "macOS clipboard helper returned an invalid authenticated response")
      .with_details(json::Value{{"kind", "clipboard_helper_protocol"}, {"complete", false}});
}

// Checks the header in a fixed order: first that it belongs to this protocol, build, token and
// operation, then the payload length, and only then whether it reports success. Nothing else in
// the header, not even an error message, is used until the first two steps pass. Success returns
// the metadata; a failure stated by the helper becomes an AdapterError.
Result<json::Value> validate_header(const json::Value& header, std::string_view token,
                                    std::string_view operation, std::size_t payload_len) {
  auto text_is = [&](const char* key, std::string_view want) {
    auto it = header.find(key);
    return it != header.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  // The object check comes first because text_is looks up keys and depends on the short circuit.
  if (!header.is_object() || !text_is("protocol", wire::kProtocol) ||
      !text_is("build", wire::kBuild) || !text_is("token", token) ||
      !text_is("operation", operation))
    return std::unexpected(protocol_error());
  // The stated length must equal the bytes actually received after the header line, so both a
  // truncated payload and trailing data are refused.
  auto len = header.find("payload_len");
  if (len == header.end() || !len->is_number_unsigned() ||
      len->get<std::uint64_t>() != payload_len || payload_len > wire::kMaxPayloadLen)
    return std::unexpected(protocol_error());
  auto ok = header.find("ok");
  // Only a boolean true counts as success. A missing ok, false, or a value such as 1 takes the
  // failure path below.
  if (ok != header.end() && ok->is_boolean() && ok->get<bool>()) {
    // Metadata has to be present, but its shape is not checked here; run and read test the keys
    // they need.
    auto metadata = header.find("metadata");
    if (metadata == header.end()) return std::unexpected(protocol_error());
    return *metadata;
  }
  auto message = header.find("message");
  auto code = header.find("error_code");
  AdapterError failure(error_code(code == header.end() ? nullptr : &*code),
                       message != header.end() && message->is_string()
                           ? message->get<std::string>()
                           : std::string("macOS clipboard helper failed"));
  // The stated delivery is a delivery-semantics object; one that does not read leaves it unknown.
  if (auto disposition = header.find("disposition"); disposition != header.end())
    if (auto semantics = json::from_value<drovik_core::DeliverySemantics>(*disposition))
      failure = std::move(failure).with_delivery(drovik_core::delivery_of(*semantics));
  return std::unexpected(std::move(failure));
}

// Performs one complete exchange. Failures before the spawn are returned unmarked, because no
// helper has run. Later ones pass through mark_dispatched or classify_mutation_failure, so a
// mutating caller can tell that the clipboard may have changed.
Result<HelperResponse> run(std::string_view operation, const std::vector<std::string>& arguments,
                           std::string payload, const drovik_core::Deadline& deadline) {
  const bool mutating = is_mutating(operation);
  if (payload.size() > wire::kMaxRequestPayload)
    return std::unexpected(AdapterError(ErrorCode::invalid_args,
                                        "macOS clipboard helper input exceeds the protocol limit"));
  const std::string token = VOK_TRY(make_token());
  const HelperIdentity identity = VOK_TRY(discover());

  vok_os::process::Command command = vok_os::process::std_command(identity.path);
  command.arg(std::string(operation));
  // At most three arguments are passed on and further ones are dropped. The image write uses
  // exactly three: width, height and scale.
  for (std::size_t i = 0; i < arguments.size() && i < 3; ++i) command.arg(arguments[i]);
  // The helper inherits nothing from this process's environment and sees just the six variables
  // set here. Output descriptor "1" is its standard output, which is piped back to the reader
  // thread.
  command.env_clear()
      .env(std::string(wire::kModeVariable), std::string(wire::kMode))
      .env(std::string(wire::kProtocolVariable), std::string(wire::kProtocol))
      .env(std::string(wire::kBuildVariable), std::string(wire::kBuild))
      .env(std::string(wire::kTokenVariable), token)
      .env(std::string(wire::kOutputFdVariable), "1")
      .env(std::string(wire::kDeadlineVariable), std::to_string(deadline.remaining_ms()));
  command
      .streams({.input = vok_os::process::Stdio::piped,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::null})
      .process_group(0);

  const Instant end = drovik_core::clock::now() + deadline.remaining();
  // Without more than the cleanup margin left there would be no time to wait for an answer, so the
  // call times out before anything is started.
  if (deadline.remaining() <= kMargin) return std::unexpected(deadline.timeout_error());
  const Instant wait_limit = end - kMargin;

  auto spawned = command.spawn();
  if (!spawned)
    return std::unexpected(AdapterError(ErrorCode::action_not_supported,
                                        "The packaged macOS clipboard helper could not be started")
                               .with_platform_detail(spawned.error().to_string()));
  vok_os::process::Child child = std::move(*spawned);
  const pid_t pid = *child.id();

  // Cleanup for the stage before the I/O threads exist. From here on each early return has to kill
  // and reap the child.
  auto bare_cleanup = [&](AdapterError error) {
    kill_group(pid);
    reap_until(child, end);
    return mark_dispatched(std::move(error), mutating);
  };
  std::optional<vok_os::fs::File> in = child.take_stdin();
  if (!in) return std::unexpected(bare_cleanup(internal("Clipboard helper stdin is unavailable")));
  std::optional<vok_os::fs::File> out = child.take_stdout();
  if (!out) {
    (void)in->close();
    return std::unexpected(bare_cleanup(internal("Clipboard helper output FD is unavailable")));
  }
  // Ownership of both raw descriptors passes to the threads, which close them. Closing the input
  // is also what signals the end of the request to the helper.
  const int in_fd = in->release();
  const int out_fd = out->release();
  // The payload moves into the thread's closure, so the bytes stay alive even if the thread is
  // later detached.
  IoThread writer =
      spawn_io([in_fd, payload = std::move(payload)] { return write_all(in_fd, payload); });
  IoThread reader = spawn_io([out_fd] { return read_all(out_fd); });

  // The kill comes before the joins because the death of the helper normally closes its pipe ends,
  // which releases a blocked read or write.
  auto full_cleanup = [&](AdapterError error) {
    kill_group(pid);
    reap_until(child, end);
    join_or_detach(writer, end);
    join_or_detach(reader, end);
    return mark_dispatched(std::move(error), mutating);
  };

  // The helper file is checked again after the launch and must match the identity found by
  // discover; otherwise the child is killed and its answer is never looked at.
  if (auto proven = revalidate(identity); !proven)
    return std::unexpected(full_cleanup(std::move(proven.error())));

  std::optional<vok_os::process::ExitStatus> status;
  // Waits for the exit first and collects the I/O results afterwards. This cannot stall on a large
  // reply, since the reader thread drains the pipe meanwhile.
  while (true) {
    auto polled = child.try_wait();
    if (!polled)
      return std::unexpected(
          full_cleanup(internal("Inspect macOS clipboard helper: " + polled.error().to_string())));
    if (polled->has_value()) {
      status = **polled;
      break;
    }
    if (drovik_core::clock::now() >= wait_limit)
      return std::unexpected(
          full_cleanup(drovik_core::errors::timeout("macOS clipboard helper timed out")));
    // The last sleep is shortened to end at wait_limit, so a full poll interval does not eat into
    // the cleanup margin.
    std::this_thread::sleep_for(
        std::min<Instant::duration>(kPoll, wait_limit - drovik_core::clock::now()));
  }

  // An exited helper does not mean finished pipes, since a descendant may still hold them open, so
  // both outcomes are awaited under the same limit. If the writer times out, the reader is not
  // waited for.
  auto written = receive(writer, wait_limit);
  auto read_out = written ? receive(reader, wait_limit) : std::nullopt;
  auto io_failure = [&](const std::optional<IoOutcome>& o,
                        const char* label) -> std::optional<AdapterError> {
    if (!o)
      return drovik_core::errors::timeout(std::string("Timed out ") + label +
                                          " for clipboard helper");
    if (o->error) return internal(std::string("Clipboard helper ") + label + ": " + o->error_text);
    return std::nullopt;
  };
  if (auto e = io_failure(written, "writing request"))
    return std::unexpected(full_cleanup(std::move(*e)));
  if (auto e = io_failure(read_out, "reading response"))
    return std::unexpected(full_cleanup(std::move(*e)));
  // Both outcomes have arrived, so the threads are past their I/O and these joins return promptly.
  writer.thread.join();
  reader.thread.join();

  const std::string& stream = read_out->bytes;
  // A failing exit status decides the result only when there is no output. With output, the header
  // is read instead, as it may carry a more exact error code and delivery.
  if (!status->success() && stream.empty())
    return std::unexpected(
        mark_dispatched(AdapterError(ErrorCode::app_unresponsive,
                                     "macOS clipboard helper exited with " + status->to_string()),
                        mutating));
  // The reply is one line of JSON, a newline, then the raw payload. In a 50-byte stream with the
  // newline at index 39, the header is 39 bytes and the payload 50 - 39 - 1 = 10. Later newlines
  // belong to the payload.
  const std::size_t line_end = stream.find('\n');
  if (line_end == std::string::npos || line_end > wire::kMaxHeaderLine)
    return std::unexpected(classify_mutation_failure(protocol_error(), mutating));
  auto header = json::parse(std::string_view(stream).substr(0, line_end));
  if (!header) return std::unexpected(classify_mutation_failure(protocol_error(), mutating));
  const std::size_t payload_len = stream.size() - line_end - 1;
  auto metadata = validate_header(*header, token, operation, payload_len);
  if (!metadata)
    return std::unexpected(classify_mutation_failure(std::move(metadata.error()), mutating));
  // For a mutating operation a success flag is not enough: the metadata must state that the change
  // was committed and verified. Anything else is treated as a protocol error.
  if (mutating) {
    const bool committed = metadata->is_object() && metadata->contains("delivery") &&
                           (*metadata)["delivery"].is_string() &&
                           (*metadata)["delivery"].get<std::string>() == "committed_verified";
    if (!committed) return std::unexpected(classify_mutation_failure(protocol_error(), mutating));
  }
  return HelperResponse{std::move(*metadata), stream.substr(line_end + 1)};
}

// Asks for one kind but interprets the payload by the kind named in the answer. The kind "none"
// gives an empty optional, which is a successful read and not an error.
Result<std::optional<drovik_core::ClipboardContent>> read(drovik_core::ClipboardKind kind,
                                                          const drovik_core::Deadline& deadline) {
  HelperResponse response =
      VOK_TRY(run(std::string("read:") + std::string(drovik_core::clipboard_kind_name(kind)), {},
                  {}, deadline));
  const json::Value& metadata = response.metadata;
  const json::Value* returned = nullptr;
  if (metadata.is_object()) {
    auto it = metadata.find("kind");
    if (it != metadata.end() && it->is_string()) returned = &*it;
  }
  if (returned == nullptr) return std::unexpected(protocol_error());
  const std::string& name = returned->get_ref<const std::string&>();
  if (name == "text") {
    // The payload is raw bytes from another process, so it is checked before it is handed out as
    // text.
    if (!valid_utf8(response.payload)) return std::unexpected(protocol_error());
    return drovik_core::ClipboardContent{drovik_core::ClipboardText{std::move(response.payload)}};
  }
  if (name == "image") {
    auto width = dimension(metadata, "width");
    auto height = dimension(metadata, "height");
    // Both dimensions are required; an image lacking either is refused rather than returned with a
    // guessed size.
    if (!width || !height) return std::unexpected(protocol_error());
    return drovik_core::ClipboardContent{
        drovik_core::ClipboardImage{std::move(response.payload), *width, *height, 1.0, 0}};
  }
  if (name == "file_urls") {
    // File URLs arrive as a JSON array of strings. A single item of another type rejects the whole
    // list; an empty array gives an empty list.
    auto list = json::parse(response.payload);
    if (!list || !list->is_array()) return std::unexpected(protocol_error());
    drovik_core::ClipboardFileUrls urls;
    for (const auto& item : *list) {
      if (!item.is_string()) return std::unexpected(protocol_error());
      urls.urls.push_back(item.get<std::string>());
    }
    return drovik_core::ClipboardContent{std::move(urls)};
  }
  if (name == "none") {
    // An answer that claims no content yet carries bytes contradicts itself.
    if (!response.payload.empty()) return std::unexpected(protocol_error());
    return std::optional<drovik_core::ClipboardContent>{};
  }
  return std::unexpected(protocol_error());
}

// Chooses the operation from the alternative held by content. The responses are discarded because
// run has already required a verified commit.
Result<void> write(const drovik_core::ClipboardContent& content,
                   const drovik_core::Deadline& deadline) {
  if (const auto* text = std::get_if<drovik_core::ClipboardText>(&content.value)) {
    VOK_TRY(run("write:text", {}, text->text, deadline));
    return {};
  }
  if (const auto* image = std::get_if<drovik_core::ClipboardImage>(&content.value)) {
    // The dimensions and scale travel as arguments, and only the image bytes go through the pipe.
    // A scale of 2.0 is sent as "2" and 1.5 as "1.5".
    VOK_TRY(run("write:image",
                {std::to_string(image->width), std::to_string(image->height),
                 shortest_decimal(image->scale)},
                image->bytes, deadline));
    return {};
  }
  const auto& urls = std::get<drovik_core::ClipboardFileUrls>(content.value);
  json::Value list = json::Value::array();
  for (const std::string& url : urls.urls) list.push_back(url);
  std::string encoded;
  encoded.reserve(128);
  // An encoding exception is turned into an error result here, before run is called, so no helper
  // has started and the clipboard is unchanged.
  try {
    encoded = list.dump();
  } catch (const std::exception& e) {
    return std::unexpected(internal(std::string("Encode file URLs: ") + e.what()));
  }
  VOK_TRY(run("write:file_urls", {}, std::move(encoded), deadline));
  return {};
}

Result<void> clear(const drovik_core::Deadline& deadline) {
  VOK_TRY(run("clear", {}, {}, deadline));
  return {};
}

}  // namespace drovik_macos::input::clipboard
