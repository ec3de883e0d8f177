// The locale-free number code: integers and decimals as the exchange
// writes them, and prices as the operator lines show them.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/numbers.h"
#include "formatting.h"

namespace {

TEST(Numbers, IntegersAsTheExchangeWritesThem)
{
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {{"65", 65}, {"0012", 12}, {"  -7x", -7}, {"+3", 3}, {"", 0}, {"abc", 0}, {"12abc", 12},
                 {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
                 {"123456789", 123456789}, {"2147483647", 2147483647}, {"2147483648", 2147483647},
                 {"000000000012", 12}, {"7 ", 7}, {"0", 0}};
    for (const auto &c : cases) EXPECT_EQ(ReadInteger(c.text), c.value) << c.text;
}

TEST(Numbers, DecimalsWithPointOrComma)
{
    const struct {
        const char *text;
        double value;
    } cases[] = {{"12.50", 12.5}, {"12,50", 12.5}, {" -1,5", -1.5}, {"+2", 2.0},  {"", 0.0},
                 {"x1", 0.0},     {"3.", 3.0},     {",5", 0.5},     {"1,5.7", 1.5}, {"2e3", 2000.0},
                 {"2e", 2.0},     {"1.5e-2", 0.015}, {"7 kn", 7.0}};
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(ReadDecimal(c.text), c.value) << c.text;
}

// Plain decimals ("digits[.digits]" or with a comma, up to 15 digits and 9
// decimals) are read in integers, without the general reading's rewriting.
// Each text here is also read the general way (behind a blank, which sends
// it there) and by the standard conversion: all three give the same bits,
// for short and long prices, zeros, the limits of the plain form and past
// them, and a spread of digit strings of every length.
TEST(Numbers, PlainDecimalsAsTheGeneralReading)
{
    std::vector<std::string> texts = {"0", "0.00", "0,0", "00", "1", "1.5", "1,50", "12.", "2.675", "0.1", "0.3",
                                      "0.000000001", "0.0000000001", "1.000000001", "999999999999999",
                                      "9999999999999999", "99999.999999999", "99999.9999999999", "123456.789012345",
                                      "4503599627370497", "900719925474099", "0.999999999", "000000000000001.5",
                                      "1.7976931348623157", "5e-324", "1.5e3", "3.14159265", "100000000000000.1",
                                      "65536.00001", "0.5", "0,25", "8.125", "17.0000000"};
    uint64_t state = 0x2545F4914F6CDD1Du;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const int whole = 1 + static_cast<int>(state >> 60) % 15;            // 1 to 15 digits
        const int decimals = static_cast<int>(state >> 56 & 15) % 11;        // 0 to 10 after the separator
        std::string text;
        uint64_t digits = state;
        for (int d = 0; d < whole + decimals; ++d) {
            if (d == whole) text += (state >> 20 & 1) ? ',' : '.';
            text += static_cast<char>('0' + digits % 10);
            digits = digits / 10 ^ (state >> (d % 32));
        }
        texts.push_back(text);
    }
    for (const std::string &text : texts) {
        const double plain = ReadDecimal(text);
        const double general = ReadDecimal(" " + text);
        std::string point = text;
        for (char &c : point) {
            if (c == ',') c = '.';
        }
        double standard = -1.0;
        std::from_chars(point.data(), point.data() + point.size(), standard);
        EXPECT_EQ(std::memcmp(&plain, &general, sizeof plain), 0) << text;
        EXPECT_EQ(std::memcmp(&plain, &standard, sizeof plain), 0) << text;
    }
}

// A price as the standard conversion writes it with two decimals, in the
// driver's form: a decimal comma, blanks before it to ten characters.
std::string StandardPriceText(double price)
{
    char digits[400];
    const auto done = std::to_chars(digits, digits + sizeof digits, price, std::chars_format::fixed, 2);
    std::string text(digits, done.ptr);
    for (char &c : text) {
        if (c == '.') c = ',';
    }
    if (text.size() < 10) text.insert(0, 10 - text.size(), ' ');
    return text;
}

// Prices of about 2^32 cents, where the writing changes from 32-bit to
// 64-bit arithmetic, as the standard conversion writes them.
TEST(Numbers, PriceFormatAroundTheWidthOfItsArithmetic)
{
    for (const double price : {42949672.95, 42949672.96, 42949672.94, 42949672.955, 42949672.965, -42949672.96,
                               -42949672.95, 42949673.0, 4294967.296, 429496729.6, 99999999.99, 100000000.0}) {
        const std::string expected = StandardPriceText(price);
        EXPECT_EQ(FormatPrice(price), expected) << expected;
    }
}

TEST(Numbers, PriceFormat)
{
    EXPECT_EQ(FormatPrice(1.5), "      1,50");
    EXPECT_EQ(FormatPrice(0.0), "      0,00");
    EXPECT_EQ(FormatPrice(-12.345), "    -12,35");
    EXPECT_EQ(FormatPrice(1234567890.125), "1234567890,12");
    EXPECT_EQ(FormatPrice(2.675), "      2,67");  // 2.675 is a little less in binary
}

// Prices are written from their exact binary value, rounded to the nearest
// hundredth and a tie to the even one, as the standard's own conversion
// writes them; that conversion is the reference here, for the ties, the
// smallest and largest magnitudes, the signs and a spread of ordinary ones.
TEST(Numbers, PriceFormatAsTheStandardConversion)
{
    std::vector<double> prices = {0.125, 0.375, 0.625, 0.875, 1.005, 2.675, 0.005, 0.015, 0.0049999999,
                                  -0.0, -0.001, -0.005, 5e-324, -5e-324, 2.2250738585072014e-308,
                                  1e-3, 0.01, 0.1, 99.995, 1e14 + 0.125, 999999999999999.875,
                                  999999999999999.9, 1e15, -1e15, 1e15 + 2, 4.5e15, 1e300,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const double scale = std::pow(10.0, static_cast<int>(state >> 60) - 3);  // 1e-3 .. 1e12
        double price = static_cast<double>(state >> 11) / 9007199254740992.0 * scale;
        if (state & 1) price = -price;
        prices.push_back(price);
        prices.push_back(std::round(price * 1000.0) / 1000.0);  // three decimals, as exchanges send
    }
    for (const double price : prices) {
        char shown[40];
        std::snprintf(shown, sizeof shown, "%.17g", price);
        EXPECT_EQ(FormatPrice(price), StandardPriceText(price)) << shown;
    }
}

// The host may have set a locale of its own: numbers must not follow it.
TEST(Numbers, DoNotDependOnTheHostsLocale)
{
    const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "de-DE", "German"};
    const char *set = nullptr;
    for (const char *name : names) {
        if ((set = std::setlocale(LC_ALL, name)) != nullptr) break;
    }
    if (set == nullptr) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_DOUBLE_EQ(ReadDecimal("12.50"), 12.5);
    EXPECT_DOUBLE_EQ(ReadDecimal("12,50"), 12.5);
    EXPECT_EQ(FormatPrice(1.5), "      1,50");
    std::setlocale(LC_ALL, "en_US.UTF-8");
    EXPECT_EQ(FormatPrice(1.5), "      1,50");
    std::setlocale(LC_ALL, "C");
}

}  // namespace
