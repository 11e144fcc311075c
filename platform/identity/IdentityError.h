#pragma once

#include <QString>

namespace vantaro::platform::identity {

// The integer codes of identity errors, the same numbers the identity service's mobile client libraries
// report, so that callers can match on them whatever transport produced the error.
enum IdentityErrorCode : int {
    invalidCredential = 17004,   // INVALID_LOGIN_CREDENTIALS (wrong password or unknown e-mail, protected)
    userDisabled = 17005,        // USER_DISABLED
    emailAlreadyInUse = 17007,   // EMAIL_EXISTS
    invalidEmail = 17008,        // INVALID_EMAIL
    wrongPassword = 17009,       // INVALID_PASSWORD
    tooManyRequests = 17010,     // TOO_MANY_ATTEMPTS_TRY_LATER
    userNotFound = 17011,        // EMAIL_NOT_FOUND, USER_NOT_FOUND
    requiresRecentLogin = 17014, // CREDENTIAL_TOO_OLD_LOGIN_AGAIN
    invalidUserToken = 17017,    // INVALID_ID_TOKEN
    networkError = 17020,        // no answer: refused, unreachable, timed out
    userTokenExpired = 17021,    // TOKEN_EXPIRED
    weakPassword = 17026,        // WEAK_PASSWORD
    missingEmail = 17034,        // MISSING_EMAIL
    internalError = 17999,       // everything else, malformed answers included
};

// An error of the identity client: a domain, an integer code (IdentityErrorCode) and a readable description.
// serverMessage keeps the service's own error name ("EMAIL_EXISTS", ...) when the service answered.
struct IdentityError {
    QString domain;
    int code = internalError;
    QString description;
    QString serverMessage;

    static QString errorDomain() { return QStringLiteral("VantaroIdentityErrorDomain"); }

    // An error with code and its standard description.
    static IdentityError fromCode(int code, const QString& serverMessage = QString());
    // Maps the message of a service error answer ("WEAK_PASSWORD : Password should be at least 6
    // characters", "EMAIL_EXISTS") to its code; unknown messages give internalError with the message in
    // the description.
    static IdentityError fromServerMessage(const QString& message);
    // No answer from the service; detail says why (kept in the description).
    static IdentityError network(const QString& detail);
    // An answer that cannot be read; detail says what was wrong with it.
    static IdentityError malformedAnswer(const QString& detail);
    // A failure inside the client itself (not configured, keyring failure, ...).
    static IdentityError internal(const QString& detail);
};

// The standard readable description of code.
QString describeIdentityErrorCode(int code);

} // namespace vantaro::platform::identity
