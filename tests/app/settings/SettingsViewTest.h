#pragma once

#include "ViewHarness.h"

#include <QObject>

// The settings tab: its controls writing their keys, the prompt, the tutorial, the microphone row, the
// account section with its confirmation dialog, and the update check against a loopback feed.
class SettingsViewTest : public QObject {
    Q_OBJECT

    vantaro::tests::ViewHarness m_view;

    void signInNewAccount(const QString& email);

private slots:
    void init();
    void cleanup();

    void defaultPromptIsExact();
    void promptShowsTheDefaultUntilEditedAndResets();
    void controlsWriteTheirKeysTyped();
    void repeatTutorialOpensTheOnboarding();
    void microphoneStatusRowFollowsTheMonitor();
    void accountSectionWithoutAUser();
    void accountSectionSignsOut();
    void deleteAccountAsksFirst();
    void accountWithoutEmailIsNamedAsSpecified();
    void checkForUpdatesCreatesTheUpdaterOnFirstPress();
    void navigationTitleIsShown();
};
