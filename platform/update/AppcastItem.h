#pragma once

#include <QString>
#include <QUrl>

namespace vantaro::platform::update {

// One release offered by an update feed: an RSS item of the appcast format.
struct AppcastItem {
    QString title;
    // The machine version compared with the application's own (sparkle:version).
    QString version;
    // The version shown to people (sparkle:shortVersionString); empty when the feed has none.
    QString shortVersionString;
    // The item's description as the feed gives it (usually HTML).
    QString releaseNotes;
    // sparkle:releaseNotesLink, resolved against the feed's address; empty when absent.
    QUrl releaseNotesLink;
    // The enclosure: the archive's address (resolved against the feed's address), its announced size in
    // bytes (-1 when absent or not a number) and its base64 Ed25519 signature.
    QUrl archiveUrl;
    qint64 archiveLength = -1;
    QString edSignature;

    // The version to show: the short version string, else the machine version.
    QString displayVersion() const { return shortVersionString.isEmpty() ? version : shortVersionString; }
    // Whether the item carries everything needed to download and verify it.
    bool hasSignedArchive() const {
        return archiveUrl.isValid() && !archiveUrl.isEmpty() && archiveLength >= 0 && !edSignature.isEmpty();
    }
};

} // namespace vantaro::platform::update
