/*
 * Implements the account service. Each request clears the messages, checks its input locally, sets
 * isLoading and hands the work to the default identity client with a callback. Every callback may
 * arrive on any thread, so it only posts its work to the GUI thread through postToMainThread,
 * holding the service by QPointer. A service destroyed in the meantime is skipped, but success
 * console lines are still printed. The state listener and the request callbacks share the same
 * setters, which emit their change signal only when the stored value actually differs.
 */
#include "services/AuthService.h"

#include "platform/console/Console.h"

#include <QCoreApplication>
#include <QPointer>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <functional>

namespace vantaro::services {

using platform::printLine;
using platform::identity::IdentityClient;

namespace {

// Runs work on the GUI thread's queue, later, whatever thread calls.
void postToMainThread(std::function<void()> work) {
    // Qt::QueuedConnection on the application object always defers the functor to the application
    // thread's event loop, even when the caller is already on that thread, so a callback never
    // runs the setters inside the client's call.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

const icu::RegexPattern* emailPattern() {
    // The static initializer compiles the pattern once, on first use, and C++ runs it only once
    // even for concurrent callers; a null result makes matchesEmailPattern reject every address.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        return std::unique_ptr<icu::RegexPattern>(icu::RegexPattern::compile(
            icu::UnicodeString(u"^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$"), 0, parseError, status));
    }();
    return pattern.get();
}

} // namespace

AuthService& AuthService::shared() {
    // The instance is allocated once and never deleted, so the returned reference stays valid
    // until the process ends; without a QCoreApplication it stays on the thread that asked first.
    static AuthService* const instance = [] {
        auto* service = new AuthService;
        // Its state belongs to the GUI thread even when another thread asks first.
        if (QCoreApplication::instance() && service->thread() != QCoreApplication::instance()->thread())
            service->moveToThread(QCoreApplication::instance()->thread());
        return service;
    }();
    return *instance;
}

AuthService::AuthService(QObject* parent) : QObject(parent) {}

AuthService::~AuthService() = default;

QString AuthService::currentUserEmail() const {
    // No signed-in user and a user with a null e-mail both give a null QString.
    return m_currentUser && !m_currentUser->email().isNull() ? m_currentUser->email() : QString();
}

void AuthService::setError(std::optional<QString> error) {
    // Comparing first means setting the same text twice emits errorChanged only once; the other
    // setters below follow the same rule.
    if (m_error == error)
        return;
    m_error = std::move(error);
    emit errorChanged();
}

void AuthService::setSuccessMessage(std::optional<QString> message) {
    if (m_successMessage == message)
        return;
    m_successMessage = std::move(message);
    emit successMessageChanged();
}

void AuthService::setIsAuthenticated(bool value) {
    if (m_isAuthenticated == value)
        return;
    m_isAuthenticated = value;
    emit isAuthenticatedChanged();
}

void AuthService::setCurrentUser(std::shared_ptr<IdentityUser> user) {
    if (m_currentUser == user)
        return;
    m_currentUser = std::move(user);
    emit currentUserChanged();
}

void AuthService::setIsLoading(bool value) {
    if (m_isLoading == value)
        return;
    m_isLoading = value;
    emit isLoadingChanged();
}

QVariant AuthService::errorValue() const {
    // nullopt maps to an invalid QVariant, and setErrorValue maps a null QVariant back to nullopt,
    // so the views can clear the message by writing null.
    return m_error ? QVariant(*m_error) : QVariant();
}

void AuthService::setErrorValue(const QVariant& value) {
    setError(value.isNull() ? std::nullopt : std::optional<QString>(value.toString()));
}

QVariant AuthService::successMessageValue() const {
    return m_successMessage ? QVariant(*m_successMessage) : QVariant();
}

void AuthService::setSuccessMessageValue(const QVariant& value) {
    setSuccessMessage(value.isNull() ? std::nullopt : std::optional<QString>(value.toString()));
}

void AuthService::clearMessages() {
    setError(std::nullopt);
    setSuccessMessage(std::nullopt);
}

