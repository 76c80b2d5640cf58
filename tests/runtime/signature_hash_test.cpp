#include <string>

#include <gtest/gtest.h>

#include "runtime/signature_hash.h"

namespace tarvik {
namespace {

TEST(SignatureHash, MatchesTheKnownValuesAndPadsToSixteenDigits) {
    EXPECT_EQ(signature_hash_hex(""), "14650fb0739d0383");
    EXPECT_EQ(signature_hash_hex("abc"), "e16801510db89efd");
    // Every byte value takes part, the high ones as unsigned bytes.
    const std::string key = signature_hash_hex(std::string("tile|\xff\x00|7", 9));
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(key, signature_hash_hex("tile|\xff|7"));
}

TEST(SignatureHash, HexTextIsTheZeroPaddedHash) {
    for (const char* text : {"", "a", "sig|12", "0123456789"}) {
        char expected[17];
        std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(signature_hash(text)));
        EXPECT_EQ(signature_hash_hex(text), expected) << text;
    }
}

} // namespace
} // namespace tarvik
