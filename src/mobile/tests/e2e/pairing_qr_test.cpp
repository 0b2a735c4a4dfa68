// The pairing QR code read back by a real decoder: the SVG drawn by librsvg's rsvg-convert and
// decoded by zbar's zbarimg gives the pairing text byte for byte.
#include <cstdio>

#include <gtest/gtest.h>

#include "vok_mobile/pairing.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  ::pclose(p);
  return out;
}

TEST(PairingQrDecoded, ZbarReadsThePairingText) {
  vok_test::TempDir dir;
  const std::string text = vok_mobile::pairing_text(
      {.urls = {"https://192.168.1.20:8423", "https://100.101.102.103:8423"},
       .tls_key_sha256 = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80="},
      "K7QM-2XWP");
  const auto svg = vok_mobile::qr_svg(text);
  ASSERT_TRUE(svg);
  dir.write("code.svg", *svg);
  const std::string png = (dir / "code.png").string();
  ASSERT_EQ(
      std::system(("rsvg-convert -o '" + png + "' '" + (dir / "code.svg").string() + "'").c_str()),
      0);
  const std::string decoded = run("zbarimg --raw -q -Sbinary '" + png + "' 2>/dev/null");
  EXPECT_EQ(decoded, text);
}

}  // namespace
