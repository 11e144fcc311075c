#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vantaro::platform::update {

// Checks Ed25519 signatures (RFC 8032, the pure variant over the whole message) with OpenSSL.
class SignatureVerifier {
public:
    // A verifier for the 32-byte raw public key given in base64. Returns nullopt with error set when the
    // text is not base64 of exactly 32 bytes.
    static std::optional<SignatureVerifier> fromBase64PublicKey(const QString& publicKey, QString* error);

    // Whether signatureBase64 (base64 of a 64-byte signature) is this key's signature of message. A
    // malformed signature is simply not valid. Safe from any thread.
    bool verify(const QByteArray& message, const QString& signatureBase64) const;
    // As verify, over the whole content of the file at path (mapped, not copied); false when it cannot be
    // read.
    bool verifyFile(const QString& path, const QString& signatureBase64) const;

private:
    QByteArray m_publicKey;
};

} // namespace vantaro::platform::update
