/*
 * Forwards each user operation to the owning client, which does the network work. When that client
 * has been destroyed, the QPointer reads null and the completion runs at once, synchronously, with
 * an internal error instead.
 */
#include "platform/identity/IdentityUser.h"

#include "platform/identity/IdentityClient.h"

namespace vantaro::platform::identity {

namespace {

IdentityError clientGone() {
    return IdentityError::internal(QStringLiteral("The identity client no longer exists."));
}

} // namespace

void IdentityUser::deleteUser(Completion completion) {
    if (!m_client) {
        completion(clientGone());
        return;
    }
    m_client->deleteUser(this, std::move(completion));
}

void IdentityUser::reload(Completion completion) {
    if (!m_client) {
        completion(clientGone());
        return;
    }
    m_client->reloadUser(this, std::move(completion));
}

void IdentityUser::getIdToken(bool forceRefresh,
                              std::function<void(QString token, std::optional<IdentityError>)> completion) {
    if (!m_client) {
        // The token argument is an empty QString whenever this error is reported.
        completion(QString(), clientGone());
        return;
    }
    m_client->idToken(this, forceRefresh, std::move(completion));
}

} // namespace vantaro::platform::identity
