/*
 * Checks the update pipeline against a loopback HTTP server: version ordering, the URL transport
 * policy, appcast parsing, archive signatures, the bundled configuration, and the Updater state
 * machine through check, download, verification and the user's answers to an offer. initTestCase
 * makes a real signing key with the release scripts and signs one archive, and every later test
 * shares that key and archive. init clears the served routes and the download cache before each
 * test, so nothing carries over between them. Each Updater case builds a config that points at the
 * loopback server and serves a feed, and sometimes an archive. It then waits until the updater
 * leaves Checking and Downloading before it inspects the state, the error code and the download
 * folder.
 */
#include "platform/update/Updater.h"
#include "platform/settings/UserDefaults.h"
#include "platform/update/AppcastFeed.h"
#include "platform/update/SignatureVerifier.h"
#include "platform/update/TransportPolicy.h"
#include "platform/update/UpdateConfig.h"
#include "platform/update/UpdaterController.h"
#include "platform/update/VersionComparator.h"

#include "LoopbackHttpServer.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace vantaro::platform::update;
using vantaro::platform::UserDefaults;
using vantaro::tests::LoopbackHttpServer;

namespace {

// Upper bound in milliseconds for waitForSettled. It is generous because the drip cases take whole
// seconds on purpose.
constexpr int kWaitMs = 60000;

QString scriptPath(const QString& name) {
    // VANTARO_SOURCE_DIR must be a string literal defined by the build; it is joined with
    // "/scripts/" at compile time.
    return QStringLiteral(VANTARO_SOURCE_DIR "/scripts/") + name;
}

// Runs a release script and returns its standard output; fails the test on a non-zero exit.
QByteArray runScript(const QString& name, const QStringList& arguments) {
    QProcess process;
    process.start(scriptPath(name), arguments);
    // On a timeout, a crash or a non-zero exit the helper only warns and returns an empty array,
    // so callers find out about failure from empty output. Standard error is read only on this
    // path.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning().noquote() << name << "failed:" << process.readAllStandardError();
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

// The parsed result of sign-update.sh. The default values (empty signature, length -1) are exactly
// what a failed sign returns, through return {}.
struct SignedArchive {
    QByteArray bytes;
    QString signature;
    qint64 length = -1;
};

// Wraps the item XML, put in at %1, in an RSS channel that declares the sparkle prefix. The
// "undeclared prefix" row shows that a feed without that declaration is refused.
QByteArray feedWith(const QString& items) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
               "  <channel>\n"
               "    <title>Vantaro</title>\n"
               "%1\n"
               "  </channel>\n"
               "</rss>\n"
               "")
        .arg(items)
        .toUtf8();
}

QString itemXml(const QString& version, const QString& shortVersion, const QString& url, qint64 length,
                const QString& signature,
                const QString& notes = QStringLiteral("<h2>New</h2><p>Faster &amp; better</p>")) {
    // Each .arg call fills the lowest-numbered markers still left. The first call fills %1 to %3
    // (version, short version, url), the second fills %4 (length), and the last fills %5 and %6
    // (signature, notes). The default notes are HTML, which the Updater shows as "New\nFaster &
    // better".
    return QStringLiteral("    <item>\n"
                          "      <title>Version %2</title>\n"
                          "      <sparkle:version>%1</sparkle:version>\n"
                          "      <sparkle:shortVersionString>%2</sparkle:shortVersionString>\n"
                          "      <description><![CDATA[%6]]></description>\n"
                          "      <enclosure url=\"%3\" length=\"%4\" type=\"application/octet-stream\" "
                          "sparkle:edSignature=\"%5\"/>\n"
                          "    </item>")
        .arg(version, shortVersion, url)
        .arg(length)
        .arg(signature, notes);
}

} // namespace

class UpdaterTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Where make-update-key.sh writes the private key. makeKeyRefusesToOverwriteAKey later reuses
    // this same path.
    QString m_keyPath;
    // The base64 public key printed by the key script; configFor puts it into every Updater
    // config.
    QString m_publicKey;
    // One server serves the whole run. init clears its routes and its record of requested paths
    // before each test.
    LoopbackHttpServer m_server;
    // The settings file lives in the temporary folder and is shared by every Updater in the run,
    // so a stored skipped version would outlive its test. userAnswersToAnOffer therefore removes
    // it first.
    std::unique_ptr<UserDefaults> m_settings;
    SignedArchive m_archive;

    // Writes the bytes to one fixed file, overwritten on each call, and runs sign-update.sh on it
    // with the private key. It then pulls the signature and length out of the enclosure attributes
    // the script prints. For example, output containing length="300000" gives length 300000. If
    // writing the file fails, the script fails or the pattern does not match, it returns the
    // default SignedArchive, so an empty signature means failure.
    SignedArchive sign(const QByteArray& bytes) {
        const QString path = m_dir.filePath(QStringLiteral("archive-to-sign"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        file.close();
        const QString output =
            QString::fromUtf8(runScript(QStringLiteral("sign-update.sh"), {m_keyPath, path}));
        static const QRegularExpression pattern(
            QStringLiteral("sparkle:edSignature=\"([^\"]+)\" length=\"(\\d+)\""));
        const QRegularExpressionMatch match = pattern.match(output);
        if (!match.hasMatch())
            return {};
        return SignedArchive{bytes, match.captured(1), match.captured(2).toLongLong()};
    }

    // The download folder sits under the temporary folder, at the same path downloadFolderEntries
    // lists. A current version of 1.0.0 lets each case choose whether the served version is newer,
    // equal or older.
    UpdateConfig configFor(const QUrl& feedUrl,
                           const QString& currentVersion = QStringLiteral("1.0.0")) const {
        UpdateConfig config;
        config.feedUrl = feedUrl;
        config.publicKey = m_publicKey;
        config.currentVersion = currentVersion;
        config.downloadFolder = m_dir.filePath(QStringLiteral("cache/Vantaro/updates"));
        config.transferTimeoutSeconds = 30;
        return config;
    }

    // Serves a feed offering one archive under /feed.xml.
    void serveFeed(const QString& version, const QString& archivePath, qint64 length,
                   const QString& signature) {
        // The enclosure URL is absolute and points at this same server, and the one version string
        // is used both as the version and as the short version.
        m_server.serve(
            QStringLiteral("/feed.xml"),
            feedWith(itemXml(version, version, m_server.url(archivePath).toString(), length, signature)),
            "application/rss+xml");
    }

    // Hidden files are included, so any dot-named file left in the folder also makes the emptiness
    // checks fail.
    QStringList downloadFolderEntries() const {
        return QDir(m_dir.filePath(QStringLiteral("cache/Vantaro/updates")))
            .entryList(QDir::Files | QDir::Hidden);
    }

    // qWaitFor keeps the event loop running, so network replies are processed while it waits. It
    // returns true once the updater is in any other state, Failed included, and false if it is
    // still busy after kWaitMs.
    static bool waitForSettled(Updater& updater) {
        return QTest::qWaitFor(
            [&] { return updater.state() != Updater::Checking && updater.state() != Updater::Downloading; },
            kWaitMs);
    }

private slots:
    // The key must exist before sign() runs, because sign() reads m_keyPath. The permission check
    // requires that neither group nor others can read the private key file.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_keyPath = m_dir.filePath(QStringLiteral("release-key.pem"));
        m_publicKey =
            QString::fromUtf8(runScript(QStringLiteral("make-update-key.sh"), {m_keyPath})).trimmed();
        QVERIFY2(!m_publicKey.isEmpty(), "make-update-key.sh printed no public key");
        QCOMPARE(QFile::permissions(m_keyPath) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        QByteArray bytes;
        // A fixed 300000-byte body whose values all lie in 0 to 250. For example, i = 1 gives 7919
        // % 251 = 138. The same bytes come out on every run.
        for (quint32 i = 0; i < 300000; ++i)
            bytes.append(char((i * 7919u) % 251u));
        m_archive = sign(bytes);
        QVERIFY(!m_archive.signature.isEmpty());
        // The length the script reports must match the number of bytes actually signed.
        QCOMPARE(m_archive.length, bytes.size());
        QVERIFY(m_server.start());
        m_settings = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("settings.json")));
    }

    void init() {
        m_server.clear();
        // Removing the whole cache folder makes each test start with an empty download folder.
        QDir(m_dir.filePath(QStringLiteral("cache"))).removeRecursively();
    }

    // initTestCase has already written a key at m_keyPath, so running the key script again on that
    // path must exit with a non-zero code.
    void makeKeyRefusesToOverwriteAKey() {
        QProcess process;
        process.start(scriptPath(QStringLiteral("make-update-key.sh")), {m_keyPath});
        QVERIFY(process.waitForFinished(60000));
        QVERIFY(process.exitCode() != 0);
    }

    // Expected values are read as a compared with b. For example, "1.10" against "1.9" gives 1
    // because 10 > 9 numerically, and "1.01" equals "1.1" because leading zeros do not count. The
    // 20-digit part in "big numbers" is beyond 64-bit range and must still rank above 9.
    void versionsCompare_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::newRow("same") << "1.0.0"
                              << "1.0.0" << 0;
        QTest::newRow("patch newer") << "1.0.1"
                                     << "1.0.0" << 1;
        QTest::newRow("numeric not textual") << "1.10"
                                             << "1.9" << 1;
        QTest::newRow("longer with number newer") << "1.0.1"
                                                  << "1.0" << 1;
        QTest::newRow("pre-release older") << "1.0b1"
                                           << "1.0" << -1;
        QTest::newRow("beta ordering") << "1.0b2"
                                       << "1.0b1" << 1;
        QTest::newRow("number beats letters") << "1.0.1"
                                              << "1.0b1" << 1;
        QTest::newRow("older major") << "0.9.9"
                                     << "1.0.0" << -1;
        QTest::newRow("leading zeros") << "1.01"
                                       << "1.1" << 0;
        QTest::newRow("big numbers") << "2026.12.99999999999999999999"
                                     << "2026.12.9" << 1;
        QTest::newRow("build numbers") << "120"
                                       << "99" << 1;
    }
    void versionsCompare() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        // The result is compared exactly in both directions, so compareVersions must return
        // exactly -1, 0 or 1 and must be antisymmetric.
        QCOMPARE(compareVersions(a, b), expected);
        QCOMPARE(compareVersions(b, a), -expected);
    }

    // The rows set the rule: https is allowed for any named host; plain http is allowed only for
    // loopback hosts (127.x.x.x, ::1, localhost), and the whole host must be loopback, not just
    // start like one; every other scheme, and an empty host, is refused.
    void transportPolicy_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://updates.example.org/feed.xml" << true;
        QTest::newRow("http remote") << "http://updates.example.org/feed.xml" << false;
        QTest::newRow("http loopback v4") << "http://127.0.0.1:8080/feed.xml" << true;
        QTest::newRow("http loopback v4 range") << "http://127.1.2.3/feed.xml" << true;
        QTest::newRow("http loopback v6") << "http://[::1]:8080/feed.xml" << true;
        QTest::newRow("http localhost") << "http://localhost/feed.xml" << true;
        QTest::newRow("http lookalike") << "http://127.0.0.1.example.org/feed.xml" << false;
        QTest::newRow("file") << "file:///tmp/feed.xml" << false;
        QTest::newRow("ftp") << "ftp://updates.example.org/feed.xml" << false;
        QTest::newRow("no host") << "https:///feed.xml" << false;
    }
    void transportPolicy() {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(isAllowedUpdateUrl(QUrl(url)), allowed);
    }

    // The enclosure's relative URL is resolved against the feed's folder, so archives/v110.tar.gz
    // under .../linux/feed.xml becomes .../linux/archives/v110.tar.gz. The windows item and the
    // item with no version are dropped, which leaves two items. newestItem picks 120 over 110.
    void feedParsesItemsAndResolvesAddresses() {
        const QByteArray xml = feedWith(
            itemXml(QStringLiteral("110"), QStringLiteral("1.1.0"), QStringLiteral("archives/v110.tar.gz"),
                    42, QStringLiteral("c2ln")) +
            // An older feed style: the version on the enclosure, notes behind a link.
            QStringLiteral(
                "\n"
                "    <item>\n"
                "      <title>Version 1.2</title>\n"
                "      <sparkle:releaseNotesLink>notes/1.2.html</sparkle:releaseNotesLink>\n"
                "      <enclosure url=\"https://cdn.example.org/v120.tar.gz\" length=\"7\" "
                "sparkle:version=\"120\"\n"
                "                 sparkle:shortVersionString=\"1.2\" sparkle:edSignature=\"c2ln\"/>\n"
                "    </item>\n"
                "    <item><title>Windows build</title><sparkle:version>999</sparkle:version>\n"
                "      <enclosure url=\"https://cdn.example.org/w.exe\" length=\"1\" sparkle:os=\"windows\" "
                "sparkle:edSignature=\"c2ln\"/></item>\n"
                "    <item><title>No version</title></item>"));
        UpdateError error;
        const auto feed = AppcastFeed::parse(
            xml, QUrl(QStringLiteral("https://updates.example.org/linux/feed.xml")), &error);
        QVERIFY2(feed, qPrintable(error.message));
        QCOMPARE(feed->items().size(), 2);
        const AppcastItem& first = feed->items().at(0);
        QCOMPARE(first.version, QStringLiteral("110"));
        QCOMPARE(first.displayVersion(), QStringLiteral("1.1.0"));
        QCOMPARE(first.archiveUrl,
                 QUrl(QStringLiteral("https://updates.example.org/linux/archives/v110.tar.gz")));
        QCOMPARE(first.archiveLength, 42);
        QCOMPARE(first.edSignature, QStringLiteral("c2ln"));
        QVERIFY(first.releaseNotes.contains(QStringLiteral("<h2>New</h2>")));
        const auto newest = feed->newestItem();
        QVERIFY(newest);
        QCOMPARE(newest->version, QStringLiteral("120"));
        QCOMPARE(newest->shortVersionString, QStringLiteral("1.2"));
        QCOMPARE(newest->releaseNotesLink,
                 QUrl(QStringLiteral("https://updates.example.org/linux/notes/1.2.html")));
        QVERIFY(newest->hasSignedArchive());
    }

    // Every row must be refused with feedMalformed in the updater's error domain. The truncated
    // row is cut to 200 bytes, so its closing tags are missing.
    void malformedFeedsAreRefused_data() {
        QTest::addColumn<QByteArray>("xml");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not xml") << QByteArray("{\"version\": \"2.0\"}");
        QTest::newRow("html page") << QByteArray("<html><body>Moved</body></html>");
        QTest::newRow("truncated")
            << feedWith(QStringLiteral("<item><sparkle:version>2</sparkle:version>")).left(200);
        QTest::newRow("undeclared prefix")
            << QByteArray("<rss><channel><item><sparkle:version>2</sparkle:version></item></channel></rss>");
        QTest::newRow("no channel") << QByteArray("<rss version=\"2.0\"></rss>");
    }
    void malformedFeedsAreRefused() {
        QFETCH(QByteArray, xml);
        UpdateError error;
        QVERIFY(!AppcastFeed::parse(xml, QUrl(QStringLiteral("https://example.org/f.xml")), &error));
        QCOMPARE(error.code, int(feedMalformed));
        QCOMPARE(error.domain, UpdateError::errorDomain());
    }

    // Only the exact bytes signed with the matching key pass verification. Flipping the lowest bit
    // of byte 1000, a signature that is not base64, a well-formed base64 value of 63 bytes that
    // the key never produced, an empty signature, and the signature of other content all fail.
    void signaturesVerify() {
        QString error;
        const auto verifier = SignatureVerifier::fromBase64PublicKey(m_publicKey, &error);
        QVERIFY2(verifier, qPrintable(error));
        QVERIFY(verifier->verify(m_archive.bytes, m_archive.signature));
        QByteArray tampered = m_archive.bytes;
        tampered[1000] = char(tampered[1000] ^ 1);
        QVERIFY(!verifier->verify(tampered, m_archive.signature));
        QVERIFY(!verifier->verify(m_archive.bytes, QStringLiteral("not base64 at all!")));
        QVERIFY(!verifier->verify(m_archive.bytes, QString::fromLatin1(QByteArray(63, 'x').toBase64())));
        QVERIFY(!verifier->verify(m_archive.bytes, QString()));
        // The signature of other content.
        const SignedArchive other = sign(QByteArray("other content"));
        QVERIFY(verifier->verify(QByteArray("other content"), other.signature));
        QVERIFY(!verifier->verify(m_archive.bytes, other.signature));
        // Nothing to sign: the release script refuses instead of printing an empty signature.
        QVERIFY(sign(QByteArray()).signature.isEmpty());

        // A public key that decodes to too few bytes, or that is not base64 at all, makes the
        // factory return nothing.
        QVERIFY(!SignatureVerifier::fromBase64PublicKey(QStringLiteral("c2hvcnQ="), &error));
        QVERIFY(!SignatureVerifier::fromBase64PublicKey(QStringLiteral("%%%"), &error));
    }

    void bundledConfigurationIsUsable() {
        // The variable is removed so that the run's environment does not feed into the checked
        // configuration.
        qunsetenv("VANTARO_UPDATE_FEED_URL");
        QString error;
        const auto config = UpdateConfig::bundled(&error);
        QVERIFY2(config, qPrintable(error));
        QCOMPARE(config->feedUrl.scheme(), QStringLiteral("https"));
        QVERIFY(SignatureVerifier::fromBase64PublicKey(config->publicKey, &error));
        QCOMPARE(config->currentVersion, UpdateConfig::applicationVersion());
        QVERIFY(config->downloadFolder.endsWith(QStringLiteral("/Vantaro/updates")));
    }

    // checkForUpdates switches to Checking synchronously, and a second call while checking is
    // ignored. After settling, only the feed has been fetched; the archive is not fetched yet.
    // installUpdate switches to Downloading synchronously. The verified file is named after the
    // URL's last path segment and is the only entry in the download folder. dismiss returns to
    // Idle and keeps the file.
    void newerVersionIsOfferedDownloadedAndVerified() {
        m_server.serve(QStringLiteral("/archives/Vantaro-1.2.0.tar.gz"), m_archive.bytes, "application/gzip");
        serveFeed(QStringLiteral("1.2.0"), QStringLiteral("/archives/Vantaro-1.2.0.tar.gz"), m_archive.length,
                  m_archive.signature);
        Updater updater(configFor(m_server.url(QStringLiteral("/feed.xml"))), *m_settings);
        QSignalSpy states(&updater, &Updater::stateChanged);
        updater.checkForUpdates();
        QCOMPARE(updater.state(), Updater::Checking);
        updater.checkForUpdates(); // a second press while checking changes nothing
        QVERIFY(waitForSettled(updater));
        QCOMPARE(updater.state(), Updater::UpdateAvailable);
        QCOMPARE(updater.availableVersion(), QStringLiteral("1.2.0"));
        QCOMPARE(updater.releaseNotes(), QStringLiteral("New\nFaster & better"));
        // Exactly one request for the feed, even though checkForUpdates was called twice.
        QCOMPARE(m_server.requestedPaths(), QStringList{QStringLiteral("/feed.xml")});

        updater.installUpdate();
        QCOMPARE(updater.state(), Updater::Downloading);
        QVERIFY(waitForSettled(updater));
        QVERIFY2(updater.state() == Updater::Downloaded, qPrintable(updater.errorMessage()));
        const QString path = updater.downloadedFilePath();
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("Vantaro-1.2.0.tar.gz"));
        QCOMPARE(QFileInfo(path).absolutePath(), QDir(updater.downloadFolder()).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), m_archive.bytes);
        QCOMPARE(downloadFolderEntries(), QStringList{QStringLiteral("Vantaro-1.2.0.tar.gz")});
        QCOMPARE(updater.downloadProgress(), 1.0);

        updater.dismiss();
        QCOMPARE(updater.state(), Updater::Idle);
        QVERIFY(QFile::exists(path)); // the verified archive stays for the user
    }

    // Against a current version of 1.0.0, the pre-release 1.0.0b3 ranks lower, so none of these
    // rows is offered. Because nothing is downloaded, /a.tar.gz is never requested and does not
    // need to be served.
    void sameOrOlderVersionIsUpToDate_data() {
        QTest::addColumn<QString>("version");
        QTest::newRow("same") << "1.0.0";
        QTest::newRow("older") << "0.9.5";
        QTest::newRow("pre-release of ours") << "1.0.0b3";
    }
    void sameOrOlderVersionIsUpToDate() {
        QFETCH(QString, version);
        serveFeed(version, QStringLiteral("/a.tar.gz"), m_archive.length, m_archive.signature);
        Updater updater(configFor(m_server.url(QStringLiteral("/feed.xml"))), *m_settings);
        updater.checkForUpdates();
        QVERIFY(waitForSettled(updater));
        QCOMPARE(updater.state(), Updater::UpToDate);
        QVERIFY(!updater.error());
        QVERIFY(updater.availableVersion().isEmpty());
        updater.dismiss();
        QCOMPARE(updater.state(), Updater::Idle);
    }

    // The setup string chooses how the check breaks, and code is the error the updater must report
    // for it.
    void checkFailuresAreReported_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("code");
        QTest::newRow("malformed feed") << "malformed" << int(feedMalformed);
        QTest::newRow("feed missing (404)") << "missing" << int(networkFailure);
        QTest::newRow("server down") << "down" << int(networkFailure);
        QTest::newRow("feed dripping at 1 byte/s") << "drip" << int(networkFailure);
        QTest::newRow("newest item unsigned") << "unsigned" << int(feedIncomplete);
        QTest::newRow("archive over plain http") << "insecure archive" << int(insecureUrl);
        QTest::newRow("redirect to plain http") << "insecure redirect" << int(insecureUrl);
        QTest::newRow("plain http feed") << "insecure feed" << int(insecureUrl);
        QTest::newRow("bad public key") << "bad key" << int(configurationInvalid);
    }
    void checkFailuresAreReported() {
        QFETCH(QString, setup);
        QFETCH(int, code);
        QUrl feedUrl = m_server.url(QStringLiteral("/feed.xml"));
        UpdateConfig config = configFor(feedUrl);
        std::unique_ptr<LoopbackHttpServer> stopped;
        if (setup == u"malformed") {
            m_server.serve(QStringLiteral("/feed.xml"), "<rss><channel><item>", "application/rss+xml");
        } else if (setup == u"down") {
            // A second server is started only to get a real port and is then stopped, so the feed
            // URL names a port where nothing listens any more.
            stopped = std::make_unique<LoopbackHttpServer>();
            QVERIFY(stopped->start());
            config.feedUrl = stopped->url(QStringLiteral("/feed.xml"));
            stopped->stop();
        } else if (setup == u"drip") {
            LoopbackHttpServer::Response feed;
            feed.body =
                feedWith(itemXml(QStringLiteral("2.0"), QStringLiteral("2.0"),
                                 m_server.url(QStringLiteral("/a")).toString(), 10, m_archive.signature));
            // At the 1 byte per second given in the row name, a feed of several hundred bytes
            // cannot arrive within the 2500 ms feed deadline.
            feed.dripIntervalMs = 1000;
            m_server.serve(QStringLiteral("/feed.xml"), feed);
            config.feedDeadline = std::chrono::milliseconds(2500);
        } else if (setup == u"unsigned") {
            m_server.serve(QStringLiteral("/feed.xml"),
                           feedWith(itemXml(QStringLiteral("2.0"), QStringLiteral("2.0"),
                                            m_server.url(QStringLiteral("/a")).toString(), 10, QString())),
                           "application/rss+xml");
        } else if (setup == u"insecure archive") {
            m_server.serve(QStringLiteral("/feed.xml"),
                           feedWith(itemXml(QStringLiteral("2.0"), QStringLiteral("2.0"),
                                            QStringLiteral("http://downloads.example.org/a.tar.gz"), 10,
                                            m_archive.signature)),
                           "application/rss+xml");
        } else if (setup == u"insecure redirect") {
            // The first URL is loopback, but the redirect points to a remote plain-http host, so
            // the check has to refuse it with insecureUrl.
            m_server.redirect(QStringLiteral("/feed.xml"),
                              QUrl(QStringLiteral("http://updates.example.org/feed.xml")));
        } else if (setup == u"insecure feed") {
            config.feedUrl = QUrl(QStringLiteral("http://updates.example.org/feed.xml"));
        } else if (setup == u"bad key") {
            // A key that cannot be parsed must fail the check with configurationInvalid.
            config.publicKey = QStringLiteral("not-a-key");
        }
        Updater updater(config, *m_settings);
        updater.checkForUpdates();
        QVERIFY(waitForSettled(updater));
        QCOMPARE(updater.state(), Updater::Failed);
        QVERIFY(updater.error());
        QCOMPARE(updater.error()->code, code);
        QVERIFY(!updater.errorMessage().isEmpty());
        // A failed check never leaves anything in the download folder.
        QVERIFY(downloadFolderEntries().isEmpty());
        // A failed check can be repeated.
        updater.dismiss();
        QCOMPARE(updater.state(), Updater::Idle);
        // After dismissing a failure, no item is remembered from the failed check.
        QVERIFY(!updater.availableItem());
    }

    // A redirect between two loopback paths is followed. The served feed offers 1.0.0, so reaching
    // UpToDate shows the redirected feed was actually read.
    void loopbackRedirectIsFollowed() {
        m_server.redirect(QStringLiteral("/latest.xml"), m_server.url(QStringLiteral("/feed.xml")));
        serveFeed(QStringLiteral("1.0.0"), QStringLiteral("/a"), 1, m_archive.signature);
        Updater updater(configFor(m_server.url(QStringLiteral("/latest.xml"))), *m_settings);
        updater.checkForUpdates();
        QVERIFY(waitForSettled(updater));
        QCOMPARE(updater.state(), Updater::UpToDate);
    }

    void archivesFailingVerificationAreDeleted_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code");
        QTest::newRow("bad signature") << "signature" << int(signatureInvalid);
        QTest::newRow("tampered archive") << "tampered" << int(signatureInvalid);
        QTest::newRow("shorter than announced") << "shorter" << int(lengthMismatch);
        QTest::newRow("longer than announced") << "longer" << int(lengthMismatch);
        QTest::newRow("archive missing (404)") << "missing" << int(networkFailure);
        QTest::newRow("drip below the minimum rate") << "drip" << int(networkFailure);
        QTest::newRow("announced beyond the free space") << "huge" << int(fileFailure);
    }
    // Each fault breaks one part of an otherwise valid download. "shorter" announces one byte more
    // than is served, "longer" announces 1000 bytes fewer, and "huge" announces 10^12 bytes.
    // "missing" never serves the archive, so the download gets a 404. The check itself must still
    // succeed before installUpdate runs.
    void archivesFailingVerificationAreDeleted() {
        QFETCH(QString, fault);
        QFETCH(int, code);
        QByteArray served = m_archive.bytes;
        qint64 announced = m_archive.length;
        QString signature = m_archive.signature;
        if (fault == u"signature") {
            signature = sign(QByteArray("something else")).signature;
        } else if (fault == u"tampered") {
            // XOR with 0x40 changes one bit of byte 12345, which is enough to break the signature
            // while the length stays the same.
            served[12345] = char(served[12345] ^ 0x40);
        } else if (fault == u"shorter") {
            announced += 1;
        } else if (fault == u"longer") {
            announced -= 1000;
        } else if (fault == u"huge") {
            announced = 1'000'000'000'000;
        }
        UpdateConfig config = configFor(m_server.url(QStringLiteral("/feed.xml")));
        LoopbackHttpServer::Response archive;
        archive.body = served;
        if (fault == u"drip") {
            // About a kilobyte a second against a minimum of 50 kB in each one-second window.
            archive.dripIntervalMs = 1;
            config.minimumDownloadRate = 50000;
            config.rateWindow = std::chrono::seconds(1);
        }
        if (fault != u"missing")
            m_server.serve(QStringLiteral("/a/Vantaro.tar.gz"), archive);
        serveFeed(QStringLiteral("2.0.0"), QStringLiteral("/a/Vantaro.tar.gz"), announced, signature);
        Updater updater(config, *m_settings);
        updater.checkForUpdates();
        QVERIFY(waitForSettled(updater));
        QCOMPARE(updater.state(), Updater::UpdateAvailable);
        updater.installUpdate();
        QVERIFY(waitForSettled(updater));
        QCOMPARE(updater.state(), Updater::Failed);
        QCOMPARE(updater.error()->code, code);
        // On every fault the updater reports no downloaded path, and the folder is left empty.
        QVERIFY(updater.downloadedFilePath().isEmpty());
        QCOMPARE(downloadFolderEntries(), QStringList());
        // For faults that are not network failures, the message must say the file was deleted.
        if (fault == u"huge") // refused before a single byte was asked for
            QCOMPARE(m_server.requestedPaths(), QStringList{QStringLiteral("/feed.xml")});
        else if (code != networkFailure)
            QVERIFY2(updater.errorMessage().contains(QStringLiteral("deleted")),
                     qPrintable(updater.errorMessage()));
    }

    // The skipped version is cleared first because the settings are shared across tests.
    // remindMeLater returns to Idle without storing anything. skipThisVersion stores "3.1" both in
    // the updater and under skippedUpdateVersion in the settings.
    void userAnswersToAnOffer() {
        serveFeed(QStringLiteral("3.1"), QStringLiteral("/a"), m_archive.length, m_archive.signature);
        Updater updater(configFor(m_server.url(QStringLiteral("/feed.xml"))), *m_settings);
        m_settings->removeValue(QStringLiteral("skippedUpdateVersion"));

        updater.checkForUpdates();
        QVERIFY(waitForSettled(updater));
        QCOMPARE(updater.state(), Updater::UpdateAvailable);
        updater.remindMeLater();
        QCOMPARE(updater.state(), Updater::Idle);
        QVERIFY(updater.skippedVersion().isEmpty());

        updater.checkForUpdates();
        QVERIFY(waitForSettled(updater));
        updater.skipThisVersion();
        QCOMPARE(updater.state(), Updater::Idle);
        QCOMPARE(updater.skippedVersion(), QStringLiteral("3.1"));
        QCOMPARE(m_settings->storedValue(QStringLiteral("skippedUpdateVersion")),
                 QVariant(QStringLiteral("3.1")));

        // The user asked: a skipped version is still offered on request.
        updater.checkForUpdates();
        QVERIFY(waitForSettled(updater));
        QCOMPARE(updater.state(), Updater::UpdateAvailable);
        // Three feed requests, one per check, and no archive request: none of the answers starts a
        // download.
        QCOMPARE(m_server.requestedPaths().size(), 3);
        QVERIFY(downloadFolderEntries().isEmpty());
    }

    // A controller built with false is not started, and it makes no request while it exists. A
    // controller built with true is started, and its updater pointer stays the same across a
    // check.
    void controllerStartsOnceAndChecks() {
        serveFeed(QStringLiteral("1.0.0"), QStringLiteral("/a"), 1, m_archive.signature);
        UpdaterController idle(configFor(m_server.url(QStringLiteral("/feed.xml"))), *m_settings, false);
        QVERIFY(!idle.isStarted());
        QCOMPARE(idle.updater()->state(), Updater::Idle);
        QVERIFY(m_server.requestedPaths().isEmpty()); // a started updater checks only on request

        UpdaterController controller(configFor(m_server.url(QStringLiteral("/feed.xml"))), *m_settings, true);
        QVERIFY(controller.isStarted());
        Updater* updater = controller.updater();
        controller.checkForUpdates();
        QVERIFY(waitForSettled(*updater));
        QCOMPARE(updater->state(), Updater::UpToDate);
        QCOMPARE(controller.updater(), updater);
    }
};

// QtTest runs the private slots in declaration order with no GUI application. The moc include is
// needed because this Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(UpdaterTest)
#include "UpdaterTest.moc"
