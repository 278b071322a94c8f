// Base64: the RFC 4648 test vectors, the strictness of the decoder, and
// agreement with OpenSSL's encoder over every tail length.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "toolkit/base64.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lengths 0 to 6 cover each tail twice: one byte over gives "==", two give "=", and whole groups
// give no padding.
TEST(Base64, RfcVectorsBothWays) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), encoded) << plain;
        EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
    }
}

// The prefix has two characters, which shows that grouping and padding depend on the new data
// alone and not on the length of the string.
TEST(Base64, AppendKeepsWhatIsThere) {
    std::string out = "x:";
    base64_encode_append(bytes_of("fo"), out);
    EXPECT_EQ(out, "x:Zm8=");
}

TEST(Base64, RejectsAllButTheStrictForm) {
    // Positions count from zero. Length is checked before characters, so "Zm9v\n" is reported as
    // length 5 and not as a bad character at 4. The entry with an embedded null passes its length
    // explicitly, since a view built from the pointer alone would end after "Zm".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zm9", "length 3 is not a multiple of 4"},
        {"Zm9v\n", "length 5"},
        {"Zm 9", "unexpected character at position 2"},
        {"Zm9=Zm9v", "unexpected character at position 3"},
        {"====", "unexpected character at position 0"},
        {"Z===", "unexpected character at position 1"},
        {"Zm-_", "unexpected character at position 2"},  // the URL alphabet is not ours
        {std::string_view("Zm\0v", 4), "unexpected character at position 2"},
    };
    for (const auto& [text, why] : cases) {
        try {
            base64_decode(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ValueError& e) {
            // Matches a part of the message, so the rest of its wording may change.
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
}

TEST(Base64, AgreesWithOpenSslOverEveryTailLength) {
    // A fixed seed makes each run use the same data.
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        // EVP_EncodeBlock also writes a terminating null, hence the extra byte. Its return value
        // leaves the null out, so the resize drops it: for n = 4 the buffer has 9 bytes and the
        // text 8.
        std::string oracle((n + 2) / 3 * 4 + 1, '\0');
        oracle.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(oracle.data()), data.data(), static_cast<int>(n))));
        const std::string encoded = base64_encode(data);
        ASSERT_EQ(encoded, oracle) << n;
        ASSERT_EQ(base64_decode(encoded), data) << n;
    }
}

}  // namespace
}  // namespace qzbp
