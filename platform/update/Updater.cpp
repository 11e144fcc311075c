/*
 * Runs one update cycle as a state machine. checkForUpdates fetches the feed (Checking), and
 * feedFinished chooses the newest release above currentVersion (UpdateAvailable or UpToDate).
 * installUpdate then streams that release's archive into a .download file (Downloading), and a
 * background signature check renames the file into place (Downloaded). m_reply holds the single
 * request in flight, and finished handlers ignore any reply that is no longer m_reply, while
 * m_generation discards a verification whose download was aborted or restarted. Each failure goes
 * through fail, which records an UpdateError and enters Failed.
 */
#include "platform/update/Updater.h"

#include "platform/settings/UserDefaults.h"
#include "platform/update/AppcastFeed.h"
#include "platform/update/TransportPolicy.h"
#include "platform/update/VersionComparator.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTextDocumentFragment>
#include <QtConcurrent/QtConcurrentRun>

namespace vantaro::platform::update {

namespace {

// skipThisVersion stores the raw machine version under this settings key.
const QString kSkippedVersionKey = QStringLiteral("skippedUpdateVersion");
// A feed is a few kilobytes; anything far larger is not a feed.
constexpr qint64 kMaximumFeedBytes = 4 * 1024 * 1024;
// These dynamic properties let a finished handler tell a refused redirect or a passed deadline
// apart from other aborts, since all of them end as a cancelled operation.
const char* const kRefusedRedirect = "vantaroRefusedRedirect";
const char* const kOverDeadline = "vantaroOverDeadline";

QString seconds(std::chrono::milliseconds duration) {
    return QString::number(double(duration.count()) / 1000.0);
}

// Decimal megabytes with one decimal place: 1500000 bytes gives "1.5".
QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / 1e6, 'f', 1);
}

// User info and the query are dropped from the displayed address, so credentials or tokens in it
// don't appear in the message.
QString refusedUrlMessage(const QUrl& url) {
    return QStringLiteral("The update address %1 is not secure; updates are only fetched over HTTPS.")
        .arg(url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
}

} // namespace

// The Updater owns the network manager. The rate timer lasts as long as the object and runs only
// during a download.
Updater::Updater(UpdateConfig config, UserDefaults& settings, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_settings(settings),
      m_network(std::make_unique<QNetworkAccessManager>()) {
    connect(&m_rateTimer, &QTimer::timeout, this, &Updater::checkDownloadRate);
}

// abortDownload deals with an archive download. A feed reply still open is disconnected first, so
// that abort's finished signal can't call back into an object being destroyed, and is then deleted
// at once.
Updater::~Updater() {
    abortDownload();
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        delete reply;
    }
}

QString Updater::availableVersion() const {
    return m_item ? m_item->displayVersion() : QString();
}

QString Updater::releaseNotes() const {
    if (!m_item || m_item->releaseNotes.isEmpty())
        return QString();
    // Notes are shown as plain text: a feed's HTML never loads anything (images, links) into the dialog.
    return QTextDocumentFragment::fromHtml(m_item->releaseNotes).toPlainText().trimmed();
}

QUrl Updater::releaseNotesLink() const {
    // A notes link that is neither HTTPS nor loopback comes back empty.
    return m_item && isAllowedUpdateUrl(m_item->releaseNotesLink) ? m_item->releaseNotesLink : QUrl();
}

QString Updater::skippedVersion() const {
    return m_settings.stringValue(kSkippedVersionKey);
}

void Updater::checkForUpdates() {
    // A call while a request runs is ignored. From any other state, including Failed and
    // Downloaded, the check starts over and clears the previous result.
    if (m_state == Checking || m_state == Downloading)
        return;
    setError(std::nullopt);
    setItem(std::nullopt);
    setDownloadProgress(0.0);
    setDownloadedFilePath(QString());

    QString keyError;
    // The key is decoded on every check, so a bad key fails as configurationInvalid before any
    // network traffic. The verifier is kept for verifyArchive.
    m_verifier = SignatureVerifier::fromBase64PublicKey(m_config.publicKey, &keyError);
    if (!m_verifier) {
        fail(UpdateError::make(configurationInvalid,
                               QStringLiteral("The updater is not configured correctly: %1.").arg(keyError)));
        return;
    }
    if (!isAllowedUpdateUrl(m_config.feedUrl)) {
        fail(UpdateError::make(insecureUrl, refusedUrlMessage(m_config.feedUrl)));
        return;
    }
    setState(Checking);
    QNetworkReply* reply = get(m_config.feedUrl);
    m_reply = reply;
    // total is the announced size or -1. A declared size over 4 MiB therefore aborts at once, and
    // an undeclared one aborts once that much has arrived. Either way feedFinished reports the
    // result as a network error.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
        if (received > kMaximumFeedBytes || total > kMaximumFeedBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { feedFinished(reply); });
    // A limit on silence alone lets a server that sends a byte now and then keep the check open for ever.
    QTimer::singleShot(m_config.feedDeadline, reply, [reply] {
        reply->setProperty(kOverDeadline, true);
        reply->abort();
    });
}