void AuthService::setupAuthStateListener() {
    // The early return keeps this service from registering a second listener with the client.
    if (m_authStateListener)
        return;
    IdentityClient& client = IdentityClient::defaultInstance();
    QPointer<AuthService> weakSelf(this);
    m_authStateListener =
        client.addStateListener([weakSelf](IdentityClient&, std::shared_ptr<IdentityUser> user) {
            // The posted closure copies the user pointer, so the GUI thread sees the user as it
            // was when the event fired, even if later events are queued behind it.
            postToMainThread([weakSelf, user] {
                if (weakSelf) {
                    weakSelf->setCurrentUser(user);
                    weakSelf->setIsAuthenticated(user != nullptr);
                }
                printLine(QStringLiteral("👤 [AuthService] User state changed: ") +
                          (user ? QStringLiteral("Logged In") : QStringLiteral("Logged Out")));
            });
        });
    emit authStateListenerChanged();
    // The user is read after the listener is installed, so a change coming after this read still
    // reaches the service through the queue, while this synchronous read fills the properties at
    // once.
    const std::shared_ptr<IdentityUser> user = client.currentUser();
    setCurrentUser(user);
    setIsAuthenticated(user != nullptr);
}

bool AuthService::acceptCredentials(const QString& email, const QString& password) {
    // Emptiness is checked before the pattern, so an empty e-mail gets the "enter both fields"
    // text, not the invalid-address text.
    if (email.isEmpty() || password.isEmpty()) {
        setError(QStringLiteral("Bitte E-Mail und Passwort eingeben."));
        return false;
    }
    if (!matchesEmailPattern(email)) {
        setError(QStringLiteral("Bitte eine gültige E-Mail-Adresse eingeben."));
        return false;
    }
    return true;
}

IdentityClient::Completion AuthService::credentialsCompletion(QString successLine) {
    QPointer<AuthService> weakSelf(this);
    // Outcomes: service alive with error sets isLoading false and shows errorMessage; service
    // alive without error sets isLoading false and prints successLine; service gone with error
    // does nothing; service gone without error still prints successLine.
    return [weakSelf, successLine](std::optional<IdentityError> error) {
        postToMainThread([weakSelf, successLine, error] {
            if (weakSelf) {
                weakSelf->setIsLoading(false);
                if (error) {
                    weakSelf->setError(weakSelf->errorMessage(*error));
                    return;
                }
            } else if (error) {
                return;
            }
            printLine(successLine);
        });
    };
}

void AuthService::signIn(const QString& email, const QString& password) {
    clearMessages();
    if (!acceptCredentials(email, password))
        return;
    setIsLoading(true);
    IdentityClient::defaultInstance().signIn(
        email, password, credentialsCompletion(QStringLiteral("✅ [AuthService] Successfully signed in!")));
}

void AuthService::signUp(const QString& email, const QString& password) {
    clearMessages();
    if (!acceptCredentials(email, password))
        return;
    // Runs only after acceptCredentials, so "x@y" with password "abc" reports the invalid e-mail,
    // not the short password.
    if (passwordStrength(password) == PasswordStrength::tooShort) {
        setError(QStringLiteral("Das Passwort muss mindestens 6 Zeichen haben."));
        return;
    }
    setIsLoading(true);
    IdentityClient::defaultInstance().createUser(
        email, password,
        credentialsCompletion(QStringLiteral("✅ [AuthService] Successfully created account!")));
}

void AuthService::signOut() {
    // No clearMessages and no property changes here: the signed-out user and isAuthenticated false
    // reach the properties only through the state listener.
    if (const std::optional<IdentityError> error = IdentityClient::defaultInstance().signOut()) {
        setError(QStringLiteral("Fehler beim Abmelden: ") + error->description);
        return;
    }
    printLine(QStringLiteral("👋 [AuthService] Signed out"));
}

