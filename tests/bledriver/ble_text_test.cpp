// Texts leaving the driver library and the device identifiers of the Qt kit.
#include "bledriver/BleText.h"
#include "bledriver/QtBleKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Each case pairs raw device bytes with what Clean must return. Controls and DEL each become one
// space, so "\r\n" gives two spaces. Each byte of an invalid or cut sequence becomes one '?' (one,
// two and three bytes give one, two and three marks), while valid multi-byte characters pass
// unchanged. The nul case is built with an explicit length of 5 so that the zero byte reaches
// Clean.
TEST(BleText, CleanReplacesControlsAndBrokenBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Logger QX-15", "Logger QX-15"},
      {"A\r\nB\tC", "A  B C"},
      {std::string("nul\0x", 5), "nul x"},
      {"del\x7f", "del "},
      {"c1\xC2\x85!", "c1 !"},                   // U+0085 NEXT LINE
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad\xC3", "bad?"},                       // cut sequence
      {"bad\xC0\xAF", "bad??"},                  // overlong '/'
      {"sur\xED\xA0\x80", "sur???"},             // surrogate
      {"\xF0\x9F\x93\xA1 ok", "\xF0\x9F\x93\xA1 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(ztBleText::Clean(c.in), c.out) << c.in;
}

// CopyOut writes at most size - 1 bytes of text plus a terminating zero and returns the count
// written. A character that would not fit whole is dropped whole: 16 bytes of text in a 16-byte
// buffer give 15, and a 4-byte character with size 4 gives an empty string.
TEST(BleText, CopyOutNeverCutsACharacter) {
  const struct {
    std::string in;
    size_t size;
    std::string out;
  } cases[] = {
      {"short", 16, "short"},
      {"exactly15chars!", 16, "exactly15chars!"},
      {"sixteen chars!!!", 16, "sixteen chars!!"},
      {"12345678901234\xC3\xA9", 16, "12345678901234"},       // é would need bytes 15 and 16
      {"1234567890123\xC3\xA9", 16, "1234567890123\xC3\xA9"},  // fits exactly
      {"123456789012\xE2\x82\xAC", 16, "123456789012\xE2\x82\xAC"},
      {"1234567890123\xE2\x82\xAC", 16, "1234567890123"},
      {"\xF0\x9F\x93\xA1", 4, ""},
      {"", 16, ""},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // The '#' fill shows whether any byte at index size was touched; the 64-byte buffer makes sure
    // that byte exists for every case.
    std::memset(buffer, '#', sizeof buffer);
    size_t n = ztBleText::CopyOut(c.in, buffer, c.size);
    EXPECT_EQ(std::string(buffer), c.out) << c.in;
    EXPECT_EQ(n, c.out.size());
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
  }
}

// IdFromAddress drops the colons and upper-cases, giving empty for a short address. AddressFromId
// accepts twelve hex digits in either case, or an address already in colon form. It gives empty
// for any other length, separator, digit or colon placement.
TEST(BleText, DeviceIdentifiersAndAddresses) {
  EXPECT_EQ(ztQtBleKit::IdFromAddress("A0:B1:C2:D3:E4:F5"), "A0B1C2D3E4F5");
  EXPECT_EQ(ztQtBleKit::IdFromAddress("a0:b1:c2:d3:e4:f5"), "A0B1C2D3E4F5");
  EXPECT_EQ(ztQtBleKit::IdFromAddress("A0:B1"), "");
  const struct {
    std::string id, address;
  } cases[] = {
      {"A0B1C2D3E4F5", "A0:B1:C2:D3:E4:F5"}, {"a0b1c2d3e4f5", "A0:B1:C2:D3:E4:F5"},
      {"A0:B1:C2:D3:E4:F5", "A0:B1:C2:D3:E4:F5"}, {"A0B1C2D3E4", ""},
      {"A0B1C2D3E4F5A6", ""}, {"A0-B1-C2-D3-E4-F5", ""},
      {"A0:B1C2:D3:E4:F5", ""}, {"G0B1C2D3E4F5", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ztQtBleKit::AddressFromId(c.id), c.address) << c.id;
}

// AdvertisedName gives empty when the name is only this device's own address, in dash, colon or
// bare form and any case. A different address, or the address inside more text, is kept as the
// name.
TEST(BleText, ANameThatIsOnlyTheAddressIsNoName) {
  const struct {
    std::string name, address, advertised;
  } cases[] = {
      {"A0-B1-C2-D3-E4-F5", "A0:B1:C2:D3:E4:F5", ""},
      {"a0-b1-c2-d3-e4-f5", "A0:B1:C2:D3:E4:F5", ""},
      {"A0:B1:C2:D3:E4:F5", "A0:B1:C2:D3:E4:F5", ""},
      {"A0B1C2D3E4F5", "A0:B1:C2:D3:E4:F5", ""},
      {"Logger QX-15", "A0:B1:C2:D3:E4:F5", "Logger QX-15"},
      {"A0-B1-C2-D3-E4-F6", "A0:B1:C2:D3:E4:F5", "A0-B1-C2-D3-E4-F6"},  // another device's address
      {"LOGGER A0-B1-C2-D3-E4-F5", "A0:B1:C2:D3:E4:F5", "LOGGER A0-B1-C2-D3-E4-F5"},
      {"BEEF", "A0:B1:C2:D3:E4:F5", "BEEF"},
      {"", "A0:B1:C2:D3:E4:F5", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ztQtBleKit::AdvertisedName(c.name, c.address), c.advertised) << c.name;
}