// Every request goes through here so that each redirect is checked: under
// UserVerifiedRedirectPolicy, Qt follows a redirect only after redirectAllowed is emitted. The
// transfer timeout limits silence and is given in milliseconds, so 60 seconds becomes 60000.
QNetworkReply* Updater::get(const QUrl& url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(m_config.transferTimeoutSeconds * 1000);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Vantaro/%1").arg(m_config.currentVersion));
    QNetworkReply* reply = m_network->get(request);
    connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
        if (isAllowedUpdateUrl(target)) {
            emit reply->redirectAllowed();
        } else {
            // The target is kept so that the error message can name it.
            reply->setProperty(kRefusedRedirect, target);
            reply->abort();
        }
    });
    return reply;
}

void Updater::feedFinished(QNetworkReply* reply) {
    // deleteLater comes before the staleness check, so a superseded reply is freed too.
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_reply = nullptr;
    // These checks run before reply->error(), which for these aborts reports only a cancelled
    // operation.
    if (const QVariant refused = reply->property(kRefusedRedirect); refused.isValid()) {
        fail(UpdateError::make(insecureUrl, refusedUrlMessage(refused.toUrl())));
        return;
    }
    if (reply->property(kOverDeadline).toBool()) {
        fail(UpdateError::make(networkFailure,
                               QStringLiteral("The update information could not be downloaded: "
                                              "no complete answer within %1 seconds.")
                                   .arg(seconds(m_config.feedDeadline))));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        fail(UpdateError::make(
            networkFailure,
            QStringLiteral("The update information could not be downloaded: %1").arg(reply->errorString())));
        return;
    }
    UpdateError parseError;
    const std::optional<AppcastFeed> feed = AppcastFeed::parse(reply->readAll(), reply->url(), &parseError);
    if (!feed) {
        fail(parseError);
        return;
    }
    const std::optional<AppcastItem> newest = feed->newestItem();
    // A newest version equal to or lower than the current one means up to date. For example, 1.2.0
    // against 1.2.0 gives UpToDate.
    if (!newest || compareVersions(newest->version, m_config.currentVersion) <= 0) {
        setState(UpToDate);
        return;
    }
    // Only the newest item is considered. An older signed release does not stand in for an
    // incomplete newest one.
    if (!newest->hasSignedArchive()) {
        fail(UpdateError::make(feedIncomplete,
                               QStringLiteral("Version %1 in the update feed has no signed download.")
                                   .arg(newest->displayVersion())));
        return;
    }
    if (!isAllowedUpdateUrl(newest->archiveUrl)) {
        fail(UpdateError::make(insecureUrl, refusedUrlMessage(newest->archiveUrl)));
        return;
    }
    setItem(newest);
    setState(UpdateAvailable);
}

void Updater::installUpdate() {
    if (m_state != UpdateAvailable || !m_item)
        return;
    const QString folder = m_config.downloadFolder;
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        fail(UpdateError::make(fileFailure,
                               QStringLiteral("The update could not be saved: the folder %1 cannot be "
                                              "created.")
                                   .arg(folder)));
        return;
    }
    if (!archiveFits(folder))
        return;
    m_finalPath = QDir(folder).filePath(archiveFileName(*m_item));
    // The archive is written under a .download name and renamed to m_finalPath only after
    // verification, so the final name never holds unverified bytes. Truncate discards what an
    // earlier attempt left behind.
    m_partialFile = std::make_unique<QFile>(m_finalPath + QStringLiteral(".download"));
    if (!m_partialFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString reason = m_partialFile->errorString();
        m_partialFile.reset();
        fail(UpdateError::make(
            fileFailure, QStringLiteral("The update could not be saved in %1: %2").arg(folder, reason)));
        return;
    }
    // The new generation makes a verification still running for an earlier download discard its
    // result.
    ++m_generation;
    m_receivedBytes = 0;
    m_windowStartBytes = 0;
    setDownloadProgress(0.0);
    setState(Downloading);
    QNetworkReply* reply = get(m_item->archiveUrl);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &Updater::archiveDataArrived);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { archiveFinished(reply); });
    m_rateTimer.start(m_config.rateWindow);
}

