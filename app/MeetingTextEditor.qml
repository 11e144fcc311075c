import QtQuick
import QtQuick.Controls

// A plain-text editor for one text property of a record: what is typed goes into the record at once, and
// changes of the record (another meeting shown, a new summary) come back into the editor.
TextArea {
    id: editor

    property QtObject record
    property string field
    readonly property string storedText: record ? record[field] : ""
    // Set while the record's text is being put into the editor, which is no edit of the user's.
    property bool loading: false

    function load() {
        loading = true
        text = storedText
        loading = false
    }

    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    background: null

    onStoredTextChanged: if (text !== storedText) load()
    onTextChanged: if (!loading && record) record[field] = text
    Component.onCompleted: load()
}
