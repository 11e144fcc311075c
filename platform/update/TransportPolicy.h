#pragma once

#include <QUrl>

namespace vantaro::platform::update {

// Whether the updater may fetch url: HTTPS anywhere, plain HTTP only to this computer's loopback interface
// (127.0.0.0/8, ::1, "localhost"). Feeds, archives and every redirect on the way are checked.
bool isAllowedUpdateUrl(const QUrl& url);

} // namespace vantaro::platform::update
