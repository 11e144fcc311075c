#pragma once

#include <QString>

namespace vantaro::platform::store {

// An error of the persistent store: a domain, a code and a message a person can read. description() is what
// callers print ("Could not create ModelContainer: " + description()).
struct StoreError {
    enum Code : int {
        // The schema handed to the container is malformed (a programming error, caught at start-up).
        invalidSchema = 1,
        // The store file or its folder cannot be created or opened.
        cannotOpen = 2,
        // The process may not read the store file, or may not write it or its folder.
        permissionDenied = 3,
        // The file is not a database, or the database is damaged.
        corrupt = 4,
        // The file is a database of another application or of another schema (version, entities, attributes).
        incompatibleSchema = 5,
        // A fetch could not be run (bad descriptor, or the database refused the query).
        fetchFailed = 6,
        // A save could not be written; the context keeps its unsaved changes.
        saveFailed = 7,
        // Another running process of the application keeps the store (VantaroApp's lock beside the file).
        inUse = 8,
    };

    static inline const QString domain = QStringLiteral("VantaroStore");

    int code = 0;
    QString message;

    QString description() const { return message; }
};

} // namespace vantaro::platform::store
