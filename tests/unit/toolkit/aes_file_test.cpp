/*
 * Checks AES-ECB encryption, strict base64, and the writer and reader that stream encrypted files.
 * The cipher and the codec are first held to fixed vectors, because the file tests use both to
 * compute the bytes they expect. Those tests write or read in pieces of various sizes through a
 * temporary directory and compare the result with a file computed in one go. Plaintext and keys
 * come from a deterministic generator, so a failure repeats exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "toolkit/aes_ecb.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/data_reader.hpp"
#include "toolkit/data_writer.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

using testing_support::TempDirTest;

// A linear congruential generator whose unsigned arithmetic wraps by definition. Bytes are taken
// from bit 16 upwards because the lowest bits of such a generator repeat after very short periods.
// The added 1 gives a nonzero start even for seed 0.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// A separate seed keeps keys from matching the start of data made with the default seed.
Bytes key_of(std::size_t n) { return pattern(n, 99); }

// The file format computed in one go: pad the whole input, encrypt it at once,
// encode it at once.
Bytes reference_file(const Bytes& plain, const Bytes& key, bool use_base64) {
    Bytes padded = plain;
    // Rounds up to whole 16-byte blocks with zeros: 17 becomes 32, while 16 stays 16 and 0 stays
    // 0. No block is added to aligned input, so the file does not record the original length and
    // readers get the zeros back.
    padded.resize((plain.size() + 15) / 16 * 16, 0);
    AesEcb aes(key);
    const Bytes cipher = aes.encrypt(padded);
    return use_base64 ? to_bytes(base64_encode(cipher)) : cipher;
}

TEST(AesEcbTest, KnownAnswersForEveryKeyLength) {
    // The example vectors of the AES standard (FIPS-197, appendix C).
    const Bytes plain = hex_parse("00112233445566778899aabbccddeeff");
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        AesEcb aes(hex_parse(c.key));
        EXPECT_EQ(hex_str(aes.encrypt(plain)), c.cipher);
        EXPECT_EQ(aes.decrypt(hex_parse(c.cipher)), plain);
    }
    AesEcb aes(key_of(16));
    // The cipher takes whole blocks only; padding is left to its caller.
    EXPECT_THROW(aes.encrypt(Bytes(17)), ValueError);
}

TEST(Base64Test, EncodesAndDecodesStrictly) {
    const struct {
        const char* plain;
        const char* text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(to_bytes(c.plain)), c.text);
        EXPECT_EQ(base64_decode(c.text), to_bytes(c.plain));
    }
    const Bytes all = pattern(300);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    // The entries break the form in different ways: missing or excess padding, data after padding,
    // white space, a character of the URL alphabet, and '=' before a data character.
    for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm-v", "Zm=v"})
        EXPECT_THROW(base64_decode(bad), ValueError) << bad;
}

class AesFileTest : public TempDirTest {
protected:
    Bytes encrypt(const Bytes& plain, const Bytes& key, bool use_base64, std::size_t piece) {
        const auto p = file("out.aes");
        {
            // The inner scope destroys the writer before get() reads the file. There is no
            // explicit close, so destruction has to write out the last padded block and the end of
            // the base64 text.
            DataWriterAes w(p, key, use_base64);
            for (std::size_t at = 0; at < plain.size(); at += piece)
                w.write(ByteView(plain).subspan(at, std::min(piece, plain.size() - at)));
        }
        return get(p);
    }
    // Reads until size() drops to zero; the break keeps a reader that ends early from looping
    // forever. Afterwards the reader must report nothing left and keep returning nullopt.
    Bytes decrypt(const Bytes& content, const Bytes& key, bool use_base64, std::size_t piece) {
        put(file("in.aes"), content);
        DataReaderAes r(file("in.aes"), key, use_base64);
        Bytes out;
        while (r.size() != 0) {
            auto got = r.read(piece);
            if (!got) break;
            out.insert(out.end(), got->begin(), got->end());
        }
        EXPECT_EQ(r.size(), 0u);
        EXPECT_EQ(r.read(piece), std::nullopt);
        return out;
    }
};

// Every combination of key length, base64, input length and write size gives
// the one-shot reference, and reads back as the input plus zero padding.
TEST_F(AesFileTest, MatchesReferenceWhateverTheWriteSizesAndRoundTrips) {
    for (std::size_t key_len : {16, 24, 32}) {
        for (bool b64 : {false, true}) {
            // The lengths sit on and beside the 16-byte block and the 16384-byte mark, where
            // carrying a remainder from one write to the next is most likely to go wrong.
            for (std::size_t len : {0, 1, 15, 16, 17, 16383, 16384, 16385, 50001}) {
                const Bytes plain = pattern(len, static_cast<std::uint8_t>(len));
                const Bytes key = key_of(key_len);
                const Bytes expected = reference_file(plain, key, b64);
                for (std::size_t piece : {1, 4096, 100000}) {
                    if (piece == 1 && len > 20000) continue;  // enough 1-byte coverage below that
                    SCOPED_TRACE(testing::Message()
                                 << "key " << key_len << " b64 " << b64 << " len " << len << " piece " << piece);
                    ASSERT_EQ(encrypt(plain, key, b64, piece), expected);
                }
                Bytes padded = plain;
                padded.resize((len + 15) / 16 * 16, 0);
                // Reads of 7 bytes keep crossing block boundaries, while 100000 exceeds every
                // input and asks for the whole file at once.
                for (std::size_t piece : {7, 16384, 100000})
                    EXPECT_EQ(decrypt(expected, key, b64, piece), padded) << key_len << b64 << len << piece;
            }
        }
    }
}

TEST_F(AesFileTest, SizesOfTheFormat) {
    const Bytes key = key_of(16);
    EXPECT_TRUE(encrypt({}, key, false, 1).empty());
    EXPECT_TRUE(encrypt({}, key, true, 1).empty());

    const Bytes one = encrypt(Bytes{0x41}, key, false, 1);
    EXPECT_EQ(one.size(), 16u);
    Bytes expected_plain(16, 0);
    expected_plain[0] = 0x41;
    EXPECT_EQ(decrypt(one, key, false, 100), expected_plain);

    EXPECT_EQ(encrypt(pattern(16), key, false, 16).size(), 16u);

    // 16384 bytes are 1024 whole blocks, so nothing is padded before encoding. In base64 they make
    // 5461 groups of three with one byte over: 5462 * 4 = 21848 characters, and the single last
    // byte gives two '='.
    const Bytes text = encrypt(pattern(16384), key, true, 16384);
    ASSERT_EQ(text.size(), 21848u);
    EXPECT_EQ(text[21846], '=');
    EXPECT_EQ(text[21847], '=');
}

TEST_F(AesFileTest, FlushMidStreamThenCloseWritesNothingTwice) {
    const Bytes key = key_of(32);
    // 20000 bytes are exactly 1250 blocks, so flushing needs no zero padding. They are also two
    // more than a multiple of three, so the base64 text ends in an incomplete group, and the file
    // would differ from the reference if that tail were written twice.
    const Bytes plain = pattern(20000);
    {
        DataWriterAes w(file("out.aes"), key, true);
        w.write(plain);
        w.flush();
        w.flush();  // nothing pending: nothing written
        w.close();
        w.close();
        EXPECT_THROW(w.write(plain), FileError);
    }
    EXPECT_EQ(get(file("out.aes")), reference_file(plain, key, true));
}

TEST_F(AesFileTest, WrongKeyLengths) {
    try {
        DataWriterAes w(file("out.aes"), key_of(20));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "len(key)=20");
    }
    // A rejected key must leave no output file behind.
    EXPECT_FALSE(std::filesystem::exists(file("out.aes")));
    // One whole block is valid content, so only the empty key can cause the error.
    put(file("in.aes"), Bytes(16));
    EXPECT_THROW(DataReaderAes(file("in.aes"), key_of(0)), Error);
    EXPECT_THROW(DataReaderAes(file("missing.aes"), key_of(16)), FileError);
}

// ECB carries no integrity check, so a wrong key raises no error: the output has the right length
// and the wrong content.
TEST_F(AesFileTest, WrongKeyGivesScrambledBytes) {
    const Bytes content = reference_file(pattern(64), key_of(16), false);
    const Bytes out = decrypt(content, pattern(16, 3), false, 64);
    EXPECT_EQ(out.size(), 64u);
    EXPECT_NE(out, pattern(64));
}

// Files the writer never makes fail with a clear error instead of yielding
// partial or garbled blocks.
TEST_F(AesFileTest, MalformedFilesFail) {
    const Bytes key = key_of(16);
    // 40 bytes pad to 48, which encode to 64 characters without '='. Cutting one character or
    // adding a newline therefore breaks the multiple of four, and the swapped '*' is the only
    // fault in its case.
    const std::string good = base64_encode(reference_file(pattern(40), key, false));
    const struct {
        const char* name;
        Bytes content;
        bool b64;
    } cases[] = {
        {"raw_not_whole_blocks", pattern(17), false},
        {"raw_long_not_whole_blocks", pattern(16384 + 5), false},
        {"b64_bad_char", to_bytes(good.substr(0, 8) + "*" + good.substr(9)), true},
        {"b64_cut_short", to_bytes(good.substr(0, good.size() - 1)), true},
        {"b64_line_break", to_bytes(good + "\n"), true},
        {"b64_not_whole_blocks", to_bytes(base64_encode(pattern(15))), true},
        {"b64_text_after_padding", to_bytes(base64_encode(pattern(16)) + good), true},
        {"b64_binary", pattern(100), true},
    };
    for (const auto& c : cases) {
        put(file("bad.aes"), c.content);
        DataReaderAes r(file("bad.aes"), key, c.b64);
        // The reader is built outside the check, so opening must succeed and the error must come
        // from reading. The loop is needed because a fault near the end may show only in a later
        // read; reaching the end without an error fails the case.
        EXPECT_THROW(while (r.read(1000)){}, ValueError) << c.name;
    }
}

TEST_F(AesFileTest, WriteFromAPlainFile) {
    const Bytes key = key_of(24);
    const Bytes plain = pattern(40000);
    put(file("plain.bin"), plain);
    {
        DataReaderFile r(file("plain.bin"));
        DataWriterAes w(file("out.aes"), key, true);
        // 40000 is nine pieces of 4096 and a last one of 3136, so the copy also has to handle a
        // short final read.
        w.write_from(r, 4096);
    }
    EXPECT_EQ(get(file("out.aes")), reference_file(plain, key, true));
}

}  // namespace
}  // namespace qzbp
