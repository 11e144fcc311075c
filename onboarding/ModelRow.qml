import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// One model of the download list: a green check for the required model, else a checkbox; name and size; and
// whether it is required.
RowLayout {
    id: row

    property string name
    property string size
    property bool required
    // Whether the model is to be fetched (Item already has an "enabled").
    property bool selected: true
    signal toggled(bool checked)

    readonly property OnboardingStyle style: OnboardingStyle {}

    SymbolIcon {
        visible: row.required
        name: "checkmark.circle.fill"
        size: 18
        color: row.style.green
    }
    CheckBox {
        objectName: row.objectName + "CheckBox"
        visible: !row.required
        checked: row.selected
        onToggled: row.toggled(checked)
    }
    ColumnLayout {
        spacing: 2
        Label {
            text: row.name
            font.pixelSize: row.style.calloutSize
        }
        Label {
            text: row.size
            font.pixelSize: row.style.captionSize
            color: row.style.secondary
        }
    }
    Item { Layout.fillWidth: true }
    Label {
        text: row.required ? "Required" : "Optional"
        font.pixelSize: row.style.captionSize
        color: row.style.secondary
    }
}
