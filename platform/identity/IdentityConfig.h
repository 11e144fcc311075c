#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace vantaro::platform::identity {

// Where the identity client sends its requests and how long it waits for each. The application bundles one
// configuration as a resource; a project id starting with "demo-" is a project that only exists in the local
// emulator, and such a configuration names the emulator's address.
struct IdentityConfig {
    QString projectId;
    QString apiKey;
    // "host:port" of a local emulator, or empty for the hosted service. The environment variable
    // FIREBASE_AUTH_EMULATOR_HOST, when set and not empty, takes the place of the bundled value.
    QString emulatorHost;
    // The whole time one request may take, from sending it to the last byte of the answer.
    std::chrono::milliseconds requestTimeout{30000};

    // The configuration compiled into the application (":/vantaro/identity/identity-config.json") with the
    // emulator variable applied. Returns nullopt with error set when the resource is missing or unreadable.
    static std::optional<IdentityConfig> bundled(QString* error);
    // Parses a configuration file's text (keys "projectId", "apiKey", optional "emulatorHost" and
    // "requestTimeoutSeconds") and applies the emulator variable. Both the project id and the API key are
    // required. Returns nullopt with error set otherwise.
    static std::optional<IdentityConfig> fromJson(const QByteArray& json, QString* error);

    bool usesEmulator() const { return !emulatorHost.isEmpty(); }
    // The URL of an Identity Toolkit v1 method such as "accounts:signUp", with the API key as query.
    QUrl identityToolkitUrl(const QString& method) const;
    // The URL of the secure-token endpoint that exchanges a refresh token for a fresh ID token.
    QUrl secureTokenUrl() const;
};

} // namespace vantaro::platform::identity
