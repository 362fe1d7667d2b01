/*
 * Checks Ed25519 signature verification against the RFC 8032 vectors read from the test-data
 * folder. It then tries changed messages, changed signatures, a second spelling of S, wrong
 * lengths and a mismatched key. rfc8032Vectors parses the file for each test, and
 * withSPlusGroupOrder builds the non-canonical signature.
 */
#include "common/Ed25519.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

namespace varnel {
namespace {

struct Vector {
    QString name;
    QByteArray publicKey;
    QByteArray message;
    QByteArray signature;
};

// RFC 8032, section 7.1, from tests/data: "name;public key;message;signature", all hex.
QList<Vector> rfc8032Vectors() {
    // The data folder comes from VARNEL_TEST_DATA. If opening fails, the failure is recorded and
    // the list comes back empty, which the size assertion in the first test catches.
    QFile file(qEnvironmentVariable("VARNEL_TEST_DATA") +
               QStringLiteral("/common/rfc8032-ed25519-vectors.txt"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QList<Vector> vectors;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Blank lines, including the one after a final newline, and # comment lines are skipped.
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        const QList<QByteArray> fields = line.split(';');
        EXPECT_EQ(fields.size(), 4);
        vectors.append({QString::fromUtf8(fields[0]), QByteArray::fromHex(fields[1]),
                        QByteArray::fromHex(fields[2]), QByteArray::fromHex(fields[3])});
    }
    return vectors;
}

// S + L (little-endian, L the order of the base point): the same group element, so a lax
// verifier would accept a second spelling of the signature.
QByteArray withSPlusGroupOrder(QByteArray signature) {
    const QByteArray order =
        QByteArray::fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // S is the second half of the 64-byte signature, and it is added byte by byte from the least
    // significant end with the carry passed up. S and L are both below 2^253, so no carry leaves
    // the top byte.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) +
                             static_cast<unsigned char>(order[i]) + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return signature;
}

TEST(Ed25519Test, RFC8032VectorsVerify) {
    const QList<Vector> vectors = rfc8032Vectors();
    ASSERT_EQ(vectors.size(), 5);
    for (const Vector& v : vectors) {
        const Ed25519PublicKey key(v.publicKey);
        ASSERT_TRUE(key.isUsable()) << v.name.toStdString();
        EXPECT_TRUE(key.isValidSignature(v.signature, v.message)) << v.name.toStdString();

        // Appending one zero byte to the message, or flipping one bit in the signature's first
        // half, must each make an otherwise valid pair fail.
        QByteArray changedMessage = v.message;
        changedMessage.append('\0');
        EXPECT_FALSE(key.isValidSignature(v.signature, changedMessage)) << v.name.toStdString();
        QByteArray changedSignature = v.signature;
        changedSignature[10] = static_cast<char>(changedSignature[10] ^ 0x01);
        EXPECT_FALSE(key.isValidSignature(changedSignature, v.message)) << v.name.toStdString();
    }
}

TEST(Ed25519Test, RefusesANonCanonicalS) {
    // The vector at index 2 is first confirmed valid, so the refusal below comes only from adding
    // L to S.
    const Vector v = rfc8032Vectors().at(2);
    const Ed25519PublicKey key(v.publicKey);
    ASSERT_TRUE(key.isValidSignature(v.signature, v.message));
    EXPECT_FALSE(key.isValidSignature(withSPlusGroupOrder(v.signature), v.message));
}

TEST(Ed25519Test, RefusesWrongLengthsAndOtherKeys) {
    const QList<Vector> vectors = rfc8032Vectors();
    const Vector& v = vectors.at(1);
    const Ed25519PublicKey key(v.publicKey);
    // Signatures of 63 and 65 bytes around the 64-byte length are refused, and so is another
    // vector's key over this message.
    EXPECT_FALSE(key.isValidSignature(v.signature.first(63), v.message));
    EXPECT_FALSE(key.isValidSignature(v.signature + '\0', v.message));
    EXPECT_FALSE(
        Ed25519PublicKey(vectors.at(2).publicKey).isValidSignature(v.signature, v.message));

    // Keys of 31, 33 and 0 bytes are unusable, and such keys accept none of these signatures.
    for (const QByteArray& raw : {v.publicKey.first(31), v.publicKey + '\0', QByteArray()}) {
        const Ed25519PublicKey wrongLength(raw);
        EXPECT_FALSE(wrongLength.isUsable());
        EXPECT_FALSE(wrongLength.isValidSignature(v.signature, v.message));
    }
}

} // namespace
} // namespace varnel
