#pragma once

#include "platform/update/AppcastItem.h"
#include "platform/update/SignatureVerifier.h"
#include "platform/update/UpdateConfig.h"
#include "platform/update/UpdateError.h"

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace vantaro::platform {
class UserDefaults;
}

namespace vantaro::platform::update {

// Checks the update feed on request, and on the user's word downloads the newest archive, verifies its length
// and Ed25519 signature and keeps it in the cache folder. Its observable state is what the update dialogs
// show: one state at a time, from the start of a check to the user's last answer.
//
// Lives on the GUI thread; network transfers run on Qt's network threads and the signature check on a worker
// thread, so nothing here blocks the event loop. An archive that fails a check is deleted before the failure
// is shown. The feed must arrive whole within the configured deadline; the archive must keep the configured
// minimum rate, and is not started when its announced length exceeds the free space.
class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY availableUpdateChanged)
    Q_PROPERTY(QString releaseNotes READ releaseNotes NOTIFY availableUpdateChanged)
    Q_PROPERTY(QUrl releaseNotesLink READ releaseNotesLink NOTIFY availableUpdateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString downloadedFilePath READ downloadedFilePath NOTIFY downloadedFilePathChanged)
    Q_PROPERTY(QString downloadFolder READ downloadFolder CONSTANT)
public:
    enum State {
        Idle,            // no dialog
        Checking,        // the feed is being read
        UpToDate,        // the feed offers nothing newer
        UpdateAvailable, // a newer version waits for the user's answer
        Downloading,     // the archive is being downloaded and verified
        Downloaded,      // a verified archive is in the download folder
        Failed,          // the check or the download failed; errorMessage says why
    };
    Q_ENUM(State)

    // settings keeps the skipped version ("skippedUpdateVersion"); config may be one whose feed URL or key is
    // unusable, in which case every check fails with configurationInvalid.
    Updater(UpdateConfig config, UserDefaults& settings, QObject* parent = nullptr);
    ~Updater() override;

    State state() const { return m_state; }
    QString currentVersion() const { return m_config.currentVersion; }
    QString availableVersion() const;
    QString releaseNotes() const;
    QUrl releaseNotesLink() const;
    QString errorMessage() const { return m_error ? m_error->message : QString(); }
    const std::optional<UpdateError>& error() const { return m_error; }
    double downloadProgress() const { return m_downloadProgress; }
    QString downloadedFilePath() const { return m_downloadedFilePath; }
    QString downloadFolder() const { return m_config.downloadFolder; }
    const std::optional<AppcastItem>& availableItem() const { return m_item; }

    // A user-initiated check: reads the feed and ends in UpToDate, UpdateAvailable or Failed. While a check
    // or a download is under way a second request changes nothing. A skipped version is offered again, since
    // the user asked.
    Q_INVOKABLE void checkForUpdates();
    // "Install Update": downloads the offered archive into the download folder and verifies it (Downloading,
    // then Downloaded or Failed). Only in UpdateAvailable.
    Q_INVOKABLE void installUpdate();
    // "Remind Me Later": closes the offer.
    Q_INVOKABLE void remindMeLater();
    // "Skip This Version": remembers the offered version as skipped, then closes the offer.
    Q_INVOKABLE void skipThisVersion();
    // Closes the up-to-date, downloaded or error dialog; during a download it cancels it (the partial file is
    // deleted).
    Q_INVOKABLE void dismiss();

    // The version the user chose to skip ("" when none).
    QString skippedVersion() const;

signals:
    void stateChanged();
    void availableUpdateChanged();
    void errorChanged();
    void downloadProgressChanged();
    void downloadedFilePathChanged();

private:
    void setState(State state);
    void setError(std::optional<UpdateError> error);
    void setItem(std::optional<AppcastItem> item);
    void setDownloadProgress(double progress);
    void setDownloadedFilePath(const QString& path);
    void fail(const UpdateError& error);

    // Sends a GET for url with the transport policy applied to it and to every redirect.
    QNetworkReply* get(const QUrl& url);
    void feedFinished(QNetworkReply* reply);
    void archiveDataArrived();
    // At the end of each rate window: fails a download that brought less than the configured minimum.
    void checkDownloadRate();
    // Fails (fileFailure) and returns false when the announced archive cannot fit in the download folder.
    bool archiveFits(const QString& folder);
    void archiveFinished(QNetworkReply* reply);
    void verifyArchive();
    void finishVerifiedArchive(bool valid);
    void abortDownload();
    // The file name the archive is kept under, from its address; never a path.
    QString archiveFileName(const AppcastItem& item) const;

    UpdateConfig m_config;
    std::optional<SignatureVerifier> m_verifier;
    UserDefaults& m_settings;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<QFile> m_partialFile;
    QString m_finalPath;
    qint64 m_receivedBytes = 0;
    QTimer m_rateTimer;
    qint64 m_windowStartBytes = 0;
    // Guards the verification result against a dismissed or restarted download.
    quint64 m_generation = 0;

    State m_state = Idle;
    std::optional<AppcastItem> m_item;
    std::optional<UpdateError> m_error;
    double m_downloadProgress = 0.0;
    QString m_downloadedFilePath;
};

} // namespace vantaro::platform::update
