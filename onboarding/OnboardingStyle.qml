import QtQuick

// The colours and type sizes the onboarding pages share.
QtObject {
    readonly property color accent: "#007AFF"
    readonly property color green: "#34C759"
    readonly property color blue: "#007AFF"
    readonly property color purple: "#AF52DE"
    readonly property color orange: "#FF9500"
    readonly property color red: "#FF3B30"
    readonly property color secondary: "#8E8E93"

    readonly property int symbolSize: 60
    readonly property int titleSize: 26
    readonly property int title2Size: 21
    readonly property int headlineSize: 14
    readonly property int bodySize: 14
    readonly property int calloutSize: 13
    readonly property int captionSize: 11
}
