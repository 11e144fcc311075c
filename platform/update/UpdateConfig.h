#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace vantaro::platform::update {

// Where the updater looks for releases and whose signatures it trusts. The application bundles one
// (update-config.json, a resource); the release manager's public key goes there.
struct UpdateConfig {
    QUrl feedUrl;
    // Base64 of the 32-byte raw Ed25519 public key that signs the archives.
    QString publicKey;
    // The application's own version, compared with the feed's versions.
    QString currentVersion;
    // The folder verified archives are kept in.
    QString downloadFolder;
    // Seconds without any data before a feed or archive request is given up.
    int transferTimeoutSeconds = 60;
    // The whole time the feed request may take, however its bytes trickle in: a feed is a few kilobytes.
    std::chrono::milliseconds feedDeadline{std::chrono::seconds(60)};
    // An archive download that brings fewer than minimumDownloadRate bytes a second over one rateWindow
    // fails. A rate rather than a deadline, so that a large archive on a slow but working line is never cut
    // off: the defaults fail only a line that brings less than 60 KiB in a minute.
    qint64 minimumDownloadRate = 1024;
    std::chrono::milliseconds rateWindow{std::chrono::seconds(60)};

    // The bundled configuration with the application's version and the user's cache folder
    // ($XDG_CACHE_HOME/Vantaro/updates, ~/.cache when unset). VANTARO_UPDATE_FEED_URL, when set, replaces the
    // feed's address (for testing a release feed before it is published; the bundled key still decides what
    // is trusted). Returns nullopt with error set when the resource is missing or malformed.
    static std::optional<UpdateConfig> bundled(QString* error);
    // Reads feedUrl, publicKey and transferTimeoutSeconds from a JSON object; the other fields take their
    // defaults.
    static std::optional<UpdateConfig> fromJson(const QByteArray& json, QString* error);

    static QString applicationVersion();
    static QString defaultDownloadFolder();
};

} // namespace vantaro::platform::update
