/*
 * Turns identity failures into IdentityError values with readable descriptions. fromCode pairs a
 * code with its standard text from describeIdentityErrorCode. fromServerMessage maps the service's
 * error names to codes through a fixed table and falls back to internalError. network,
 * malformedAnswer and internal build client-side errors on top of fromCode and change only the
 * description.
 */
#include "platform/identity/IdentityError.h"

#include <QHash>

namespace vantaro::platform::identity {

QString describeIdentityErrorCode(int code) {
    switch (code) {
    case invalidCredential:
        return QStringLiteral("The e-mail address or the password is not correct.");
    case userDisabled:
        return QStringLiteral("This account has been disabled.");
    case emailAlreadyInUse:
        return QStringLiteral("The e-mail address is already used by another account.");
    case invalidEmail:
        return QStringLiteral("The e-mail address is not well formed.");
    case wrongPassword:
        return QStringLiteral("The password is not correct.");
    case tooManyRequests:
        return QStringLiteral("Too many requests were made from this device; please try again later.");
    case userNotFound:
        return QStringLiteral("There is no account for this e-mail address; it may have been deleted.");
    case requiresRecentLogin:
        return QStringLiteral("This operation needs a recent sign-in; please sign in again and retry.");
    case invalidUserToken:
        return QStringLiteral("The sign-in of this user is no longer valid; please sign in again.");
    case networkError:
        return QStringLiteral("The identity service could not be reached (no connection, unreachable host or "
                              "time-out).");
    case userTokenExpired:
        return QStringLiteral("The sign-in of this user has expired; please sign in again.");
    case weakPassword:
        return QStringLiteral("The password is too weak; it needs at least 6 characters.");
    case missingEmail:
        return QStringLiteral("An e-mail address is required.");
    // Every code without a case of its own, internalError included, gets this generic text.
    default:
        return QStringLiteral("An internal error occurred in the identity service client.");
    }
}

IdentityError IdentityError::fromCode(int code, const QString& serverMessage) {
    return IdentityError{errorDomain(), code, describeIdentityErrorCode(code), serverMessage};
}

IdentityError IdentityError::fromServerMessage(const QString& message) {
    // The service appends details to some names ("WEAK_PASSWORD : Password should be ..."); the name alone
    // decides the code.
    const QString name = message.section(QLatin1Char(':'), 0, 0).trimmed();
    // Built once, on the first call. Two names, EMAIL_NOT_FOUND and USER_NOT_FOUND, share
    // userNotFound, so callers cannot tell them apart by code.
    static const QHash<QString, int> codes{
        {QStringLiteral("EMAIL_EXISTS"), emailAlreadyInUse},
        {QStringLiteral("INVALID_EMAIL"), invalidEmail},
        {QStringLiteral("INVALID_PASSWORD"), wrongPassword},
        {QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER"), tooManyRequests},
        {QStringLiteral("EMAIL_NOT_FOUND"), userNotFound},
        {QStringLiteral("USER_NOT_FOUND"), userNotFound},
        {QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN"), requiresRecentLogin},
        {QStringLiteral("WEAK_PASSWORD"), weakPassword},
        {QStringLiteral("USER_DISABLED"), userDisabled},
        {QStringLiteral("INVALID_LOGIN_CREDENTIALS"), invalidCredential},
        {QStringLiteral("INVALID_ID_TOKEN"), invalidUserToken},
        {QStringLiteral("TOKEN_EXPIRED"), userTokenExpired},
        {QStringLiteral("MISSING_EMAIL"), missingEmail},
    };
    const auto found = codes.constFind(name);
    // A known name keeps the full message, details included, in serverMessage, while the
    // description stays the standard text.
    if (found != codes.constEnd())
        return fromCode(found.value(), message);
    // An unknown name keeps the full message both in serverMessage and in the description, so the
    // service's wording reaches the user.
    IdentityError error = fromCode(internalError, message);
    error.description = QStringLiteral("The identity service refused the request: ") + message;
    return error;
}

IdentityError IdentityError::network(const QString& detail) {
    IdentityError error = fromCode(networkError);
    // For example, a detail of "timeout" appends " (timeout)" to the standard network text; an
    // empty detail leaves the text unchanged.
    if (!detail.isEmpty())
        error.description += QStringLiteral(" (") + detail + QLatin1Char(')');
    return error;
}

IdentityError IdentityError::malformedAnswer(const QString& detail) {
    IdentityError error = fromCode(internalError);
    error.description = QStringLiteral("The identity service sent an answer that cannot be read: ") + detail;
    return error;
}

IdentityError IdentityError::internal(const QString& detail) {
    IdentityError error = fromCode(internalError);
    // Unlike malformedAnswer, the detail replaces the standard description entirely rather than
    // being appended to a prefix.
    error.description = detail;
    return error;
}

} // namespace vantaro::platform::identity
