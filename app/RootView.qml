import QtQuick
import QtQuick.Controls
import Vantaro

// The window's root: the sign-in view while nobody is signed in, otherwise the main window with the
// onboarding sheet over it. Re-evaluated whenever the account service's isAuthenticated changes; a new sign-in
// builds a new main window with fresh state.
Item {
    id: root
    objectName: "rootView"

    required property VantaroApp app

    Loader {
        id: content
        objectName: "rootContent"
        anchors.fill: parent
        sourceComponent: root.app.isAuthenticated ? mainWindow : signIn
    }

    Component {
        id: signIn
        LoginView {}
    }

    Component {
        id: mainWindow
        ContentView {
            modelContext: root.app.modelContext
            Component.onCompleted: root.app.mainWindowDidAppear()
            Component.onDestruction: root.app.mainWindowDidDisappear()
        }
    }

    function presentOnboarding() {
        if (root.app.isAuthenticated && root.app.showOnboarding)
            onboardingSheet.open()
        else
            onboardingSheet.close()
    }

    Connections {
        target: root.app
        function onShowOnboardingChanged() { root.presentOnboarding() }
        function onIsAuthenticatedChanged() { root.presentOnboarding() }
    }

    // The first-run onboarding, a sheet over the main window only. Only its own finish ends it: Escape does
    // nothing, and the keys stay inside it.
    Sheet {
        id: onboardingSheet
        objectName: "onboardingSheet"
        width: 550
        height: 550
        padding: 0
        closePolicy: Popup.NoAutoClose
        // Closed in any other way (the window taking it away): the setting stays, and the sheet opens again
        // next time.
        onClosed: root.app.showOnboarding = false

        // A new onboarding for every showing, so that it starts at its first page.
        Loader {
            objectName: "onboardingLoader"
            anchors.fill: parent
            focus: true
            active: onboardingSheet.opened || onboardingSheet.visible
            sourceComponent: OnboardingView {
                onDismissRequested: onboardingSheet.close()
            }
        }
    }
}
