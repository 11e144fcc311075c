/*
 * Builds the updater's configuration from a JSON resource compiled into the application. bundled
 * opens the resource and hands parsing to fromJson, then lets an environment variable replace the
 * feed address and nothing else. fromJson requires a feed URL and a key, and takes the version and
 * the download folder from the two static helpers.
 */
#include "platform/update/UpdateConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace vantaro::platform::update {

std::optional<UpdateConfig> UpdateConfig::bundled(QString* error) {
    QFile file(QStringLiteral(":/vantaro/update/update-config.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the bundled update configuration is missing");
        return std::nullopt;
    }
    std::optional<UpdateConfig> config = fromJson(file.readAll(), error);
    if (!config)
        return std::nullopt;
    const QByteArray feedOverride = qgetenv("VANTARO_UPDATE_FEED_URL");
    // Only a non-empty value replaces the address, and the override bypasses fromJson's validity
    // check.
    if (!feedOverride.isEmpty())
        config->feedUrl = QUrl(QString::fromUtf8(feedOverride));
    return config;
}

std::optional<UpdateConfig> UpdateConfig::fromJson(const QByteArray& json, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // A top-level array parses without error but still fails here, because only an object is
    // accepted.
    if (!document.isObject()) {
        *error = QStringLiteral("the update configuration is not a JSON object: ") + parseError.errorString();
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    UpdateConfig config;
    config.feedUrl = QUrl(object.value(QStringLiteral("feedURL")).toString());
    config.publicKey = object.value(QStringLiteral("publicEDKey")).toString();
    // toInt(60) falls back to 60 when the key is missing or is not a number.
    config.transferTimeoutSeconds = object.value(QStringLiteral("transferTimeoutSeconds")).toInt(60);
    // A key that is present but empty fails here. Whether it is well-formed base64 is checked
    // later, in checkForUpdates.
    if (!config.feedUrl.isValid() || config.feedUrl.isEmpty() || config.publicKey.isEmpty()) {
        *error = QStringLiteral("the update configuration needs feedURL and publicEDKey");
        return std::nullopt;
    }
    config.currentVersion = applicationVersion();
    config.downloadFolder = defaultDownloadFolder();
    return config;
}

QString UpdateConfig::applicationVersion() {
    // The version is the string literal from the VANTARO_VERSION macro.
    return QStringLiteral(VANTARO_VERSION);
}

QString UpdateConfig::defaultDownloadFolder() {
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored. For example, XDG_CACHE_HOME=cache gives
    // ~/.cache/Vantaro/updates.
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
        cache = QDir::homePath() + QStringLiteral("/.cache");
    return cache + QStringLiteral("/Vantaro/updates");
}

} // namespace vantaro::platform::update
