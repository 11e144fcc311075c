/*
 * Backs the sign-in and registration screen. The typed fields, the mode and the sheet flag are
 * held here, while loading and messages are read live from the shared AuthService, whose signals
 * the constructor forwards. Derived properties have their own notify signals, raised wherever one
 * of their inputs changes: isSubmitEnabledChanged on an e-mail or loading change, and
 * strengthChanged on a password or mode change.
 */
#include "app/LoginViewModel.h"

#include "services/AuthService.h"
#include "services/PasswordStrength.h"

namespace vantaro::app {

using services::AuthService;
using services::PasswordStrength;

LoginViewModel::LoginViewModel(QObject* parent) : QObject(parent), m_auth(AuthService::shared()) {
    connect(&m_auth, &AuthService::isLoadingChanged, this, &LoginViewModel::isLoadingChanged);
    // isSubmitEnabled reads isLoading, so the service's loading signal also refreshes the submit
    // button.
    connect(&m_auth, &AuthService::isLoadingChanged, this, &LoginViewModel::isSubmitEnabledChanged);
    connect(&m_auth, &AuthService::errorChanged, this, &LoginViewModel::errorChanged);
    connect(&m_auth, &AuthService::successMessageChanged, this, &LoginViewModel::successMessageChanged);
}

void LoginViewModel::setEmail(const QString& email) {
    if (m_email == email)
        return;
    m_email = email;
    emit emailChanged();
    // isSubmitEnabled depends on isEmailValid, so an e-mail edit re-announces it.
    emit isSubmitEnabledChanged();
}

void LoginViewModel::setPassword(const QString& password) {
    if (m_password == password)
        return;
    m_password = password;
    emit passwordChanged();
    // The strength label, colour and visibility all follow the password; isSubmitEnabled ignores
    // it, so it is not re-announced.
    emit strengthChanged();
}

void LoginViewModel::setShowForgotPassword(bool show) {
    if (m_showForgotPassword == show)
        return;
    m_showForgotPassword = show;
    emit showForgotPasswordChanged();
}

void LoginViewModel::openForgotPassword() {
    // The copy comes first because forgotPasswordEmail shares showForgotPasswordChanged, which
    // setShowForgotPassword emits; the sheet then reads the new e-mail.
    m_forgotPasswordEmail = m_email;
    setShowForgotPassword(true);
}

bool LoginViewModel::isEmailValid() const {
    return m_email.isEmpty() || AuthService::matchesEmailPattern(m_email);
}

bool LoginViewModel::isSubmitEnabled() const {
    return !m_auth.isLoading() && isEmailValid();
}

bool LoginViewModel::showsStrength() const {
    return m_isSignUp && !m_password.isEmpty();
}

QString LoginViewModel::strengthLabel() const {
    return services::passwordStrengthLabel(services::ratePasswordStrength(m_password));
}

QColor LoginViewModel::strengthColor() const {
    return colorForStrength(static_cast<int>(services::ratePasswordStrength(m_password)));
}

QColor LoginViewModel::colorForStrength(int level) {
    // tooShort and weak share red. An integer matching no enumerator takes no case and reaches the
    // final red return.
    switch (static_cast<PasswordStrength>(level)) {
    case PasswordStrength::tooShort:
    case PasswordStrength::weak:
        return QColor(QStringLiteral("#ff3b30")); // red
    case PasswordStrength::medium:
        return QColor(QStringLiteral("#ff9500")); // orange
    case PasswordStrength::good:
        return QColor(QStringLiteral("#ffcc00")); // yellow
    case PasswordStrength::strong:
        return QColor(QStringLiteral("#34c759")); // green
    }
    return QColor(QStringLiteral("#ff3b30"));
}

bool LoginViewModel::isLoading() const {
    return m_auth.isLoading();
}

bool LoginViewModel::hasError() const {
    return m_auth.error().has_value();
}

QString LoginViewModel::error() const {
    return m_auth.error().value_or(QString());
}

bool LoginViewModel::hasSuccessMessage() const {
    return m_auth.successMessage().has_value();
}

QString LoginViewModel::successMessage() const {
    return m_auth.successMessage().value_or(QString());
}

void LoginViewModel::submit() {
    // The mode chooses the service call; this method does not check isSubmitEnabled itself.
    if (m_isSignUp)
        m_auth.signUp(m_email, m_password);
    else
        m_auth.signIn(m_email, m_password);
}

void LoginViewModel::toggleMode() {
    m_isSignUp = !m_isSignUp;
    emit isSignUpChanged();
    // showsStrength depends on m_isSignUp, so the strength row is re-evaluated on every switch.
    emit strengthChanged();
    // Clears the messages of the previous mode through the shared service, so they are cleared for
    // every view that reads it.
    m_auth.setError(std::nullopt);
    m_auth.setSuccessMessage(std::nullopt);
}

} // namespace vantaro::app