bool Updater::archiveFits(const QString& folder) {
    const QStorageInfo storage(folder);
    // When free space can't be determined, the download goes ahead, and archiveDataArrived still
    // enforces the announced length as data arrives.
    const qint64 available = storage.isValid() ? storage.bytesAvailable() : -1;
    if (available < 0 || m_item->archiveLength <= available)
        return true;
    // Refused before the first byte: a feed announcing more than fits would otherwise fill the disk first.
    fail(UpdateError::make(fileFailure,
                           QStringLiteral("The update needs %1 MB, but only %2 MB are free in %3.")
                               .arg(megabytes(m_item->archiveLength), megabytes(available), folder)));
    return false;
}

void Updater::checkDownloadRate() {
    if (m_state != Downloading || !m_reply) {
        m_rateTimer.stop();
        return;
    }
    const qint64 arrived = m_receivedBytes - m_windowStartBytes;
    // The window restarts at every tick, whether the download passed or not.
    m_windowStartBytes = m_receivedBytes;
    // The bytes required per window: 1024 bytes/s × 60000 ms / 1000 = 61440, the 60 KiB of the
    // defaults. Multiplying before dividing keeps a window shorter than a second from rounding
    // down to zero.
    const qint64 required = m_config.minimumDownloadRate * m_config.rateWindow.count() / 1000;
    if (arrived >= required)
        return;
    // abortDownload runs before fail because it aborts the reply only while the state is still
    // Downloading.
    abortDownload();
    fail(UpdateError::make(networkFailure,
                           QStringLiteral("The update could not be downloaded: only %1 bytes arrived in the "
                                          "last %2 seconds. The partial download has been deleted.")
                               .arg(arrived)
                               .arg(seconds(m_config.rateWindow))));
}

void Updater::archiveDataArrived() {
    if (!m_reply || !m_partialFile || !m_item)
        return;
    // Reads everything buffered. It runs on readyRead and once more from archiveFinished to drain
    // the last data.
    const QByteArray data = m_reply->readAll();
    m_receivedBytes += data.size();
    const qint64 expected = m_item->archiveLength;
    // archiveLength is at least 0 here, because hasSignedArchive was required before the item was
    // stored.
    if (m_receivedBytes > expected) {
        // Stop at once: a server sending more than announced is not sending the signed archive.
        abortDownload();
        fail(UpdateError::make(
            lengthMismatch,
            QStringLiteral("The downloaded update is larger than the announced %1 bytes. It has "
                           "been deleted.")
                .arg(expected)));
        return;
    }
    if (m_partialFile->write(data) != data.size()) {
        const QString reason = m_partialFile->errorString();
        abortDownload();
        fail(UpdateError::make(fileFailure, QStringLiteral("The update could not be saved: %1").arg(reason)));
        return;
    }
    // An expected length of 0 is an empty archive and shows as complete instead of dividing by
    // zero. For example, 3 MB of 12 MB gives 0.25.
    setDownloadProgress(expected > 0 ? double(m_receivedBytes) / double(expected) : 1.0);
}

void Updater::archiveFinished(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_rateTimer.stop();
    // Data can still be buffered when finished fires, so it is drained before the length check.
    archiveDataArrived();
    if (reply != m_reply)
        return; // the last data already failed the download
    m_reply = nullptr;
    if (const QVariant refused = reply->property(kRefusedRedirect); refused.isValid()) {
        abortDownload();
        fail(UpdateError::make(insecureUrl, refusedUrlMessage(refused.toUrl())));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        abortDownload();
        fail(UpdateError::make(
            networkFailure,
            QStringLiteral("The update could not be downloaded: %1").arg(reply->errorString())));
        return;
    }
    // flush writes out Qt's buffer, so a full disk may show up only at this point.
    if (!m_partialFile->flush()) {
        const QString reason = m_partialFile->errorString();
        abortDownload();
        fail(UpdateError::make(fileFailure, QStringLiteral("The update could not be saved: %1").arg(reason)));
        return;
    }
    m_partialFile->close();
    // A short archive fails here, while a long one has already failed as its data arrived.
    if (m_receivedBytes != m_item->archiveLength) {
        const qint64 received = m_receivedBytes;
        abortDownload();
        fail(UpdateError::make(
            lengthMismatch,
            QStringLiteral("The downloaded update has %1 bytes instead of the announced %2. It has "
                           "been deleted.")
                .arg(received)
                .arg(m_item->archiveLength)));
        return;
    }
    verifyArchive();
}

void Updater::verifyArchive() {
    // The verifier, path and signature are copied, so the worker thread reads no member of the
    // Updater.
    const SignatureVerifier verifier = *m_verifier;
    const QString path = m_partialFile->fileName();
    const QString signature = m_item->edSignature;
    // Captured to recognise a stale result, because abortDownload and installUpdate both increment
    // m_generation.
    const quint64 generation = m_generation;
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        // A download dismissed or restarted meanwhile has already cleaned up after itself.
        if (generation == m_generation && m_state == Downloading)
            finishVerifiedArchive(watcher->result());
    });
    QFuture<bool> job =
        QtConcurrent::run([verifier, path, signature] { return verifier.verifyFile(path, signature); });
    watcher->setFuture(job);
}

