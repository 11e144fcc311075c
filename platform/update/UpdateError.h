#pragma once

#include <QString>

namespace vantaro::platform::update {

// The integer codes of updater errors.
enum UpdateErrorCode : int {
    configurationInvalid = 1, // the bundled feed URL or public key is unusable
    insecureUrl = 2,          // a feed or archive address that is neither HTTPS nor loopback
    networkFailure = 3,       // no answer, refused, timed out, or an HTTP error status
    feedMalformed = 4,        // the feed is not a well-formed appcast
    feedIncomplete = 5,       // the newest item lacks its download, length or signature
    lengthMismatch = 6,       // the archive's size differs from the length the feed announced
    signatureInvalid = 7,     // the archive's Ed25519 signature does not verify
    fileFailure = 8,          // the archive could not be written to or moved within the cache folder
};

// An updater error: a domain, an integer code (UpdateErrorCode) and a readable message.
struct UpdateError {
    QString domain = errorDomain();
    int code = networkFailure;
    QString message;

    static QString errorDomain() { return QStringLiteral("VantaroUpdateErrorDomain"); }
    static UpdateError make(int code, QString message) {
        return UpdateError{errorDomain(), code, std::move(message)};
    }
};

} // namespace vantaro::platform::update
