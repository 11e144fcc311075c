#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vantaro::services {
class AuthService;
}

namespace vantaro::app {

// The password-reset sheet's state: its own copy of the e-mail (edits stay in the sheet), the send rule, and
// the shared account service's loading flag and messages.
class ForgotPasswordViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasSuccessMessage READ hasSuccessMessage NOTIFY successMessageChanged)
    Q_PROPERTY(QString successMessage READ successMessage NOTIFY successMessageChanged)
public:
    explicit ForgotPasswordViewModel(QObject* parent = nullptr);

    QString email() const { return m_email; }
    void setEmail(const QString& email);

    // "Senden": no request pending and the e-mail, exactly as typed, matches the pattern (empty does not).
    bool canSend() const;
    bool isLoading() const;
    bool hasError() const;
    QString error() const;
    bool hasSuccessMessage() const;
    QString successMessage() const;

    // Asks the service for the reset mail to the e-mail as typed; the sheet stays open.
    Q_INVOKABLE void sendResetLink();

signals:
    void emailChanged();
    void canSendChanged();
    void isLoadingChanged();
    void errorChanged();
    void successMessageChanged();

private:
    services::AuthService& m_auth;
    QString m_email;
};

} // namespace vantaro::app
