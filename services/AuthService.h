#pragma once

#include "platform/identity/IdentityClient.h"
#include "services/PasswordStrength.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace vantaro::services {

// The application's one gateway to the hosted identity service: sign-in, registration, sign-out,
// password-reset mail and account deletion for e-mail/password accounts. It checks input before anything is
// sent, shows every outcome in its observable properties (German texts for the account screens, English for
// deletion) and console lines, and follows the signed-in user through the identity client's state listener.
//
// Lives on the GUI thread: create it there and call everything there. The identity client may call back on
// any thread; each callback only posts its work to the GUI thread and holds the service weakly.
class AuthService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    // The signed-in user's e-mail ("" when none) for the views; C++ callers use currentUser().
    Q_PROPERTY(QString currentUserEmail READ currentUserEmail NOTIFY currentUserChanged)
    // A text, or null when there is none; the views may write null to clear it.
    Q_PROPERTY(QVariant error READ errorValue WRITE setErrorValue NOTIFY errorChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QVariant successMessage READ successMessageValue WRITE setSuccessMessageValue NOTIFY
                   successMessageChanged)
public:
    using IdentityUser = platform::identity::IdentityUser;
    using IdentityError = platform::identity::IdentityError;
    using ListenerHandle = platform::identity::IdentityClient::ListenerHandle;

    // The process-wide service, created on first use with the initial values and nothing else: the identity
    // client is not consulted before setupAuthStateListener. It lives as long as the process.
    static AuthService& shared();

    explicit AuthService(QObject* parent = nullptr);
    // Releases its fields; the installed state listener stays with the client and finds the service gone.
    ~AuthService() override;

    bool isAuthenticated() const { return m_isAuthenticated; }
    std::shared_ptr<IdentityUser> currentUser() const { return m_currentUser; }
    QString currentUserEmail() const;
    const std::optional<QString>& error() const { return m_error; }
    void setError(std::optional<QString> error);
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& successMessage() const { return m_successMessage; }
    void setSuccessMessage(std::optional<QString> message);
    std::optional<ListenerHandle> authStateListener() const { return m_authStateListener; }

    // Installs the state listener once (later calls do nothing) and reads the client's current user at once,
    // so that a user remembered from an earlier run is signed in before the first window is built. Call
    // after the default identity client has been configured.
    Q_INVOKABLE void setupAuthStateListener();
    // Checks both fields and the e-mail pattern, then signs in; the signed-in state arrives through the
    // listener.
    Q_INVOKABLE void signIn(const QString& email, const QString& password);
    // As signIn, and refuses passwords of strength tooShort before creating the account.
    Q_INVOKABLE void signUp(const QString& email, const QString& password);
    // Signs out synchronously; error and successMessage keep their values.
    Q_INVOKABLE void signOut();
    // Checks the e-mail, then asks for the reset mail; success sets successMessage.
    Q_INVOKABLE void resetPassword(const QString& email);
    // Deletes the signed-in account; a refusal for lack of a recent sign-in gets its own English text.
    Q_INVOKABLE void deleteAccount();

    // The strength of password (see ratePasswordStrength); uses no state.
    PasswordStrength passwordStrength(const QString& password) const;
    Q_INVOKABLE int passwordStrengthLevel(const QString& password) const;
    Q_INVOKABLE QString passwordStrengthText(const QString& password) const;
    // The user text for an identity error: German texts for the known codes, otherwise the error's own
    // description after a console line naming code and description. Uses no state.
    QString errorMessage(const IdentityError& error) const;
    // Whether email matches the account e-mail pattern, tested on the text exactly as given.
    static bool matchesEmailPattern(const QString& email);
    Q_INVOKABLE bool isValidEmail(const QString& email) const { return matchesEmailPattern(email); }

signals:
    void isAuthenticatedChanged();
    void currentUserChanged();
    void errorChanged();
    void isLoadingChanged();
    void successMessageChanged();
    void authStateListenerChanged();

private:
    // The four requests: clears the messages; the caller then checks and calls beginRequest.
    void clearMessages();
    // Sign-in and sign-up take the same e-mail and password checks: on unusable fields it shows the error and
    // answers false.
    bool acceptCredentials(const QString& email, const QString& password);
    // The end of a sign-in or account creation, on the GUI thread: loading stops, then the error is shown or
    // `successLine` goes to the console.
    platform::identity::IdentityClient::Completion credentialsCompletion(QString successLine);
    void setIsAuthenticated(bool value);
    void setCurrentUser(std::shared_ptr<IdentityUser> user);
    void setIsLoading(bool value);
    QVariant errorValue() const;
    void setErrorValue(const QVariant& value);
    QVariant successMessageValue() const;
    void setSuccessMessageValue(const QVariant& value);

    bool m_isAuthenticated = false;
    std::shared_ptr<IdentityUser> m_currentUser;
    std::optional<QString> m_error;
    bool m_isLoading = false;
    std::optional<QString> m_successMessage;
    std::optional<ListenerHandle> m_authStateListener;
};

} // namespace vantaro::services
