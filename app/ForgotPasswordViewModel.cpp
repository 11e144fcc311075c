/*
 * Adapts the shared AuthService to the password-reset sheet. The e-mail is the only state held
 * here; every other property reads the service live, and the constructor forwards the service's
 * change signals so bindings refresh. canSend depends on both the e-mail and the loading flag, so
 * both setEmail and the service's loading signal notify it.
 */
#include "app/ForgotPasswordViewModel.h"

#include "services/AuthService.h"

namespace vantaro::app {

using services::AuthService;

ForgotPasswordViewModel::ForgotPasswordViewModel(QObject* parent)
    : QObject(parent), m_auth(AuthService::shared()) {
    connect(&m_auth, &AuthService::isLoadingChanged, this, &ForgotPasswordViewModel::isLoadingChanged);
    // canSend reads isLoading, so a request starting or ending must refresh the send button as
    // well as the spinner.
    connect(&m_auth, &AuthService::isLoadingChanged, this, &ForgotPasswordViewModel::canSendChanged);
    connect(&m_auth, &AuthService::errorChanged, this, &ForgotPasswordViewModel::errorChanged);
    connect(&m_auth, &AuthService::successMessageChanged, this,
            &ForgotPasswordViewModel::successMessageChanged);
}

void ForgotPasswordViewModel::setEmail(const QString& email) {
    // Equal text returns early, so rebinding the same value fires no signals.
    if (m_email == email)
        return;
    m_email = email;
    emit emailChanged();
    // canSend also depends on the e-mail, so it is re-announced with it.
    emit canSendChanged();
}

bool ForgotPasswordViewModel::canSend() const {
    return !m_auth.isLoading() && AuthService::matchesEmailPattern(m_email);
}

bool ForgotPasswordViewModel::isLoading() const {
    return m_auth.isLoading();
}

bool ForgotPasswordViewModel::hasError() const {
    return m_auth.error().has_value();
}

QString ForgotPasswordViewModel::error() const {
    return m_auth.error().value_or(QString());
}

bool ForgotPasswordViewModel::hasSuccessMessage() const {
    return m_auth.successMessage().has_value();
}

QString ForgotPasswordViewModel::successMessage() const {
    return m_auth.successMessage().value_or(QString());
}

void ForgotPasswordViewModel::sendResetLink() {
    // This method does not check canSend itself; m_email goes to the service exactly as stored.
    m_auth.resetPassword(m_email);
}

} // namespace vantaro::app
