#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

struct evp_md_ctx_st;

namespace varnel {

// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface, which uses the processor's SHA
// extensions where they exist. Feed it with update() in pieces of any size; finish() gives the
// 32-byte digest and ends the object's use. Failures of OpenSSL throw std::runtime_error.
class SHA256 {
public:
    static constexpr qsizetype digestSize = 32;

    SHA256();
    ~SHA256();
    SHA256(SHA256&&) noexcept;
    SHA256& operator=(SHA256&&) noexcept;

    void update(QByteArrayView bytes);
    QByteArray finish();

    // The digest of bytes at hand.
    static QByteArray hash(QByteArrayView bytes);

private:
    struct ContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

} // namespace varnel