void AuthService::resetPassword(const QString& email) {
    clearMessages();
    if (email.isEmpty()) {
        setError(QStringLiteral("Bitte deine E-Mail-Adresse eingeben."));
        return;
    }
    if (!matchesEmailPattern(email)) {
        setError(QStringLiteral("Bitte eine gültige E-Mail-Adresse eingeben."));
        return;
    }
    setIsLoading(true);
    QPointer<AuthService> weakSelf(this);
    IdentityClient::defaultInstance().sendPasswordReset(email, [weakSelf](
                                                                   std::optional<IdentityError> error) {
        postToMainThread([weakSelf, error] {
            if (weakSelf) {
                weakSelf->setIsLoading(false);
                if (error) {
                    weakSelf->setError(weakSelf->errorMessage(*error));
                    return;
                }
                weakSelf->setSuccessMessage(QStringLiteral("Eine E-Mail zum Zurücksetzen wurde gesendet."));
            } else if (error) {
                return;
            }
            printLine(QStringLiteral("📧 [AuthService] Password reset email sent"));
        });
    });
}

void AuthService::deleteAccount() {
    clearMessages();
    // Asks the client rather than m_currentUser, so deletion works even when
    // setupAuthStateListener has not run yet.
    const std::shared_ptr<IdentityUser> user = IdentityClient::defaultInstance().currentUser();
    if (!user) {
        setError(QStringLiteral("No user signed in."));
        return;
    }
    setIsLoading(true);
    QPointer<AuthService> weakSelf(this);
    user->deleteUser([weakSelf](std::optional<IdentityError> error) {
        postToMainThread([weakSelf, error] {
            if (weakSelf) {
                weakSelf->setIsLoading(false);
                if (error) {
                    // The recent-login refusal replaces the generic mapping with its own English
                    // text; every other code goes through errorMessage.
                    if (error->code == platform::identity::requiresRecentLogin)
                        weakSelf->setError(QStringLiteral(
                            "Please sign out and sign in again before deleting your account."));
                    else
                        weakSelf->setError(weakSelf->errorMessage(*error));
                    return;
                }
                // The properties are cleared here directly, without waiting for the state listener
                // to report the signed-out user.
                weakSelf->setCurrentUser(nullptr);
                weakSelf->setIsAuthenticated(false);
                weakSelf->setSuccessMessage(QStringLiteral("Your account has been deleted."));
            } else if (error) {
                return;
            }
            printLine(QStringLiteral("🗑️ [AuthService] Account deleted permanently"));
        });
    });
}

PasswordStrength AuthService::passwordStrength(const QString& password) const {
    return ratePasswordStrength(password);
}

int AuthService::passwordStrengthLevel(const QString& password) const {
    return static_cast<int>(passwordStrength(password));
}

QString AuthService::passwordStrengthText(const QString& password) const {
    return passwordStrengthLabel(passwordStrength(password));
}

QString AuthService::errorMessage(const IdentityError& error) const {
    // Known codes get fixed German texts; any other code is logged and its description is shown
    // unchanged.
    switch (error.code) {
    case 17007:
        return QStringLiteral("Diese E-Mail ist bereits registriert.");
    case 17008:
        return QStringLiteral("Diese E-Mail-Adresse ist ungültig.");
    case 17009:
        return QStringLiteral("Falsches Passwort. Bitte versuche es erneut.");
    case 17011:
        return QStringLiteral("Kein Konto mit dieser E-Mail gefunden.");
    case 17020:
        return QStringLiteral("Keine Internetverbindung. Bitte prüfe deine Verbindung.");
    case 17026:
        return QStringLiteral("Das Passwort muss mindestens 6 Zeichen haben.");
    default:
        printLine(QStringLiteral("❌ [AuthService] Error code: %1, message: %2")
                      .arg(error.code)
                      .arg(error.description));
        return error.description;
    }
}

bool AuthService::matchesEmailPattern(const QString& email) {
    const icu::RegexPattern* pattern = emailPattern();
    if (!pattern || email.isEmpty())
        return false;
    // The QString's UTF-16 units and length are passed as they are, so no trimming or
    // normalisation happens before matching.
    const icu::UnicodeString text(reinterpret_cast<const UChar*>(email.utf16()),
                                  static_cast<int32_t>(email.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    // Status is tested both before find, for a failed matcher, and after it, because find reports
    // errors only through status.
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status))
        return false;
    // ICU lets "$" match before a final line break; the address must end where the text ends.
    return matcher->end(status) == text.length() && U_SUCCESS(status);
}

} // namespace vantaro::services
