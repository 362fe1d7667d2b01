/*
 * Checks SHA256::hash against known hex digests. It also checks that feeding a message to update
 * in pieces and calling finish gives the same digest as hashing it all at once.
 */
#include "common/SHA256.h"

#include <gtest/gtest.h>

namespace {

// The FIPS 180-4 examples and the empty message.
TEST(SHA256, MatchesTheKnownDigests) {
    struct Case {
        QByteArray message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {QByteArray(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        EXPECT_EQ(varnel::SHA256::hash(c.message).toHex(), QByteArray(c.digest));
    }
}

TEST(SHA256, PiecesGiveTheDigestOfTheWhole) {
    // 100,003 bytes cut into 4,099-byte pieces gives 24 full pieces and a last one of 1,627 bytes.
    // Since 4,099 is 3 more than a multiple of 64, the piece edges fall inside 64-byte blocks.
    const QByteArray message(100'003, 'x');
    varnel::SHA256 hasher;
    for (qsizetype offset = 0; offset < message.size(); offset += 4'099) {
        // std::min clamps the last piece to the bytes that remain, so first() never reads past the
        // end.
        hasher.update(QByteArrayView(message).sliced(offset).first(
            std::min<qsizetype>(4'099, message.size() - offset)));
    }
    EXPECT_EQ(hasher.finish(), varnel::SHA256::hash(message));
}

} // namespace
