// The pairing text, its QR code as SVG and the owner record (pairing.hpp).
#include "vok_mobile/pairing.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_mobile/lan/ports.hpp"

namespace vok_mobile {

// One item a line: the tag, the key hash, the code without its dashes (AB-CD becomes ABCD), then
// the URLs in their given order. There is no line break at the end.
std::string pairing_text(const Pinned& pinned, std::string_view code) {
  std::string out(kPairingTag);
  out += '\n';
  out += pinned.tls_key_sha256;
  out += '\n';
  for (const char c : code)
    if (c != '-') out += c;
  for (const auto& url : pinned.urls) {
    out += '\n';
    out += url;
  }
  return out;
}

// Unlike pairing_text, this keeps the code's dashes.
std::string address_pairing_text(std::string_view address, std::string_view code) {
  return fmt::format("{}\n{}\n{}", kAddressPairingTag, address, code);
}

MobileResult<std::string> qr_svg(std::string_view text) {
  // The encoder reads a NUL-terminated string: a text holding a NUL goes through the byte
  // interface as one 8-bit segment.
  const std::string data(text);
  // libqrencode reports its reason through errno, so it is cleared first and read right after the
  // call, before other calls can change it. ERANGE means the text fits no QR version.
  errno = 0;
  QRcode* code =
      data.find('\0') == std::string::npos
          ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(data.size()),
                              reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M);
  if (!code) {
    const int why = errno;
    return std::unexpected(MobileError(
        why == ERANGE ? std::string("the pairing text is too long for a QR code")
                      : fmt::format("the QR code could not be made: {}", std::strerror(why))));
  }
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int side = width + 2 * kQuiet;
  // Rounds up so that the picture is at least 240 pixels wide with whole pixels for each module. A
  // code 21 modules wide has a side of 29 with its quiet zone, so a module takes 268 / 29 = 9
  // pixels and the picture 261.
  const int module = std::max(1, (240 + side - 1) / side);
  const int pixels = side * module;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"",
      pixels);
  for (int row = 0; row < width; ++row) {
    for (int column = 0; column < width; ++column) {
      // Only the lowest bit tells dark from light; the other bits of the byte hold libqrencode's
      // own marks.
      if ((code->data[row * width + column] & 1) == 0) continue;
      // A run of dark modules on one row is one rectangle.
      int run = 1;
      while (column + run < width && (code->data[row * width + column + run] & 1) != 0) ++run;
      // With 9 pixels a module, a run of 7 from row 0, column 0 gives M36 36h63v9h-63z: the quiet
      // zone moves the start to 4 * 9 = 36.
      svg += fmt::format("M{} {}h{}v{}h-{}z", (column + kQuiet) * module, (row + kQuiet) * module,
                         run * module, module, run * module);
      // The loop's own increment adds the last step, so the scan goes on just after the run.
      column += run - 1;
    }
  }
  svg += "\"/></svg>\n";
  QRcode_free(code);
  return svg;
}

// Reads the port saved in the store, which does not show that a server is listening on it now.
std::optional<std::uint16_t> client_port(const std::filesystem::path& store) {
  return lan::read_port(store / lan::kClientPortFile);
}

// Anything but an object with a string subject gives none, which RuntimeListener::start treats as
// a change of owner.
std::optional<MobileOwner> read_owner(std::string_view text) {
  auto value = vok_core::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("subject");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return MobileOwner{it->get<std::string>()};
}

std::string owner_text(const MobileOwner& owner) {
  // A subject that is not valid UTF-8 is written with its bad bytes replaced.
  std::string out;
  vok_core::json::StringSink sink(out);
  (void)vok_core::json::write_to(sink, vok_core::json::Value{{"subject", owner.subject}},
                                 vok_core::json::InvalidUtf8::replace);
  return out;
}

}  // namespace vok_mobile