void Updater::finishVerifiedArchive(bool valid) {
    if (!valid) {
        abortDownload();
        fail(UpdateError::make(signatureInvalid,
                               QStringLiteral("The downloaded update is not correctly signed and "
                                              "could not be verified. It has been deleted.")));
        return;
    }
    const QString partialPath = m_partialFile->fileName();
    // The file is already closed. Once it is reset, abortDownload no longer deletes it, which is
    // why a failed rename removes it by hand.
    m_partialFile.reset();
    // An older copy of the same archive is replaced by the one just verified.
    if (QFileInfo::exists(m_finalPath))
        QFile::remove(m_finalPath);
    // QFile::rename does not overwrite an existing file, so the old copy is removed first.
    if (!QFile::rename(partialPath, m_finalPath)) {
        QFile::remove(partialPath);
        fail(UpdateError::make(fileFailure,
                               QStringLiteral("The update could not be saved as %1.").arg(m_finalPath)));
        return;
    }
    setDownloadProgress(1.0);
    setDownloadedFilePath(m_finalPath);
    setState(Downloaded);
}

void Updater::abortDownload() {
    // The increment also invalidates any pending verification.
    ++m_generation;
    m_rateTimer.stop();
    // Only a download reply is aborted here, since m_reply in the Checking state is a feed request
    // and is left alone.
    if (m_reply && m_state == Downloading) {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        // Disconnecting first keeps abort's synchronous finished signal away from archiveFinished.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    // The partial file is removed whatever the state.
    if (m_partialFile) {
        m_partialFile->close();
        m_partialFile->remove();
        m_partialFile.reset();
    }
}

// The offered item stays stored, and only the state goes back to Idle.
void Updater::remindMeLater() {
    if (m_state == UpdateAvailable)
        setState(Idle);
}

void Updater::skipThisVersion() {
    if (m_state != UpdateAvailable || !m_item)
        return;
    // The machine version is stored, not the displayed one.
    m_settings.setValue(kSkippedVersionKey, m_item->version);
    setState(Idle);
}

// Cancels whatever is running and returns to Idle. In every other state only the state changes,
// and the stored error and item stay in place.
void Updater::dismiss() {
    switch (m_state) {
    case Idle:
        return;
    case Checking:
        if (m_reply) {
            QNetworkReply* reply = m_reply;
            m_reply = nullptr;
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
        break;
    case Downloading:
        abortDownload();
        break;
    default:
        break;
    }
    setState(Idle);
}

// Takes the URL's last path segment and replaces every character outside letters, digits and ._+-
// with _. For example, "Vantaro 2.0.tar.gz" becomes "Vantaro_2.0.tar.gz". An empty name or one
// starting with a dot falls back to Vantaro-<version>.
QString Updater::archiveFileName(const AppcastItem& item) const {
    QString name = item.archiveUrl.fileName(QUrl::FullyDecoded);
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._+-]"));
    name.replace(unsafe, QStringLiteral("_"));
    if (name.isEmpty() || name.startsWith(u'.'))
        name = QStringLiteral("Vantaro-%1").arg(item.displayVersion()).replace(unsafe, QStringLiteral("_"));
    return name;
}

// The error is set before the state, so observers of stateChanged already see it.
void Updater::fail(const UpdateError& error) {
    setError(error);
    setState(Failed);
}

void Updater::setState(State state) {
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

void Updater::setError(std::optional<UpdateError> error) {
    // Two errors count as equal when their code and message match; the domain is not compared.
    const bool same = (!error && !m_error) || (error && m_error && error->code == m_error->code &&
                                               error->message == m_error->message);
    m_error = std::move(error);
    if (!same)
        emit errorChanged();
}

void Updater::setItem(std::optional<AppcastItem> item) {
    // Clearing an item that is already empty emits nothing, but any other call emits, even with an
    // identical item.
    if (!item && !m_item)
        return;
    m_item = std::move(item);
    emit availableUpdateChanged();
}

void Updater::setDownloadProgress(double progress) {
    if (m_downloadProgress == progress)
        return;
    m_downloadProgress = progress;
    emit downloadProgressChanged();
}

void Updater::setDownloadedFilePath(const QString& path) {
    if (m_downloadedFilePath == path)
        return;
    m_downloadedFilePath = path;
    emit downloadedFilePathChanged();
}

} // namespace vantaro::platform::update
