// drovik-macos-helper: the one program of the engine that touches the X11 CLIPBOARD selection.
// Started afresh for one operation (its first argument) by the client of
// src/input/clipboard.cpp; answers one JSON header line and a payload on the descriptor the
// environment names.
//
//   clear            owns the selection, then gives it up: the clipboard then holds nothing
//   read:<kind>      auto, text, image, file_urls: converts the selection (UTF8_STRING or
//                    STRING, image/png, text/uri-list); INCR transfers followed
//   write:text       the payload, UTF-8
//   write:image      width height scale; the payload a PNG of that size
//   write:file_urls  the payload a JSON array of strings
//
// X11 keeps no clipboard contents: the program that owns the selection serves it. A write
// therefore forks a server that takes the selection, leaves the helper's process group and
// standard streams and serves every request (TARGETS, TIMESTAMP, the content's targets, large
// contents by INCR) until another program takes the selection; the helper answers once the
// server owns it, as read back over a connection of its own.
//
// The environment is cleared by the client, so the display comes from the client's own start
// environment (DISPLAY and XAUTHORITY in /proc/<parent>/environ).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "input/clipboard_wire.hpp"
#include "util/latin1.hpp"

namespace {

namespace wire = drovik_macos::input::clipboard_wire;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The pair that ends up as error_code and message in a failed answer's header; answer() leaves it
// unused when ok is true.
struct Failure {
  std::string code;
  std::string message;
};

// These four are globals so that fail() can write a complete answer from any depth. main() sets
// them before its first check, so even an early refusal carries the token and goes to the right
// descriptor.
std::string g_operation;
std::string g_token;
int g_output_fd = 1;
// One absolute end time shared by the bounded waits. A read that tries several targets spends from
// the same budget instead of starting a new one for each try.
Clock::time_point g_deadline;

// Writes one header line, then the raw payload. The compact dump escapes line breaks inside
// strings, so the first newline in the output ends the header, and payload_len says how many bytes
// follow it. The payload may therefore hold newlines or zero bytes.
void answer(bool ok, const Json& metadata, const std::string& payload,
            const std::optional<Failure>& failure = std::nullopt) {
  Json header;
  header["protocol"] = std::string(wire::kProtocol);
  header["build"] = std::string(wire::kBuild);
  header["token"] = g_token;
  header["operation"] = g_operation;
  header["payload_len"] = payload.size();
  header["ok"] = ok;
  if (ok) {
    header["metadata"] = metadata;
  } else if (failure) {
    header["error_code"] = failure->code;
    header["message"] = failure->message;
  }
  // The operation is echoed from the command line and may not be valid UTF-8. With the replace
  // handler such bytes become replacement characters; the default handler would throw here.
  std::string out = header.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
  out += payload;
  std::size_t at = 0;
  while (at < out.size()) {
    // A pipe may accept just part of the buffer, so the loop goes on from the count written so
    // far. An interrupted call is tried again.
    const ssize_t n = ::write(g_output_fd, out.data() + at, out.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
}

// Answers and ends the process with status 1, so callers need no error path of their own: code
// after a fail() may rely on the checked condition.
[[noreturn]] void fail(std::string code, std::string message) {
  answer(false, Json(), "", Failure{std::move(code), std::move(message)});
  std::exit(1);
}

// Clamped at 0 because poll() takes a negative timeout as "wait without limit". Fractions are cut
// off: 0.4 ms left counts as expired.
int remaining_ms() {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(g_deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// DISPLAY and XAUTHORITY from the client's start environment.
void take_display_from_parent() {
  // The environ file holds NAME=value entries separated by zero bytes. If it cannot be read, the
  // string is empty, the loop does not run and the environment stays as it was.
  std::ifstream in("/proc/" + std::to_string(::getppid()) + "/environ", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(at, end - at);
    // The "=" is part of the prefix, so a longer name such as DISPLAY_X does not match. For
    // "DISPLAY=:0" the prefix is 8 long: the name is its first 7 characters and the value ":0"
    // starts at index 8.
    for (const char* name : {"DISPLAY=", "XAUTHORITY="})
      if (entry.rfind(name, 0) == 0)
        ::setenv(std::string(name, std::strlen(name) - 1).c_str(),
                 entry.c_str() + std::strlen(name), 1);
    at = end + 1;
  }
}

// One connection with the atoms and a window of its own. X identifies both the owner of a
// selection and the requestor of a conversion by a window, so each side of the helper's work needs
// one.
struct X {
  Display* display = nullptr;
  Window window = 0;
  // Of these, property is the place on our own window where converted data is delivered; now()
  // also uses it to provoke an event. The rest name selections, targets and types.
  Atom clipboard, targets, timestamp, incr, utf8, text, text_plain_utf8, text_plain, png, uri_list,
      gnome_files, property, atom_pair;

  explicit X() {
    // A null name makes Xlib use DISPLAY, which is why main() calls take_display_from_parent()
    // before any X is built.
    display = XOpenDisplay(nullptr);
    if (display == nullptr) fail("ACTION_NOT_SUPPORTED", "No X display to reach the clipboard");
    // A 1 by 1 window that is not mapped, so nothing appears on the screen.
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // now() and the INCR loop in convert() wait for PropertyNotify, which the server sends just to
    // clients that selected it. SelectionNotify needs no mask.
    XSelectInput(display, window, PropertyChangeMask);
    // False for only_if_exists creates a missing atom, so a target no program has used yet still
    // gets a valid one.
    auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
    clipboard = atom("CLIPBOARD");
    targets = atom("TARGETS");
    timestamp = atom("TIMESTAMP");
    incr = atom("INCR");
    utf8 = atom("UTF8_STRING");
    text = atom("TEXT");
    text_plain_utf8 = atom("text/plain;charset=utf-8");
    text_plain = atom("text/plain");
    png = atom("image/png");
    uri_list = atom("text/uri-list");
    gnome_files = atom("x-special/gnome-copied-files");
    property = atom("DROVIK_CLIPBOARD");
    atom_pair = atom("ATOM_PAIR");
  }
  // The connection is closed before the helper ends: a display left open at the end is a
  // leak to LeakSanitizer, whose report (symbolized) took longer than the helper's work.
  ~X() { XCloseDisplay(display); }
  // A copy would close the same display a second time in its destructor.
  X(const X&) = delete;
  X& operator=(const X&) = delete;

  // Waits for an event matching `pred` until the deadline.
  template <class Pred>
  bool wait_event(XEvent& ev, Pred pred) {
    // Events that do not match are taken off the queue and dropped, so a caller cannot wait later
    // for something that arrived during an earlier wait. Queued events are looked at before the
    // deadline, so one that has already arrived still counts when the time is up.
    while (true) {
      while (XPending(display) > 0) {
        XNextEvent(display, &ev);
        if (pred(ev)) return true;
      }
      const int left = remaining_ms();
      if (left <= 0) return false;
      // XNextEvent would block without limit, so the wait is done on the socket. XPending has
      // already flushed our requests, without which the server would have nothing to answer. The
      // result of poll() is not needed: the loop looks at the queue and the clock again.
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      ::poll(&p, 1, left);
    }
  }

  // A server timestamp: a zero-length append to our own property.
  Time now() {
    // Appending nothing leaves the content unchanged but still raises a PropertyNotify stamped
    // with the server's time. An append must match the type and format of an existing property, so
    // this belongs before a conversion has put other data there.
    XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    if (!wait_event(ev, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window;
        }))
      fail("TIMEOUT", "The X server did not answer in time");
    return ev.xproperty.time;
  }

  // XSetSelectionOwner reports nothing back, and the server ignores it when t is older than the
  // selection's last change. Asking for the owner afterwards is what shows whether it worked.
  bool own(Time t) {
    XSetSelectionOwner(display, clipboard, window, t);
    return XGetSelectionOwner(display, clipboard) == window;
  }
};

// Collects a property in pieces of up to 1 << 20 units of 4 bytes, which is 4 MiB each. A missing
// property gives an empty string and the type None.
std::string property_bytes(const X& x, Window w, Atom property, Atom* type_out, bool remove) {
  std::string out;
  long offset = 0;
  while (true) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.display, w, property, offset, 1 << 20, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      break;
    if (type_out) *type_out = type;
    // Xlib hands back format 32 data as an array of long, which takes 8 bytes an item on 64-bit
    // Linux, not 4. Callers that decode such data must step by sizeof(long).
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (data) {
      out.append(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    offset += static_cast<long>(count * unit / 4);
    if (after == 0 || format == 0) break;
  }
  // Deletion comes after the last piece is read. In an INCR transfer it is also the signal for the
  // owner to send the next chunk, so deleting earlier would lose data.
  if (remove) XDeleteProperty(x.display, w, property);
  return out;
}

// Converts the selection to `target`: the bytes and their type, none when refused.
std::optional<std::pair<std::string, Atom>> convert(X& x, Atom target) {
  // Clears what now() or an earlier conversion left, so the bytes read below belong to this reply.
  XDeleteProperty(x.display, x.window, x.property);
  XConvertSelection(x.display, x.clipboard, target, x.property, x.window, CurrentTime);
  XEvent ev;
  if (!x.wait_event(ev, [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == x.window;
      }))
    fail("TIMEOUT", "The clipboard's owner did not answer in time");
  // None is the owner's refusal of the target. It is kept apart from an empty string, which is a
  // successful conversion of empty content.
  if (ev.xselection.property == None) return std::nullopt;
  Atom type = None;
  // The property is read without removal because its type decides what follows: for INCR the
  // content is a size, not data, and deleting it starts the transfer. The event for its creation
  // came before SelectionNotify and was dropped by the wait above, so the loop below sees chunks.
  std::string bytes = property_bytes(x, x.window, x.property, &type, false);
  if (type != x.incr) {
    XDeleteProperty(x.display, x.window, x.property);
    XFlush(x.display);
    return std::make_pair(std::move(bytes), type);
  }
  // INCR: delete to ask for each chunk; a zero-length chunk ends it.
  std::string whole;
  Atom chunk_type = None;
  XDeleteProperty(x.display, x.window, x.property);
  XFlush(x.display);
  while (true) {
    // Our own deletions raise PropertyNotify too, with the state PropertyDelete. Without the test
    // for PropertyNewValue the loop would read an absent property and take it for the final empty
    // chunk.
    if (!x.wait_event(ev, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == x.window &&
                 e.xproperty.atom == x.property && e.xproperty.state == PropertyNewValue;
        }))
      fail("TIMEOUT", "The clipboard's owner did not finish its transfer in time");
    std::string chunk = property_bytes(x, x.window, x.property, &chunk_type, true);
    XFlush(x.display);
    if (chunk.empty()) break;
    whole += chunk;
    // Checked after each chunk, so an owner that keeps sending is stopped at most one chunk past
    // the limit.
    if (whole.size() > wire::kMaxRequestPayload)
      fail("ACTION_FAILED", "The clipboard holds more than the helper can carry");
  }
  return std::make_pair(std::move(whole), chunk_type);
}

// An owner that refuses TARGETS gives an empty list, which read_selection() takes as a reason to
// try text, not as an empty clipboard.
std::vector<Atom> offered_targets(X& x) {
  std::vector<Atom> out;
  auto reply = convert(x, x.targets);
  if (!reply) return out;
  const std::string& bytes = reply->first;
  // Atoms arrive as longs, so 24 bytes hold three of them on a 64-bit system. An incomplete last
  // item is ignored, and memcpy avoids reading a long through a char pointer.
  for (std::size_t at = 0; at + sizeof(long) <= bytes.size(); at += sizeof(long)) {
    long value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    out.push_back(static_cast<Atom>(value));
  }
  return out;
}

// Reads the size from the fixed start of a PNG: 8 bytes of signature, 4 of chunk length, "IHDR" at
// 12, width at 16, height at 20, hence the minimum of 24 bytes. What follows is not examined. On
// false, width and height are left untouched.
bool png_size(const std::string& bytes, std::uint32_t& width, std::uint32_t& height) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, 8) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return false;
  // PNG numbers are big-endian: the bytes 00 00 02 80 give 2 * 256 + 128 = 640. The unsigned char
  // pointer keeps bytes from 0x80 up from being sign-extended.
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
  };
  width = be32(16);
  height = be32(20);
  return true;
}

// A clipboard that is empty or lacks the wanted kind is a successful answer with the kind "none",
// not a failure.
void answer_none() {
  answer(true, Json{{"kind", "none"}}, "");
}

// Asks for the UTF-8 targets first, as they carry any text unchanged, and falls back to STRING
// when both are refused.
void read_text(X& x) {
  for (Atom target : {x.utf8, x.text_plain_utf8}) {
    if (auto reply = convert(x, target)) return answer(true, Json{{"kind", "text"}}, reply->first);
  }
  // STRING is Latin-1 by X convention, while the answer is UTF-8: the single byte 0xE9 has to
  // become C3 A9.
  if (auto reply = convert(x, XA_STRING))
    return answer(true, Json{{"kind", "text"}}, drovik_macos::util::latin1_to_utf8(reply->first));
  answer_none();
}

// The bytes are judged by their PNG header, not by the type the owner put on them, and the width
// and height in the answer come from that header.
void read_image(X& x) {
  auto reply = convert(x, x.png);
  if (!reply) return answer_none();
  std::uint32_t w = 0, h = 0;
  if (!png_size(reply->first, w, h)) fail("ACTION_FAILED", "The clipboard's image is not a PNG");
  answer(true, Json{{"kind", "image"}, {"width", w}, {"height", h}}, reply->first);
}

void read_file_urls(X& x) {
  auto reply = convert(x, x.uri_list);
  if (!reply) return answer_none();
  Json list = Json::array();
  const std::string& s = reply->first;
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t end = s.find('\n', at);
    if (end == std::string::npos) end = s.size();
    std::string line = s.substr(at, end - at);
    // The format ends lines with CR LF, but the search is for LF alone, so lists with bare LF are
    // read as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() != '#') list.push_back(line);
    at = end + 1;
  }
  answer(true, Json{{"kind", "file_urls"}},
         list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void read_selection(const std::string& kind) {
  X x;
  if (XGetSelectionOwner(x.display, x.clipboard) == None) return answer_none();
  if (kind == "text") return read_text(x);
  if (kind == "image") return read_image(x);
  if (kind == "file_urls") return read_file_urls(x);
  // Any kind other than the three above, "auto" among them, is settled by what the owner offers.
  const std::vector<Atom> offered = offered_targets(x);
  auto has = [&](Atom a) {
    for (Atom o : offered)
      if (o == a) return true;
    return false;
  };
  // The order matters when an owner offers several forms of one copy: with both a file list and
  // plain text on offer, the file list is answered.
  if (has(x.uri_list)) return read_file_urls(x);
  if (has(x.png)) return read_image(x);
  if (has(x.utf8) || has(XA_STRING) || has(x.text_plain_utf8) || has(x.text) || offered.empty())
    return read_text(x);
  answer_none();
}

// Taking the selection first ends the previous owner's hold on it. Giving it up with the same time
// t works because the server ignores just those times that are earlier than the last change.
void clear_selection() {
  X x;
  const Time t = x.now();
  if (!x.own(t)) fail("ACTION_FAILED", "Another program holds the clipboard");
  XSetSelectionOwner(x.display, x.clipboard, None, t);
  // Read back because another program may have taken the selection in between; the clipboard would
  // then not be empty.
  if (XGetSelectionOwner(x.display, x.clipboard) != None)
    fail("ACTION_FAILED", "The clipboard could not be emptied");
  answer(true, Json{{"delivery", "committed_verified"}}, "");
}

// ---- serving a written selection ----

struct Offer {
  // The target is what a requestor asks for and the type is what the reply is labelled with. They
  // differ for TEXT, which is answered as STRING.
  Atom target;
  Atom type;
  std::string bytes;
};

// One INCR transfer under way, found again by its window and property together. The offer points
// into the vector passed to serve(), which must therefore not change or move while requests are
// served.
struct Transfer {
  Window requestor;
  Atom property;
  const Offer* offer;
  std::size_t sent;
};

// The forked child's main loop. It has no deadline: it runs until SelectionClear reports a new
// owner, then ends the process.
[[noreturn]] void serve(X& x, const std::vector<Offer>& offers, Time owned_at) {
  // XExtendedMaxRequestSize gives 0 when the server lacks the big-requests extension; the ordinary
  // limit is used then.
  const long max_request = XExtendedMaxRequestSize(x.display) > 0
                               ? XExtendedMaxRequestSize(x.display)
                               : XMaxRequestSize(x.display);
  // The limit is counted in units of 4 bytes, and half of it leaves room for the request's own
  // header. A limit of 65535 units gives 65535 * 4 / 2 = 131070 bytes.
  const std::size_t chunk = static_cast<std::size_t>(max_request) * 4 / 2;
  std::vector<Transfer> transfers;
  while (true) {
    XEvent ev;
    XNextEvent(x.display, &ev);
    if (ev.type == SelectionClear && ev.xselectionclear.selection == x.clipboard) std::exit(0);
    // The requestor deletes the property once it has read it, first the INCR mark and then each
    // chunk, so a deletion means that the next piece may be written.
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if (it->requestor != ev.xproperty.window || it->property != ev.xproperty.atom) continue;
        // With chunks of 131070, an offer of 300000 bytes goes out as 131070, 131070, 37860 and
        // then 0. That last empty write tells the requestor that the data is complete.
        const std::size_t n = std::min(chunk, it->offer->bytes.size() - it->sent);
        XChangeProperty(x.display, it->requestor, it->property, it->offer->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->offer->bytes.data() + it->sent),
                        static_cast<int>(n));
        it->sent += n;
        if (n == 0) {
          XSelectInput(x.display, it->requestor, NoEventMask);
          // Erasing invalidates the iterator, so the loop has to be left before its next step; the
          // break below does that.
          transfers.erase(it);
        }
        XFlush(x.display);
        break;
      }
      continue;
    }
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent& req = ev.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // The reply starts as a refusal and becomes a success when data has been stored. A request for
    // an unknown target is thus still answered, and the requestor need not wait for a timeout.
    reply.property = None;
    // Older clients may leave the property out; the convention is then to use the target's atom as
    // the property's name.
    const Atom property = req.property == None ? req.target : req.property;
    if (req.selection == x.clipboard) {
      if (req.target == x.targets) {
        // Xlib expects format 32 data as longs in memory, which is the size of an Atom, so the
        // vector's storage can be passed as it is.
        std::vector<Atom> list{x.targets, x.timestamp};
        for (const Offer& o : offers) list.push_back(o.target);
        XChangeProperty(x.display, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.property = property;
      } else if (req.target == x.timestamp) {
        const long t = static_cast<long>(owned_at);
        XChangeProperty(x.display, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = property;
      } else {
        for (const Offer& o : offers) {
          if (o.target != req.target) continue;
          // Content of exactly one chunk still fits in a single property; INCR starts one byte
          // above that.
          if (o.bytes.size() > chunk) {
            // Selected before the requestor is told anything, so that its first deletion, which
            // asks for the first chunk, is not missed.
            XSelectInput(x.display, req.requestor, PropertyChangeMask);
            const long size = static_cast<long>(o.bytes.size());
            XChangeProperty(x.display, req.requestor, property, x.incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            transfers.push_back({req.requestor, property, &o, 0});
          } else {
            XChangeProperty(x.display, req.requestor, property, o.type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(o.bytes.data()),
                            static_cast<int>(o.bytes.size()));
          }
          reply.property = property;
          break;
        }
      }
    }
    // Sent after the property is written, because the requestor reads the property as soon as this
    // event arrives.
    XSendEvent(x.display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(x.display);
  }
}

// The unsigned char matters: where char is signed, bytes from 0x80 up would be negative and pass
// the test. An empty string counts as ASCII.
bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Checks the input and builds the offers, forks the server, waits for its window id over a pipe,
// then confirms the owner. Bad input therefore fails while the old clipboard content is still in
// place.
void write_selection(const std::string& kind, const std::vector<std::string>& args,
                     const std::string& payload) {
  // What the server will offer, decided before anything is owned.
  std::vector<Offer> offers;
  {
    // This connection serves to look up atoms. It must be closed before the fork, since two
    // processes using one X connection would mix up its requests and replies.
    X probe;
    if (kind == "text") {
      offers.push_back({probe.utf8, probe.utf8, payload});
      offers.push_back({probe.text_plain_utf8, probe.text_plain_utf8, payload});
      // STRING means Latin-1, which has the same bytes as UTF-8 just for ASCII. "abc" is therefore
      // offered under all five targets and "é" under the two UTF-8 ones.
      if (ascii(payload)) {
        offers.push_back({XA_STRING, XA_STRING, payload});
        offers.push_back({probe.text, XA_STRING, payload});
        offers.push_back({probe.text_plain, probe.text_plain, payload});
      }
    } else if (kind == "image") {
      std::uint32_t w = 0, h = 0;
      if (args.size() != 3 || !png_size(payload, w, h))
        fail("INVALID_ARGS", "A clipboard image must be a PNG with its width, height and scale");
      // Compared as text, so the arguments must be plain decimal numbers: "640" matches a width of
      // 640, "0640" does not.
      if (std::to_string(w) != args[0] || std::to_string(h) != args[1])
        fail("INVALID_ARGS", "The clipboard image's size does not match its PNG");
      offers.push_back({probe.png, probe.png, payload});
    } else if (kind == "file_urls") {
      // With exceptions turned off, malformed JSON yields a discarded value. That is not an array,
      // so it meets the same refusal as JSON of the wrong shape.
      Json list = Json::parse(payload, nullptr, false);
      if (!list.is_array()) fail("INVALID_ARGS", "File URLs must be a JSON array of strings");
      std::string uri_list, gnome = "copy";
      for (const Json& item : list) {
        if (!item.is_string()) fail("INVALID_ARGS", "File URLs must be a JSON array of strings");
        const std::string url = item.get<std::string>();
        // Both forms separate entries by line breaks, so a URL holding one would be read back as
        // two entries.
        if (url.find_first_of("\r\n") != std::string::npos)
          fail("INVALID_ARGS", "A file URL holds a line break");
        uri_list += url + "\r\n";
        gnome += "\n" + url;
      }
      offers.push_back({probe.uri_list, probe.uri_list, uri_list});
      offers.push_back({probe.gnome_files, probe.gnome_files, gnome});
    } else {
      fail("INVALID_ARGS", "Unknown clipboard write kind");
    }
    // Atoms are the server's, the same in every connection (the probe's is closed here).
  }

  int status_pipe[2];
  if (::pipe(status_pipe) != 0) fail("ACTION_FAILED", "No pipe for the clipboard server");
  const pid_t server = ::fork();
  if (server < 0) fail("ACTION_FAILED", "The clipboard server could not be started");
  if (server == 0) {
    ::close(status_pipe[0]);
    // Pointed at /dev/null instead of just closed, so that the X connection opened below cannot be
    // given descriptor 0 or 1.
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::close(null_fd);
    ::setsid();
    // The server needs a connection opened after the fork: the selection belongs to this window
    // and is lost when its connection closes.
    X x;
    const Time t = x.now();
    // Zero stands for failure, as no window has that id. It is sent in that case too, so the
    // parent learns of it at once instead of waiting for its deadline.
    unsigned long owned = 0;
    if (x.own(t)) owned = x.window;
    (void)!::write(status_pipe[1], &owned, sizeof owned);
    ::close(status_pipe[1]);
    // _Exit skips the exit handlers and static destructors the child inherited from the helper.
    if (owned == 0) std::_Exit(1);
    // Property events on its own window are of no more use once now() has returned.
    // SelectionRequest and SelectionClear reach the owner whatever the mask.
    XSelectInput(x.display, x.window, NoEventMask);
    serve(x, offers, t);
  }
  ::close(status_pipe[1]);
  unsigned long owned = 0;
  pollfd p{status_pipe[0], POLLIN, 0};
  // On timeout the server is killed before the failure is reported, so that it cannot take the
  // clipboard later, after the client was told the write failed.
  if (::poll(&p, 1, remaining_ms()) <= 0) {
    ::kill(server, SIGKILL);
    fail("TIMEOUT", "The clipboard server did not take the clipboard in time");
  }
  // The parent has closed its own copy of the write end, so a server that dies early shows up as
  // end of file: a read of 0 bytes, refused here like an id of 0.
  if (::read(status_pipe[0], &owned, sizeof owned) != static_cast<ssize_t>(sizeof owned) ||
      owned == 0)
    fail("ACTION_FAILED", "The clipboard server could not take the clipboard");
  X check;
  // Comparing with the server's exact window id tells our server from another program that took
  // the selection after it.
  if (XGetSelectionOwner(check.display, check.clipboard) != owned)
    fail("ACTION_FAILED", "Another program took the clipboard at once");
  answer(true, Json{{"delivery", "committed_verified"}}, "");
}

}  // namespace

// The order counts: token, operation and descriptor are set before the first fail(), the whole
// input is read before any work, and the display is taken over before an X connection is opened.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* token = std::getenv(std::string(wire::kTokenVariable).c_str());
  g_token = token ? token : "";
  g_operation = argc > 1 ? argv[1] : "";
  const char* fd = std::getenv(std::string(wire::kOutputFdVariable).c_str());
  g_output_fd = fd ? std::atoi(fd) : 1;
  const char* deadline = std::getenv(std::string(wire::kDeadlineVariable).c_str());
  // The variable holds a number of milliseconds counted from this moment, not a point in time;
  // without it the helper has 2000 ms.
  g_deadline = Clock::now() + std::chrono::milliseconds(deadline ? std::atol(deadline) : 2000);
  const char* mode = std::getenv(std::string(wire::kModeVariable).c_str());
  if (mode == nullptr || mode != wire::kMode) fail("INVALID_ARGS", "Unknown helper mode");
  const char* protocol = std::getenv(std::string(wire::kProtocolVariable).c_str());
  if (protocol == nullptr || protocol != wire::kProtocol)
    fail("INVALID_ARGS", "Unknown helper protocol");

  std::string payload;
  char buffer[65536];
  // Reads to the end of input whatever the operation is, so the client must close its end even for
  // "clear" and "read:".
  while (true) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    payload.append(buffer, static_cast<std::size_t>(n));
    if (payload.size() > wire::kMaxRequestPayload) fail("INVALID_ARGS", "Request too large");
  }
  // For "helper write:image 640 480 2" argc is 5 and the range holds the three values after the
  // operation. With argc of 2 or less both ends are argv + argc, which gives an empty vector.
  std::vector<std::string> args(argv + (argc > 2 ? 2 : argc), argv + argc);
  take_display_from_parent();

  if (g_operation == "clear") {
    clear_selection();
  } else if (g_operation.rfind("read:", 0) == 0) {
    // 5 is the length of "read:", so "read:text" passes "text"; the 6 below does the same for
    // "write:".
    read_selection(g_operation.substr(5));
  } else if (g_operation.rfind("write:", 0) == 0) {
    write_selection(g_operation.substr(6), args, payload);
  } else {
    fail("INVALID_ARGS", "Unknown clipboard operation");
  }
  return 0;
}
