/*
 * Declares a QtTest case: each private slot runs as one test, with init before and cleanup after
 * it, and each _data slot supplies rows for the slot of the same name. All tests share one
 * ViewHarness.
 */
#pragma once

#include "ViewHarness.h"

#include <QObject>

// The sign-in and registration view and its password-reset sheet against the identity emulator.
class LoginViewTest : public QObject {
    Q_OBJECT

    vantaro::tests::ViewHarness m_view;

    // A plain member function rather than a slot, so QtTest does not run it as a test.
    void openSheet();

private slots:
    void init();
    void cleanup();

    void emailHintAndSubmitState_data();
    void emailHintAndSubmitState();
    void modeToggleSwitchesTextsAndClearsMessages();
    void strengthRow_data();
    void strengthRow();
    void emptySubmitShowsTheServiceText_data();
    void emptySubmitShowsTheServiceText();
    void pendingRequestShowsOnlyTheSpinner();
    void failedSignInShowsTheServiceError();
    void resetSheetSendRule_data();
    void resetSheetSendRule();
    void resetSheetSendsAndKeepsItsOwnEmail();
    void resetSheetShowsAnErrorLeftBehind();
    void resetSheetHoldsTheKeyboard();
};
