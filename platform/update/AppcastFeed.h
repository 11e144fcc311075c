#pragma once

#include "platform/update/AppcastItem.h"
#include "platform/update/UpdateError.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <optional>

namespace vantaro::platform::update {

// An update feed in the appcast format: an RSS 2.0 channel whose items carry sparkle:version,
// sparkle:shortVersionString, a description (release notes) and an enclosure with url, length and
// sparkle:edSignature. The version may also stand on the enclosure as an attribute, as older feeds write it.
class AppcastFeed {
public:
    // Parses xml fetched from feedUrl (relative addresses are resolved against it). Returns nullopt with
    // error set (code feedMalformed) when the document is not well-formed XML or not an RSS channel. Items
    // without a version, and items whose enclosure names another operating system than Linux, are left out.
    static std::optional<AppcastFeed> parse(const QByteArray& xml, const QUrl& feedUrl, UpdateError* error);

    const QList<AppcastItem>& items() const { return m_items; }

    // The item with the highest version (by compareVersions); nullopt when the feed has no items.
    std::optional<AppcastItem> newestItem() const;

private:
    QList<AppcastItem> m_items;
};

} // namespace vantaro::platform::update
