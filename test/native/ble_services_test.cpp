/*
 * Checks the battery, temperature and URL services against the exact bytes of their advertising
 * structures. Most tests write a value through a setter, compare structure() with bytes built by
 * hand or read from a shared case table, then read the value back. Others load raw records with
 * from_bytes() to see how odd lengths and mantissas are read. Every test makes its own service
 * objects, so no state passes between tests and their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ble/services/battery_service.h"
#include "ble/services/temperature_service.h"
#include "ble/services/url_service.h"
#include "case_table.h"

namespace zelk::ble {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the span into a vector, which has the == that EXPECT_EQ needs.
Bytes bytes_of(std::span<const std::uint8_t> span) {
  return {span.begin(), span.end()};
}

TEST(BatteryService, StartsAtZeroAndStoresEveryLevelUnchanged) {
  BatteryService battery;
  EXPECT_EQ(bytes_of(battery.structure()), (Bytes{0x04, 0x16, 0x0F, 0x18, 0x00}));
  EXPECT_EQ(battery.level(), 0);
  // 255 is no percentage, yet it must be stored as it is; 7 after it shows that a lower level
  // replaces a higher one.
  for (const std::uint8_t level : Bytes{100, 255, 7}) {
    battery.set_level(level);
    EXPECT_EQ(battery.level(), level);
    EXPECT_EQ(bytes_of(battery.structure()), (Bytes{0x04, 0x16, 0x0F, 0x18, level}));
  }
}

TEST(TemperatureService, SaturatingConversionCoversEveryFloatClass) {
  // In C++ a plain cast of NaN, an infinity or a value of 2^32 and more to an unsigned integer is
  // undefined, so these inputs need results of their own: 0 for NaN and below, the maximum above.
  EXPECT_EQ(saturating_to_u32(std::numeric_limits<float>::quiet_NaN()), 0U);
  EXPECT_EQ(saturating_to_u32(-std::numeric_limits<float>::infinity()), 0U);
  EXPECT_EQ(saturating_to_u32(-0.0F), 0U);
  EXPECT_EQ(saturating_to_u32(0.999F), 0U);
  EXPECT_EQ(saturating_to_u32(1.0F), 1U);
  // The fraction is dropped, not rounded, even this close to 3660.
  EXPECT_EQ(saturating_to_u32(3659.999755859375F), 3659U);
  EXPECT_EQ(saturating_to_u32(4294967040.0F), 4294967040U);  // the largest float below 2^32
  EXPECT_EQ(saturating_to_u32(4294967296.0F), 0xFFFFFFFFU);
  EXPECT_EQ(saturating_to_u32(std::numeric_limits<float>::infinity()), 0xFFFFFFFFU);
}

TEST(TemperatureService, RoundsBeyondTheFloatRangeToInfinity) {
  // The largest float is about 3.4e38, so 1e300 has no finite single value.
  EXPECT_EQ(to_single(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_single(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_single(25.5), 25.5F);
  EXPECT_TRUE(std::isnan(to_single(std::nan(""))));
}

// test/cases/temperature.txt: the number written, bytes 4 to 7, the number read back.
TEST(TemperatureService, EncodesAndDecodesTheSharedCases) {
  const std::vector<testing::CaseRow> rows = testing::read_case_table("temperature");
  // With an empty table the loop would check nothing and the test would still pass.
  ASSERT_FALSE(rows.empty());
  for (const testing::CaseRow& row : rows) {
    // One cell for the input, four for the stored bytes and one for the number read back.
    ASSERT_EQ(row.size(), 6U) << row.at(0).text;
    const double input = testing::case_number(row[0]);
    TemperatureService temperature;
    temperature.set_temperature(25.5);  // every row overwrites all three mantissa bytes
    temperature.set_temperature(input);
    Bytes expected{0x07, 0x16, 0x09, 0x18};
    // The end index is exclusive: cells 1 to 4 become bytes 4 to 7 of the structure.
    const Bytes stored = testing::case_bytes(row, 1, 5);
    expected.insert(expected.end(), stored.begin(), stored.end());
    EXPECT_EQ(bytes_of(temperature.structure()), expected) << row[0].text;
    // Widening a float to double is exact, so this compares the stored single value to its last
    // bit.
    EXPECT_EQ(static_cast<double>(temperature.temperature()), testing::case_number(row[5]))
        << row[0].text;
  }
}

TEST(TemperatureService, DecodesAnyMantissaAndIgnoresTheExponentByte) {
  // b4 to b6 are the mantissa, low byte first, and b7 is the exponent byte.
  const auto reads = [](std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7) {
    return static_cast<double>(
        TemperatureService::from_bytes({0x07, 0x16, 0x09, 0x18, b4, b5, b6, b7}).temperature());
  };
  // 0x0009F6 is 2550, read as hundredths even though the exponent byte says 0xFF.
  EXPECT_EQ(reads(0xF6, 0x09, 0x00, 0xFF), 25.5);
  // The mantissa is read without a sign: 16777215 hundredths, rounded to the nearest float.
  EXPECT_EQ(reads(0xFF, 0xFF, 0xFF, 0xFE), 167772.15625);
  EXPECT_EQ(reads(0x01, 0x00, 0x00, 0xFE), 0.009999999776482582);
  EXPECT_EQ(reads(0xFF, 0xFF, 0x7F, 0xFE), 83886.0703125);  // the FLOAT's NaN is a number here
}

Bytes url_structure(std::string_view url) {
  UrlService service;
  service.set_url(url);
  return bytes_of(service.structure());
}

// The six bytes ahead of the stored URL, ending in the default transmit power: 0xE7 is -25 as a
// signed byte. The length leaves itself out, so it is 5 plus the number of URL bytes.
Bytes head(std::uint8_t length) {
  return {length, 0x16, 0xAA, 0xFE, 0x10, 0xE7};
}

Bytes concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(UrlService, StartsUnsetWithDefaultTransmitPower) {
  const UrlService service;
  // Length 0 makes the structure its length byte alone, though the record behind it already holds
  // the other header bytes.
  EXPECT_EQ(bytes_of(service.structure()), Bytes{0x00});
  EXPECT_EQ(service.url(), "");
  EXPECT_EQ(service.tx_power(), -25);
  // The full record is 18 bytes, so 12 are left for the URL after the header.
  EXPECT_EQ(bytes_of(service.bytes()), concat(head(0), Bytes(12, 0)));
}

// test/cases/url.txt: the URL written, the structure, the URL read back.
TEST(UrlService, CompressesAndDecompressesTheSharedCases) {
  const std::vector<testing::CaseRow> rows = testing::read_case_table("url");
  ASSERT_FALSE(rows.empty());
  for (const testing::CaseRow& row : rows) {
    // The URL, at least one structure byte and the URL read back.
    ASSERT_GE(row.size(), 3U);
    ASSERT_TRUE(row.front().quoted && row.back().quoted) << row.front().text;
    UrlService service;
    service.set_url(row.front().text);
    // Everything between the two quoted cells is the structure, whose length differs from row to
    // row.
    EXPECT_EQ(bytes_of(service.structure()), testing::case_bytes(row, 1, row.size() - 1))
        << row.front().text;
    EXPECT_EQ(service.url(), row.back().text) << row.front().text;
  }
}

TEST(UrlService, ShorterRewriteKeepsTheOldTailOutsideTheStructure) {
  UrlService service;
  service.set_tx_power(-128);
  service.set_url("https://www.example.org/");
  service.set_url("abc.info");
  // Three letters and 0x0B for ".info" make four URL bytes, so the length is 5 + 4 = 9 and the
  // structure ends at byte 9.
  Bytes expected = concat(head(0x09), {0x61, 0x62, 0x63, 0x0B});
  expected[5] = 0x80;  // writing a URL leaves the transmit power alone
  EXPECT_EQ(bytes_of(service.structure()), expected);
  EXPECT_EQ(service.bytes()[14], 0x01);  // the first URL's ".org/" is still there
  EXPECT_EQ(service.url(), "abc.info");
  // An empty URL keeps byte 6 from the previous write but reads as empty.
  service.set_url("");
  EXPECT_EQ(service.bytes()[6], 0x61);
  EXPECT_EQ(service.url(), "");
}

TEST(UrlService, TakesIllFormedUtf8OneByteAtATime) {
  // Each malformed byte must be stored unchanged, one for one, without being dropped, replaced or
  // joined to its neighbours.
  const struct {
    std::string written;
    Bytes stored;  // from byte 6
  } rows[] = {
      {"\xC3", {0xC3}},                                // truncated at the end of the input
      {"a\xE2\x82", {0x61, 0xE2, 0x82}},               // truncated three-byte sequence
      {"\xFF\x80x", {0xFF, 0x80, 0x78}},               // bytes that never start a character
      {"\xC0\xAF", {0xC0, 0xAF}},                      // overlong '/'
      {"\xED\xA0\x80", {0xED, 0xA0, 0x80}},            // a surrogate
      {"\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},  // above U+10FFFF
      {"\xE2\x82.com", {0xE2, 0x82, 0x07}},            // the expansion after it still matches
  };
  for (const auto& row : rows) {
    EXPECT_EQ(url_structure(row.written),
              concat(head(static_cast<std::uint8_t>(5 + row.stored.size())), row.stored));
  }
  // A lone byte inside a longer buffer does not swallow what follows it.
  const std::string bounded("\xE2\x82\xAC", 3);
  // The 0xAC just past the view would complete a valid three-byte character, so reading beyond the
  // end would store three bytes instead of two.
  EXPECT_EQ(url_structure(std::string_view(bounded).substr(0, 2)),
            concat(head(0x07), {0xE2, 0x82}));
}

TEST(UrlService, ReadsStayWithinTheRecordWhateverTheLengthByte) {
  UrlService::Bytes record = {0x00, 0x16, 0xAA, 0xFE, 0x10, 0xE7, 0x01, 'a', 'b',
                              'c',  'd',  'e',  'f',  'g',  'h',  'i',  'j', 'k'};
  // A length below 5 ends the structure inside the header, so there is no URL to read even though
  // letters follow in the record.
  for (const std::uint8_t length : Bytes{1, 4}) {
    record[0] = length;
    const UrlService service = UrlService::from_bytes(record);
    EXPECT_EQ(service.url(), "");
    EXPECT_EQ(service.structure().size(), length + 1U);
  }
  // 17 is the largest length an 18-byte record can hold, so 18 is the first that points past it.
  // Reads stop at the record's end: the prefix code and eleven letters, whatever the length
  // claims.
  for (const std::uint8_t length : Bytes{18, 200, 255}) {
    record[0] = length;
    const UrlService service = UrlService::from_bytes(record);
    EXPECT_EQ(service.url(), "https://www.abcdefghijk");
    EXPECT_EQ(bytes_of(service.structure()), bytes_of(record));
  }
}

}  // namespace
}  // namespace zelk::ble
