#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace vantaro::services {
class AuthService;
}

namespace vantaro::app {

// The sign-in and registration screen's state: the typed e-mail and password, the mode, the reset sheet, and
// the shared account service's loading flag and messages. Every action is one call of the account service;
// the screen does no account work of its own. The password is held only here and passed to the service; it
// is never logged.
class LoginViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool isSignUp READ isSignUp NOTIFY isSignUpChanged)
    Q_PROPERTY(bool showForgotPassword READ showForgotPassword WRITE setShowForgotPassword NOTIFY
                   showForgotPasswordChanged)
    // The e-mail the reset sheet was opened with; fixed while the sheet is open.
    Q_PROPERTY(QString forgotPasswordEmail READ forgotPasswordEmail NOTIFY showForgotPasswordChanged)
    Q_PROPERTY(bool isEmailValid READ isEmailValid NOTIFY emailChanged)
    Q_PROPERTY(bool isSubmitEnabled READ isSubmitEnabled NOTIFY isSubmitEnabledChanged)
    Q_PROPERTY(bool showsStrength READ showsStrength NOTIFY strengthChanged)
    Q_PROPERTY(QString strengthLabel READ strengthLabel NOTIFY strengthChanged)
    Q_PROPERTY(QColor strengthColor READ strengthColor NOTIFY strengthChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasSuccessMessage READ hasSuccessMessage NOTIFY successMessageChanged)
    Q_PROPERTY(QString successMessage READ successMessage NOTIFY successMessageChanged)
public:
    // Starts in sign-in mode with empty fields and no sheet, over AuthService::shared().
    explicit LoginViewModel(QObject* parent = nullptr);

    QString email() const { return m_email; }
    void setEmail(const QString& email);
    QString password() const { return m_password; }
    void setPassword(const QString& password);
    bool isSignUp() const { return m_isSignUp; }
    bool showForgotPassword() const { return m_showForgotPassword; }
    void setShowForgotPassword(bool show);
    QString forgotPasswordEmail() const { return m_forgotPasswordEmail; }

    // True for an empty e-mail (the service names the missing input itself), otherwise whether the text
    // exactly as typed matches the account e-mail pattern.
    bool isEmailValid() const;
    // Disabled while a request of the shared service is pending or the e-mail is invalid.
    bool isSubmitEnabled() const;
    // The strength row: only in registration mode and only for a non-empty password.
    bool showsStrength() const;
    QString strengthLabel() const;
    QColor strengthColor() const;

    bool isLoading() const;
    bool hasError() const;
    QString error() const;
    bool hasSuccessMessage() const;
    QString successMessage() const;

    // Signs in or registers with the fields exactly as typed; the fields and the mode stay as they are.
    Q_INVOKABLE void submit();
    // Switches between sign-in and registration and clears the service's error, then its success message.
    Q_INVOKABLE void toggleMode();
    // Opens the reset sheet with the e-mail of this moment.
    Q_INVOKABLE void openForgotPassword();

    // The colour of a strength level (PasswordStrength as an integer).
    static QColor colorForStrength(int level);

signals:
    void emailChanged();
    void passwordChanged();
    void isSignUpChanged();
    void showForgotPasswordChanged();
    void isSubmitEnabledChanged();
    void strengthChanged();
    void isLoadingChanged();
    void errorChanged();
    void successMessageChanged();

private:
    services::AuthService& m_auth;
    QString m_email;
    QString m_password;
    bool m_isSignUp = false;
    bool m_showForgotPassword = false;
    QString m_forgotPasswordEmail;
};

} // namespace vantaro::app
