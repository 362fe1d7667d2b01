/*
 * Builds a certificate authority with OpenSSL, either a fresh self-signed one with an EC P-256 key
 * or one restored from PEM text that must be a CA certificate with its own key. The unnamed
 * helpers make a key, a random serial, an unsigned certificate with validity, subject and public
 * key, add v3 extensions, and sign with SHA-256, and each failure throws std::runtime_error
 * through require. The CA constructor and issue follow the same order: key, certificate, issuer
 * name, extensions, then signing last, because the signature covers everything set before it.
 * Issued identities get a fresh key and leaf extensions but are signed with the authority's key.
 */
#include "DemoCertificateAuthority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace varnel::demo {

namespace {

// Ten years: the demo keeps its authority from run to run.
constexpr long validitySeconds = 10L * 365 * 24 * 3600;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::runtime_error(std::string("certificate authority: ") + what);
    }
}

KeyPointer makeKey() {
    KeyPointer key(EVP_EC_gen("P-256"));
    require(key != nullptr, "cannot make an EC key");
    return key;
}

void setRandomSerial(X509* certificate) {
    const BIGNUMPointer serial(BN_new());
    // 120 random bits with no fixed top or bottom bit give a non-negative serial that fits well
    // within the 20 octets X.509 allows.
    require(serial && BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
            "cannot make a serial number");
    require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr,
            "cannot set the serial number");
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer certificate is passed so that key-identifier extensions can be worked out from
    // it; for the self-signed authority, issuer and subject are the same certificate.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const X509ExtensionPointer extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    require(extension != nullptr, "cannot make an extension");
    require(X509_add_ext(certificate, extension.get(), -1) == 1, "cannot add an extension");
}

// A certificate for `key` named `commonName`, valid from an hour ago for ten years, not yet
// signed.
X509Pointer makeCertificate(EVP_PKEY* key, const char* commonName) {
    X509Pointer certificate(X509_new());
    require(certificate != nullptr, "cannot allocate a certificate");
    X509* raw = certificate.get();
    require(X509_set_version(raw, X509_VERSION_3) == 1, "cannot set the version");
    setRandomSerial(raw);
    // notBefore is now minus 3600 s and notAfter is now plus validitySeconds, both in UTC.
    require(X509_gmtime_adj(X509_getm_notBefore(raw), -3600) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(raw), validitySeconds) != nullptr,
            "cannot set the validity");
    X509_NAME* name = X509_get_subject_name(raw);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                       0) == 1,
            "cannot set the subject");
    require(X509_set_pubkey(raw, key) == 1, "cannot set the public key");
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* issuerKey) {
    require(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "cannot sign");
}

} // namespace

CertificateAuthority::CertificateAuthority(const char* commonName) : key_(makeKey()) {
    certificate_ = makeCertificate(key_.get(), commonName);
    X509* raw = certificate_.get();
    // Self-signed: the issuer name is copied from the certificate's own subject.
    require(X509_set_issuer_name(raw, X509_get_subject_name(raw)) == 1, "cannot set the issuer");
    addExtension(raw, raw, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(raw, raw, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" derives the identifier from the public key, which makeCertificate has already set.
    addExtension(raw, raw, NID_subject_key_identifier, "hash");
    sign(raw, key_.get());
}

CertificateAuthority::CertificateAuthority(const std::string& certificatePEM,
                                           const std::string& keyPEM)
    : key_(readPrivateKeyPEM(keyPEM)) {
    const BIOPointer bio(
        BIO_new_mem_buf(certificatePEM.data(), static_cast<int>(certificatePEM.size())));
    // A failed BIO allocation leaves the certificate null, so it is reported by the same check as
    // PEM text that holds no certificate.
    certificate_.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    require(certificate_ != nullptr, "no certificate in the PEM text");
    // Only a certificate whose basic constraints say CA:TRUE gets the answer 1; the other non-zero
    // answers of X509_check_ca are refused.
    require(X509_check_ca(certificate_.get()) == 1, "the certificate is no CA certificate");
    require(X509_check_private_key(certificate_.get(), key_.get()) == 1,
            "the key is not the certificate's");
}

CertificateAuthority::~CertificateAuthority() = default;

std::string CertificateAuthority::certificatePEM() const {
    return demo::certificatePEM(certificate_.get());
}

std::string CertificateAuthority::keyPEM() const {
    return privateKeyPEM(key_.get());
}

std::string CertificateAuthority::subjectHash() const {
    char text[9];
    // Eight hex digits plus the terminating NUL fill the buffer; a hash of 0x1a2b becomes
    // "00001a2b".
    std::snprintf(text, sizeof text, "%08lx", X509_subject_name_hash(certificate_.get()));
    return text;
}

// A certificate for a fresh key named commonName, issued by this authority, with the given
// extended key usage and, for a server, its names.
Identity CertificateAuthority::issue(const char* commonName, const char* extendedKeyUsage,
                                     const char* subjectAlternativeNames) const {
    // The key comes first because makeCertificate puts its public key into the certificate.
    Identity identity{nullptr, makeKey()};
    identity.certificate = makeCertificate(identity.key.get(), commonName);
    X509* raw = identity.certificate.get();
    require(X509_set_issuer_name(raw, X509_get_subject_name(certificate_.get())) == 1,
            "cannot set the issuer");
    addExtension(raw, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(raw, certificate_.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(raw, certificate_.get(), NID_ext_key_usage, extendedKeyUsage);
    // Signing identities pass null and get no subject alternative names.
    if (subjectAlternativeNames != nullptr) {
        addExtension(raw, certificate_.get(), NID_subject_alt_name, subjectAlternativeNames);
    }
    // keyid:always takes the identifier from the authority's certificate and throws if that
    // certificate has none.
    addExtension(raw, certificate_.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, not the new identity's.
    sign(raw, key_.get());
    return identity;
}

Identity CertificateAuthority::issueServerIdentity() const {
    return issue("localhost", "serverAuth", "IP:127.0.0.1,IP:::1,DNS:localhost");
}

Identity CertificateAuthority::issueSigningIdentity(const char* commonName) const {
    return issue(commonName, "codeSigning", nullptr);
}

} // namespace varnel::demo
