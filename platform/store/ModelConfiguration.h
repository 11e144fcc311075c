#pragma once

#include <QString>

namespace vantaro::platform::store {

// Where and how a container keeps its store.
struct ModelConfiguration {
    // The SQLite file of the store; its folder is created when missing.
    QString filePath = defaultStoreFilePath();
    // When false every save fails and the file is never written.
    bool allowsSave = true;

    // $XDG_DATA_HOME/Vantaro/default.store, with ~/.local/share when XDG_DATA_HOME is unset or not an
    // absolute path; the recordings folder lives beside it.
    static QString defaultStoreFilePath();
};

} // namespace vantaro::platform::store
