#pragma once

#include <QString>

namespace vantaro::platform::store {

// The version of a schema, written into the store file and required to match when the file is opened again.
struct SchemaVersion {
    int majorVersion = 1;
    int minorVersion = 0;
    int patchVersion = 0;

    QString toString() const {
        return QStringLiteral("%1.%2.%3").arg(majorVersion).arg(minorVersion).arg(patchVersion);
    }
    friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

} // namespace vantaro::platform::store
