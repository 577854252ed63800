/*
 * Pins the output of the MD5, Base64 and percent-encoding helpers to fixed pairs of input and
 * result, with empty text, zero bytes and malformed input among them. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "Ruvel/HTTPMessage.h"
#include "Ruvel/Utils/Base64.h"
#include "Ruvel/Utils/RuvelMD5.h"
#include "Tessan/Exception.h"

using namespace Ruvel::Utils;

TEST(RuvelMD5, KnownDigestsAsLowercaseHex) {
    EXPECT_EQ(RuvelMD5::calculate(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(RuvelMD5::calculate("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // A length limit longer than the text digests the whole text; a shorter one cuts it.
    EXPECT_EQ(RuvelMD5::calculate("abc", 40), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(RuvelMD5::calculate("abcdef", 3), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Base64, KnownValuesAndPadding) {
    // The bytes 00 FF 00 need the explicit length 3, since the bare literal would end at its first
    // zero. They split into the 6-bit values 0, 15, 60 and 0, which gives AP8A.
    struct Case {
        std::string plain;
        std::string encoded;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                 {"abcd", "YWJjZA=="}, {std::string("\0\xff\0", 3), "AP8A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded) << c.encoded;
        EXPECT_EQ(base64_decode(c.encoded), c.plain) << c.encoded;
    }
    // Trailing zero bytes of the data survive the round trip (only padding is dropped).
    const std::string zeros("x\0\0\0\0", 5);
    EXPECT_EQ(base64_decode(base64_encode(zeros)), zeros);
    const unsigned char bytes[] = {0xfb, 0xff, 0xbf};
    // These bytes split into 62, 63, 62, 63, so both symbols of the standard alphabet that are
    // neither letters nor digits appear.
    EXPECT_EQ(base64_encode(bytes, sizeof bytes), "+/+/");
    EXPECT_EQ(base64_decode("YWJj\nZA=="), "abcd");
}

TEST(Base64, NotBase64Throws) {
    // Three characters are no whole group of four; the text after it has the right length but a
    // character outside the alphabet.
    EXPECT_THROW(base64_decode("abc"), Ruvel::Exceptions::RuvelException);
    EXPECT_THROW(base64_decode("ab!d"), Tessan::Exception);
}

TEST(HTTPMessage, EncodeKeepsUnreservedCharactersAndEncodesEveryOtherByte) {
    const struct {
        std::string in, out;
    } cases[] = {{"a b", "a%20b"},           {"+", "%2B"},       {"\xE9", "%E9"},
                 {"AZaz09-._~", "AZaz09-._~"}, {"me@x.com", "me%40x.com"}, {"", ""},
                 {"\"</script>", "%22%3C%2Fscript%3E"}};
    for (const auto& c : cases) EXPECT_EQ(Ruvel::HTTPMessage::encode(c.in), c.out) << c.in;
}

TEST(HTTPMessage, SerializeParamsPercentEncodesAllButUnreserved) {
    EXPECT_EQ(Ruvel::HTTPMessage::serializeParams({{"callbackUrl", "127.0.0.1:30801/dvcmd/loginfbresult"}}),
              "callbackUrl=127.0.0.1%3A30801%2Fdvcmd%2Floginfbresult");
    EXPECT_EQ(Ruvel::HTTPMessage::serializeParams({{"callback", "http://127.0.0.1:30801/x"}}),
              "callback=http%3A%2F%2F127.0.0.1%3A30801%2Fx");
    // Names are encoded like values, the given order is kept, and an empty value still writes its
    // equals sign.
    EXPECT_EQ(Ruvel::HTTPMessage::serializeParams({{"b", "A-z_0.9~"}, {"a b", "x&y=z+\xc3\xa9"}, {"e", ""}}),
              "b=A-z_0.9~&a%20b=x%26y%3Dz%2B%C3%A9&e=");
    EXPECT_EQ(Ruvel::HTTPMessage::serializeParams({}), "");
}
