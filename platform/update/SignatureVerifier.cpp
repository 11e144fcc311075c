/*
 * Verifies Ed25519 signatures with OpenSSL's one-shot EVP_DigestVerify. fromBase64PublicKey
 * decodes the key and checks its length once, then stores the raw bytes. verify and verifyFile
 * pass those bytes and a message to verifyBytes. verifyBytes decodes the signature and builds a
 * fresh EVP_PKEY on each call, and unique_ptr deleters free the key and context on every return
 * path.
 */
#include "platform/update/SignatureVerifier.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace vantaro::platform::update {

namespace {

constexpr int kPublicKeyBytes = 32;
constexpr int kSignatureBytes = 64;

// Strict decoding: AbortOnBase64DecodingErrors makes any character outside the standard alphabet
// fail instead of being skipped, and surrounding whitespace is trimmed first. toLatin1 turns
// non-Latin-1 characters into '?', so those fail as well.
std::optional<QByteArray> decodeBase64(const QString& text) {
    const auto result = QByteArray::fromBase64Encoding(
        text.trimmed().toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool verifyBytes(const QByteArray& publicKey, const uchar* message, size_t length,
                 const QString& signatureBase64) {
    const std::optional<QByteArray> signature = decodeBase64(signatureBase64);
    // A signature that does not decode to exactly 64 bytes is rejected before OpenSSL is called.
    if (!signature || signature->size() != kSignatureBytes)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        static_cast<size_t>(publicKey.size())));
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
    // The digest is null because OpenSSL's Ed25519 takes no separate digest and works only through
    // the one-shot call below, not through Update and Final.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // A zero-length message is passed as a pointer to this byte, so OpenSSL never receives a null
    // data pointer.
    static const unsigned char empty = 0;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->constData()),
                            static_cast<size_t>(signature->size()), message ? message : &empty, length) == 1;
}

} // namespace

std::optional<SignatureVerifier> SignatureVerifier::fromBase64PublicKey(const QString& publicKey,
                                                                        QString* error) {
    const std::optional<QByteArray> key = decodeBase64(publicKey);
    // The key size is checked here, so verifyBytes can rely on a 32-byte key. error may be null.
    if (!key || key->size() != kPublicKeyBytes) {
        if (error)
            *error = QStringLiteral("the update public key is not base64 of a 32-byte Ed25519 key");
        return std::nullopt;
    }
    SignatureVerifier verifier;
    verifier.m_publicKey = *key;
    return verifier;
}

bool SignatureVerifier::verify(const QByteArray& message, const QString& signatureBase64) const {
    return verifyBytes(m_publicKey, reinterpret_cast<const uchar*>(message.constData()),
                       static_cast<size_t>(message.size()), signatureBase64);
}

bool SignatureVerifier::verifyFile(const QString& path, const QString& signatureBase64) const {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    // An empty file can't be mapped, so it is verified directly as the empty message.
    if (size == 0)
        return verifyBytes(m_publicKey, nullptr, 0, signatureBase64);
    // Ed25519 hashes the message twice, so it needs all of it at once; mapping avoids a copy of the archive.
    const uchar* data = file.map(0, size);
    if (!data)
        return false;
    const bool valid = verifyBytes(m_publicKey, data, static_cast<size_t>(size), signatureBase64);
    // The mapping is released only after verifyBytes has finished reading it.
    file.unmap(const_cast<uchar*>(data));
    return valid;
}

} // namespace vantaro::platform::update
