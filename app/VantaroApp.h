#pragma once

#include "platform/store/StoreError.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QLockFile;

namespace vantaro::platform {
class SettingValue;
}

namespace vantaro::platform::store {
class ModelContainer;
class ModelContext;
} // namespace vantaro::platform::store

namespace vantaro::services {
class AuthService;
}

namespace vantaro::app {

// The application object: builds what the one window needs before it exists (the account service, the
// onboarding setting, the meeting store, the registered setting defaults, the identity client and the account
// state listener) and holds the root view's state. The root view (RootView.qml) shows the sign-in view while
// nobody is signed in, otherwise the main window with the onboarding sheet over it.
//
// Lives on the GUI thread, once per process, created after the QGuiApplication.
class VantaroApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the entry point")
    // The account service's isAuthenticated: chooses between the sign-in view and the main window.
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    // The setting "hasCompletedOnboarding" (false unless a Boolean is stored or registered).
    Q_PROPERTY(bool hasCompletedOnboarding READ hasCompletedOnboarding NOTIFY hasCompletedOnboardingChanged)
    // Presents the onboarding sheet; the sheet writes false when it closes in any other way.
    Q_PROPERTY(bool showOnboarding READ showOnboarding WRITE setShowOnboarding NOTIFY showOnboardingChanged)
    // The store's main context, the window's environment: every view reads and edits meetings through it.
    Q_PROPERTY(QObject* modelContext READ modelContext NOTIFY modelContextChanged)

public:
    explicit VantaroApp(QObject* parent = nullptr);
    // Saves the main context and releases the store (on the GUI thread, where it was built).
    ~VantaroApp() override;

    // The start-up, in order: the account service, the onboarding setting, the store in storeFilePath, the
    // registered defaults (one call), the identity client's bundled configuration, the account state
    // listener. When the store cannot be opened nothing after it is done and its error is returned: the
    // caller stops the process (see fatalStoreMessage). Call once.
    std::optional<platform::store::StoreError> start(const QString& storeFilePath);
    // start() with the store's default file ($XDG_DATA_HOME/Vantaro/default.store).
    std::optional<platform::store::StoreError> start();

    // The console line of a store that could not be created.
    static QString fatalStoreMessage(const platform::store::StoreError& error);
    // The defaults registered at start-up: the four Boolean switches on, onboarding not completed.
    static QVariantMap registeredDefaults();

    services::AuthService& authService() const { return *m_authService; }
    const std::shared_ptr<platform::store::ModelContainer>& sharedModelContainer() const {
        return m_container;
    }
    QObject* modelContext() const;

    bool isAuthenticated() const;
    bool hasCompletedOnboarding() const { return m_hasCompletedOnboarding; }
    bool showOnboarding() const { return m_showOnboarding; }
    void setShowOnboarding(bool show);

    // The main window came on screen (after a sign-in, or at launch with a remembered user): the onboarding
    // sheet opens unless the onboarding has been completed.
    Q_INVOKABLE void mainWindowDidAppear();
    // The main window left the screen (sign-out): changes of the onboarding setting no longer open or close
    // the sheet.
    Q_INVOKABLE void mainWindowDidDisappear();

    // The process is about to end (its event loop has stopped): a running recording is finished and kept
    // as a meeting, then the main context is saved.
    void prepareToQuit();
    // Saves the main context now (at exit); a failure is written to the console.
    void saveMainContext();

signals:
    void isAuthenticatedChanged();
    void hasCompletedOnboardingChanged();
    void showOnboardingChanged();
    void modelContextChanged();

private:
    void onboardingSettingDidChange();
    std::optional<platform::store::StoreError> lockStore(const QString& storeFilePath);

    std::unique_ptr<QLockFile> m_storeLock;
    services::AuthService* m_authService = nullptr;
    platform::SettingValue* m_onboardingSetting = nullptr;
    bool m_hasCompletedOnboarding = false;
    bool m_showOnboarding = false;
    bool m_mainWindowShown = false;
    std::shared_ptr<platform::store::ModelContainer> m_container;
};

} // namespace vantaro::app
