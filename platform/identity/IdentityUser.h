#pragma once

#include "platform/identity/IdentityError.h"

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vantaro::platform::identity {

class IdentityClient;

// A signed-in account as the identity client knows it. The client hands out shared references: the same
// sign-in is the same object, so callers compare users by object identity. Its tokens stay inside; only the
// client reads them. Use on the client's thread.
class IdentityUser : public std::enable_shared_from_this<IdentityUser> {
public:
    using Completion = std::function<void(std::optional<IdentityError>)>;

    // The account's id at the service.
    QString uid() const { return m_uid; }
    // The account's e-mail address; a null QString when the account has none.
    QString email() const { return m_email; }

    // Deletes the account at the service. On success the client signs out and forgets the remembered sign-in,
    // then completion(nullopt) runs (state listeners hear of the sign-out afterwards). On failure
    // completion(error) and the user stays signed in; the service refuses with requiresRecentLogin when the
    // sign-in is too old.
    void deleteUser(Completion completion);
    // Reads the account again from the service (account lookup) and updates email(); completion as above.
    void reload(Completion completion);
    // A valid ID token for requests on the user's behalf, renewed first when it expires within the renewal
    // margin or when forceRefresh is set.
    void getIdToken(bool forceRefresh,
                    std::function<void(QString token, std::optional<IdentityError>)> completion);

private:
    friend class IdentityClient;
    IdentityUser() = default;

    QPointer<IdentityClient> m_client;
    QString m_uid;
    QString m_email;
    QString m_refreshToken;
    QString m_idToken;
    QDateTime m_idTokenExpiry; // UTC; invalid when no ID token is held
};

} // namespace vantaro::platform::identity
