#pragma once

#include "platform/identity/IdentityConfig.h"
#include "platform/identity/IdentityError.h"
#include "platform/identity/IdentityUser.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace vantaro::platform::identity {

// Client of a hosted identity service that speaks the Identity Toolkit REST protocol (v1), or of its local
// emulator: e-mail/password accounts, sign-in, password-reset mail, account lookup and deletion, ID-token
// renewal. The signed-in user is remembered across runs by its refresh token in the desktop's Secret Service
// (never in a plain file); without a Secret Service the user is simply not remembered.
//
// Lives on one thread with a running Qt event loop (the GUI thread for the default instance); call it there.
// Completions and state listeners run on that thread. Every request must be answered in full within the
// configuration's requestTimeout, however the bytes trickle in; no answer, a late one or one that broke off
// gives networkError, a malformed answer internalError.
class IdentityClient : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(std::optional<IdentityError>)>;
    using StateListener = std::function<void(IdentityClient& client, std::shared_ptr<IdentityUser> user)>;
    using ListenerHandle = quint64;

    explicit IdentityClient(QObject* parent = nullptr);
    ~IdentityClient() override;

    // The process-wide client, created on first use (on the thread that first asks; use the GUI thread).
    static IdentityClient& defaultInstance();

    // Points the client at config's service and restores the sign-in remembered for it, so that
    // currentUser() answers at once. Blocks until the Secret Service has answered (bounded). Then renews the
    // remembered user's ID token in the background; a sign-in the service no longer accepts is signed out.
    // Calling it again replaces the configuration and the user (listeners hear of a change).
    // Needs the application object (the Secret Service is asked through its event loop).
    void configure(const IdentityConfig& config);
    // configure() with the configuration bundled with the application (IdentityConfig::bundled). Returns
    // false with error set, and leaves the client unconfigured, when that configuration cannot be read.
    bool configureFromBundle(QString* error);
    bool isConfigured() const { return m_configured; }
    const IdentityConfig& config() const { return m_config; }

    // Installs a listener that runs whenever the signed-in user changes, and once soon after installation
    // with the user of that moment. Changes are reported from the event loop, after the operation that made
    // them has returned or called its completion. Returns the handle for removeStateListener.
    ListenerHandle addStateListener(StateListener listener);
    void removeStateListener(ListenerHandle handle);

    // The signed-in user or null, at once; a user remembered from an earlier run counts as signed in.
    std::shared_ptr<IdentityUser> currentUser() const { return m_currentUser; }

    // Signs in with an e-mail and a password; on success the user becomes current and is remembered, then
    // completion(nullopt) runs.
    void signIn(const QString& email, const QString& password, Completion completion);
    // Creates an account and signs it in, as signIn.
    void createUser(const QString& email, const QString& password, Completion completion);
    // Asks the service to mail a password-reset link to email.
    void sendPasswordReset(const QString& email, Completion completion);
    // Signs out at once: forgets the remembered sign-in, then clears the current user and runs the
    // listeners. Fails (and stays signed in) only when a remembered sign-in cannot be removed from the
    // Secret Service.
    std::optional<IdentityError> signOut();

    // How long before its expiry an ID token is renewed (default five minutes).
    void setTokenRenewalMargin(std::chrono::seconds margin);

signals:
    // The ID token of the current user was renewed.
    void idTokenRenewed();

private:
    friend class IdentityUser;
    struct Answer {
        std::optional<IdentityError> error;
        QJsonObject body;
    };

    // Operations on a user object (see IdentityUser).
    void deleteUser(IdentityUser* user, Completion completion);
    void reloadUser(IdentityUser* user, Completion completion);
    void idToken(IdentityUser* user, bool forceRefresh,
                 std::function<void(QString token, std::optional<IdentityError>)> completion);

    QCoro::Task<> runPasswordRequest(QString method, QString email, QString password, Completion completion);
    QCoro::Task<> runPasswordReset(QString email, Completion completion);
    QCoro::Task<> runDeleteUser(std::shared_ptr<IdentityUser> user, Completion completion);
    QCoro::Task<> runReloadUser(std::shared_ptr<IdentityUser> user, Completion completion);
    QCoro::Task<> runIdToken(std::shared_ptr<IdentityUser> user, bool forceRefresh,
                             std::function<void(QString, std::optional<IdentityError>)> completion);
    QCoro::Task<> runScheduledRenewal();

    // A valid ID token of user, renewed at the secure-token endpoint when needed.
    QCoro::Task<Answer> freshIdToken(std::shared_ptr<IdentityUser> user, bool forceRefresh);
    QCoro::Task<std::optional<IdentityError>> renewIdToken(std::shared_ptr<IdentityUser> user);
    QCoro::Task<Answer> postJson(const QString& method, QJsonObject body);
    QCoro::Task<Answer> send(QNetworkRequest request, QByteArray body);

    bool alive() const { return !m_shuttingDown; }
    void setCurrentUser(std::shared_ptr<IdentityUser> user);
    void notifyListeners(const std::shared_ptr<IdentityUser>& user);
    void scheduleRenewal();
    // Drops a sign-in the service no longer accepts (deleted, disabled, revoked).
    void discardRejectedSignIn(const std::shared_ptr<IdentityUser>& user);
    void remember(const std::shared_ptr<IdentityUser>& user);
    bool forgetRemembered(QString* error);
    QString credentialKey() const;
    std::optional<IdentityError> notConfiguredError() const;

    IdentityConfig m_config;
    bool m_configured = false;
    bool m_shuttingDown = false;
    QNetworkAccessManager* m_network = nullptr;
    std::shared_ptr<IdentityUser> m_currentUser;
    std::map<ListenerHandle, StateListener> m_listeners;
    ListenerHandle m_nextHandle = 1;
    QTimer m_renewalTimer;
    std::chrono::seconds m_renewalMargin{300};
    // Whether the Secret Service holds (or is being given) the current sign-in.
    bool m_credentialStored = false;
};

} // namespace vantaro::platform::identity
