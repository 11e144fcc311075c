#pragma once

#include <QString>

namespace vantaro::platform::files {

// Meetings, recordings and settings are the user's own: other local users must not read them, also where the
// data lives outside the home folder (a custom recordings folder, a shared data partition).

// Creates path with every missing parent, each folder it creates readable by the owner only (0700); folders
// that exist already are left as they are. Returns 0, or the errno of the failure.
int makePrivatePath(const QString& path);

// Creates an empty file at path readable and writable by the owner only (0600); fails (EEXIST) when something
// exists at path already. Returns 0, or the errno of the failure.
int createPrivateFile(const QString& path);

} // namespace vantaro::platform::files
