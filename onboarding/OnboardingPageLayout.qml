import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The layout every option page shares: a spacer, the page symbol, title and explanation, the page's controls,
// then two spacers, so the content sits above the vertical centre.
Item {
    id: page

    property string symbol
    property color symbolColor
    property string title
    property string explanation
    default property alias controls: controlsColumn.data

    readonly property OnboardingStyle style: OnboardingStyle {}

    // One share of the free height above the content, two below.
    ColumnLayout {
        id: content
        width: parent.width
        y: Math.max(0, (page.height - height) / 3)
        spacing: 24

        SymbolIcon {
            objectName: "pageSymbol"
            Layout.alignment: Qt.AlignHCenter
            name: page.symbol
            size: page.style.symbolSize
            color: page.symbolColor
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            spacing: 12

            Label {
                objectName: "pageTitle"
                Layout.alignment: Qt.AlignHCenter
                text: page.title
                font.pixelSize: page.style.titleSize
                font.bold: true
            }
            Label {
                objectName: "pageExplanation"
                Layout.fillWidth: true
                text: page.explanation
                font.pixelSize: page.style.bodySize
                color: page.style.secondary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
        }

        ColumnLayout {
            id: controlsColumn
            Layout.fillWidth: true
            spacing: 0
        }
    }
}
