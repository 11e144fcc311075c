/*
 * Builds identity configurations from the bundled JSON resource or from any JSON text, and turns
 * them into request URLs. bundled reads the resource and hands its bytes to fromJson, which fills
 * the fields, checks the required keys and lets the emulator environment variable override
 * emulatorHost. identityToolkitUrl and secureTokenUrl choose the emulator or hosted base from
 * emulatorHost and append the API key through withKey.
 */
#include "platform/identity/IdentityConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace vantaro::platform::identity {

namespace {

// Replaces any query already on url with the single item key=apiKey.
QUrl withKey(QString url, const QString& apiKey) {
    QUrl result(url);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("key"), apiKey);
    result.setQuery(query);
    return result;
}

} // namespace

std::optional<IdentityConfig> IdentityConfig::bundled(QString* error) {
    QFile file(QStringLiteral(":/vantaro/identity/identity-config.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the bundled identity configuration is missing");
        return std::nullopt;
    }
    return fromJson(file.readAll(), error);
}

std::optional<IdentityConfig> IdentityConfig::fromJson(const QByteArray& json, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // A parse failure leaves the document null, so it fails here; valid JSON that is an array
    // fails here too.
    if (!document.isObject()) {
        *error =
            QStringLiteral("the identity configuration is not a JSON object: ") + parseError.errorString();
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    IdentityConfig config;
    config.projectId = object.value(QStringLiteral("projectId")).toString();
    config.apiKey = object.value(QStringLiteral("apiKey")).toString();
    config.emulatorHost = object.value(QStringLiteral("emulatorHost")).toString();
    // A missing or non-numeric value yields 30 seconds, and zero or negative values keep the
    // member's default; for example 2.5 becomes 2500 ms.
    const double seconds = object.value(QStringLiteral("requestTimeoutSeconds")).toDouble(30.0);
    if (seconds > 0)
        config.requestTimeout = std::chrono::milliseconds(static_cast<qint64>(seconds * 1000.0));
    if (config.projectId.isEmpty() || config.apiKey.isEmpty()) {
        *error = QStringLiteral("the identity configuration needs a projectId and an apiKey");
        return std::nullopt;
    }
    // Read only after validation, so the variable redirects a valid configuration to an emulator;
    // a value of only whitespace trims to empty and is ignored.
    const QString fromEnvironment = qEnvironmentVariable("FIREBASE_AUTH_EMULATOR_HOST").trimmed();
    if (!fromEnvironment.isEmpty())
        config.emulatorHost = fromEnvironment;
    return config;
}

QUrl IdentityConfig::identityToolkitUrl(const QString& method) const {
    // In emulator mode, requests go over plain http to host:port, with the hosted service's path
    // kept as a prefix.
    const QString base =
        usesEmulator() ? QStringLiteral("http://%1/identitytoolkit.googleapis.com/v1/").arg(emulatorHost)
                       : QStringLiteral("https://identitytoolkit.googleapis.com/v1/");
    return withKey(base + method, apiKey);
}

QUrl IdentityConfig::secureTokenUrl() const {
    const QString url =
        usesEmulator() ? QStringLiteral("http://%1/securetoken.googleapis.com/v1/token").arg(emulatorHost)
                       : QStringLiteral("https://securetoken.googleapis.com/v1/token");
    return withKey(url, apiKey);
}

} // namespace vantaro::platform::identity
