// The pairing text, its QR code as SVG and the owner record.
#include <cstdio>

#include <gtest/gtest.h>

#include "vok_mobile/pairing.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_mobile;

const std::string kKey = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";

TEST(PairingText, TagKeyCodeThenAddressesWithoutAFinalLineFeed) {
  const struct {
    std::vector<std::string> urls;
    std::string text;
  } cases[] = {
      {{"https://192.168.1.20:8423", "https://100.101.102.103:8423"},
       "vok-pair-v2\n" + kKey +
           "\nABCD2345\nhttps://192.168.1.20:8423\nhttps://100.101.102.103:8423"},
      {{}, "vok-pair-v2\n" + kKey + "\nABCD2345"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pairing_text(Pinned{.urls = c.urls, .tls_key_sha256 = kKey}, "ABCD-2345"), c.text);
}

TEST(PairingQr, OneDocumentAtLeast240PixelsTheSameEachTime) {
  const std::string text = pairing_text(
      Pinned{.urls = {"https://192.168.1.20:8423"}, .tls_key_sha256 = kKey}, "ABCD-2345");
  const auto svg = qr_svg(text);
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_EQ(*svg, *qr_svg(text));
  EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(svg->find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#000000\""), std::string::npos);
  // The first dark run is the top left finder's first row: 7 modules from the quiet zone's
  // corner (4 modules in), so its offsets and length give the module's size m and the side.
  int width = 0;
  int x = 0;
  int y = 0;
  int run = 0;
  ASSERT_EQ(std::sscanf(svg->c_str() + svg->find("width="), "width=\"%d\"", &width), 1);
  ASSERT_EQ(std::sscanf(svg->c_str() + svg->find(" d=\"M"), " d=\"M%d %dh%d", &x, &y, &run), 3);
  const int module = x / 4;
  EXPECT_EQ(x, y);
  EXPECT_EQ(run, 7 * module);
  EXPECT_EQ(width % module, 0);
  const int side = width / module;  // modules with the quiet zone
  EXPECT_EQ(module, (240 + side - 1) / side);
  EXPECT_GE(width, 240);
  EXPECT_EQ((side - 8 - 17) % 4, 0);  // 17 + 4 × version modules
}

TEST(PairingQr, TooLongForAnyVersionIsTheEncodersError) {
  const auto svg = qr_svg(std::string(4000, 'x'));
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().message(), "the pairing text is too long for a QR code");
}

TEST(MobileOwner, CompactRecordAndOtherMembersIgnored) {
  EXPECT_EQ(owner_text({"alice"}), R"({"subject":"alice"})");
  EXPECT_EQ(read_owner(R"({"subject":"alice","since":1})")->subject, "alice");
  EXPECT_EQ(read_owner(R"({"subject":"alice "})")->subject, "alice ");
  for (const std::string_view bad : {"", "{", R"({"subject":1})", "[]", R"({"who":"alice"})"})
    EXPECT_FALSE(read_owner(bad)) << bad;
}

TEST(ClientPort, ReadFromTheStoreFolder) {
  vok_test::TempDir dir;
  EXPECT_EQ(client_port(dir.path()), std::nullopt);
  dir.write("mobile-client-port", "8422\n");
  EXPECT_EQ(client_port(dir.path()), 8422);
}

}  // namespace
