#include "services/Meeting.h"
#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContext.h"
#include "services/Item.h"
#include "services/MeetingStore.h"

#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using namespace vantaro::services;
using namespace vantaro::platform::store;

namespace {

// The uid and gid of "nobody" on Debian, for the permission checks that root would pass.
constexpr uid_t nobodyId = 65534;

Meeting* newMeeting(const QString& title = QStringLiteral("Meeting 12/1/2025, 3:07 PM"),
                    const QDateTime& date = QDateTime::currentDateTime()) {
    return new Meeting(title, date, 0, QString());
}

Meeting* fetchMeeting(ModelContext* context, const QUuid& id) {
    auto found = context->fetch<Meeting>(FetchDescriptor::of<Meeting>().where(QStringLiteral("id"), id));
    return found && !found.value().isEmpty() ? found.value().first() : nullptr;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList folderListing(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Writes bytes into a meeting's speaker data behind the store's back (NULL for an invalid QByteArray).
void storeSpeakerData(const QString& path, const QUuid& id, const std::optional<QByteArray>& bytes) {
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "UPDATE \"Meeting\" SET \"detectedSpeakersData\" = ? WHERE \"id\" = ?",
                                -1, &statement, nullptr),
             SQLITE_OK);
    if (bytes)
        sqlite3_bind_blob(statement, 1, bytes->constData(), int(bytes->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(statement, 1);
    const QByteArray key = id.toString(QUuid::WithoutBraces).toUtf8();
    sqlite3_bind_text(statement, 2, key.constData(), int(key.size()), SQLITE_TRANSIENT);
    QCOMPARE(sqlite3_step(statement), SQLITE_DONE);
    QCOMPARE(sqlite3_changes(db), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

QByteArray storedSpeakerData(const QString& path, const QUuid& id) {
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT \"detectedSpeakersData\" FROM \"Meeting\" WHERE \"id\" = ?", -1,
                       &statement, nullptr);
    const QByteArray key = id.toString(QUuid::WithoutBraces).toUtf8();
    sqlite3_bind_text(statement, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
    QByteArray result;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL)
        result = QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                            sqlite3_column_bytes(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

} // namespace

class MeetingTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;

private slots:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(QStringLiteral("Vantaro/default.store"));
    }

    void propertiesKeepTheirOrderAndTypes() {
        const QList<std::pair<QByteArray, QMetaType>> expected{
            {"id", QMetaType::fromType<QUuid>()},
            {"title", QMetaType::fromType<QString>()},
            {"date", QMetaType::fromType<QDateTime>()},
            {"duration", QMetaType::fromType<double>()},
            {"transcript", QMetaType::fromType<QString>()},
            {"audioFilePath", QMetaType::fromType<std::optional<QString>>()},
            {"detectedSpeakersData", QMetaType::fromType<QByteArray>()},
            {"attachmentsData", QMetaType::fromType<QByteArray>()},
            {"speakerMapping", QMetaType::fromType<SpeakerMapping>()},
            {"userNotes", QMetaType::fromType<QString>()},
            {"summary", QMetaType::fromType<QString>()},
        };
        const QMetaObject& meta = Meeting::staticMetaObject;
        const EntityType entity = Meeting::entityType();
        QCOMPARE(entity.description.name, QStringLiteral("Meeting"));
        QCOMPARE(entity.description.attributes.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const QMetaProperty property = meta.property(meta.propertyOffset() + i);
            QCOMPARE(QByteArray(property.name()), expected[i].first);
            QCOMPARE(property.metaType(), expected[i].second);
            QCOMPARE(entity.description.attributes[i].name, QString::fromLatin1(expected[i].first));
            // Only the last five declare defaults.
            QCOMPARE(entity.description.attributes[i].defaultValue.has_value(), i >= 6);
        }
        const Schema schema = meetingStoreSchema();
        QCOMPARE(schema.version().toString(), QStringLiteral("1.0.0"));
        QCOMPARE(schema.entities().size(), 2);
        QCOMPARE(schema.entities()[0].description.name, QStringLiteral("Meeting"));
        QCOMPARE(schema.entities()[1].description.name, QStringLiteral("Item"));
        QCOMPARE(schema.entities()[1].description.attributes.size(), 1);
        QCOMPARE(schema.entities()[1].description.attributes[0].name, QStringLiteral("timestamp"));
    }

    void creationSetsTheDefaults() {
        const QDateTime now = QDateTime::currentDateTime();
        std::unique_ptr<Meeting> meeting(new Meeting(QStringLiteral("Meeting x"), now, 0, QString()));
        std::unique_ptr<Meeting> other(new Meeting(QStringLiteral("Meeting x"), now, 0, QString()));
        QVERIFY(!meeting->id().isNull());
        QVERIFY(meeting->id() != other->id());
        QCOMPARE(meeting->title(), QStringLiteral("Meeting x"));
        QCOMPARE(meeting->date(), now);
        QCOMPARE(meeting->duration(), 0.0);
        QCOMPARE(meeting->transcript(), QString());
        QCOMPARE(meeting->audioFilePath(), std::optional<QString>());
        QCOMPARE(meeting->detectedSpeakersData(), QByteArray("[]"));
        QCOMPARE(meeting->attachmentsData(), QByteArray("[]"));
        QVERIFY(meeting->speakerMapping().isEmpty());
        QCOMPARE(meeting->userNotes(), QString());
        QCOMPARE(meeting->summary(), QString());
        QCOMPARE(meeting->detectedSpeakers(), QStringList());
        QVERIFY(!meeting->isDeleted());
    }

    void detectedSpeakersDecoding_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("zero bytes") << QByteArray() << QStringList();
        QTest::newRow("empty list") << QByteArray("[]") << QStringList();
        QTest::newRow("JSON null") << QByteArray("null") << QStringList();
        QTest::newRow("array of numbers") << QByteArray("[1,2]") << QStringList();
        QTest::newRow("a null element") << QByteArray("[\"Me\",null]") << QStringList();
        QTest::newRow("nested array") << QByteArray("[[\"Me\"]]") << QStringList();
        QTest::newRow("object") << QByteArray("{\"a\":\"b\"}") << QStringList();
        QTest::newRow("a bare string") << QByteArray("\"Me\"") << QStringList();
        QTest::newRow("not JSON") << QByteArray("Me, Person 1") << QStringList();
        QTest::newRow("trailing garbage") << QByteArray("[\"Me\"]x") << QStringList();
        QTest::newRow("broken UTF-8") << QByteArray("[\"M\xff\"]") << QStringList();
        QTest::newRow("order and duplicates kept")
            << QByteArray("[\"Person 2\",\"Me\",\"Person 2\"]") << QStringList{"Person 2", "Me", "Person 2"};
        QTest::newRow("spaces and escapes") << QByteArray(" [ \"a\\\"b\" , \"\\u00e9\\n\" ] ")
                                            << QStringList{"a\"b", QString::fromUtf8("é\n")};
        QTest::newRow("empty label") << QByteArray("[\"\"]") << QStringList{""};
        QTest::newRow("raw UTF-8") << QByteArray("[\"J\xc3\xbcrgen\"]")
                                   << QStringList{QString::fromUtf8("Jürgen")};
    }

    void detectedSpeakersDecoding() {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, expected);
        std::unique_ptr<Meeting> meeting(newMeeting());
        meeting->setDetectedSpeakersData(stored);
        QSignalSpy dataSpy(meeting.get(), &Meeting::detectedSpeakersDataChanged);
        QCOMPARE(meeting->detectedSpeakers(), expected);
        // Reading never writes back.
        QCOMPARE(meeting->detectedSpeakersData(), stored);
        QCOMPARE(dataSpy.count(), 0);
    }

    void detectedSpeakersEncoding_data() {
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty list") << QStringList() << QByteArray("[]");
        QTest::newRow("two labels") << QStringList{"Me", "Person 1"} << QByteArray("[\"Me\",\"Person 1\"]");
        QTest::newRow("order and duplicates kept")
            << QStringList{"Person 2", "Me", "Person 2"} << QByteArray("[\"Person 2\",\"Me\",\"Person 2\"]");
        QTest::newRow("quotes and backslashes") << QStringList{"a\"b\\c"} << QByteArray("[\"a\\\"b\\\\c\"]");
        QTest::newRow("non-ASCII as UTF-8") << QStringList{QString::fromUtf8("Jürgen 👋")}
                                            << QByteArray("[\"J\xc3\xbcrgen \xf0\x9f\x91\x8b\"]");
        QTest::newRow("empty label") << QStringList{""} << QByteArray("[\"\"]");
        QTest::newRow("unpaired surrogate cannot be encoded")
            << QStringList{"Me", QString(QChar(0xD800))} << QByteArray();
    }

    void detectedSpeakersEncoding() {
        QFETCH(QStringList, labels);
        QFETCH(QByteArray, expected);
        std::unique_ptr<Meeting> meeting(newMeeting());
        meeting->setDetectedSpeakersData(QByteArray("[\"old\"]"));
        QSignalSpy dataSpy(meeting.get(), &Meeting::detectedSpeakersDataChanged);
        QSignalSpy listSpy(meeting.get(), &Meeting::detectedSpeakersChanged);
        meeting->setDetectedSpeakers(labels);
        QCOMPARE(meeting->detectedSpeakersData(), expected);
        QCOMPARE(meeting->detectedSpeakersData().size(), expected.size());
        QCOMPARE(dataSpy.count(), 1);
        QCOMPARE(listSpy.count(), 1);
        if (!expected.isEmpty())
            QCOMPARE(meeting->detectedSpeakers(), labels);
    }

    void everyWriteNotifies_data() {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("id") << QByteArray("id") << QVariant::fromValue(QUuid::createUuid());
        QTest::newRow("title") << QByteArray("title") << QVariant(QStringLiteral("t"));
        QTest::newRow("date") << QByteArray("date") << QVariant(QDateTime::currentDateTime());
        QTest::newRow("duration") << QByteArray("duration") << QVariant(0.0);
        QTest::newRow("transcript") << QByteArray("transcript") << QVariant(QStringLiteral("x"));
        QTest::newRow("audioFilePath")
            << QByteArray("audioFilePath")
            << QVariant::fromValue(std::optional<QString>(QStringLiteral("/a.m4a")));
        QTest::newRow("audioFilePath absent")
            << QByteArray("audioFilePath") << QVariant::fromValue(std::optional<QString>());
        QTest::newRow("detectedSpeakersData")
            << QByteArray("detectedSpeakersData") << QVariant(QByteArray("[]"));
        QTest::newRow("attachmentsData") << QByteArray("attachmentsData") << QVariant(QByteArray("[]"));
        QTest::newRow("speakerMapping")
            << QByteArray("speakerMapping") << QVariant::fromValue(SpeakerMapping{{"Person 1", "Ana"}});
        QTest::newRow("userNotes") << QByteArray("userNotes") << QVariant(QString());
        QTest::newRow("summary") << QByteArray("summary") << QVariant(QString());
        QTest::newRow("detectedSpeakers") << QByteArray("detectedSpeakers") << QVariant(QStringList{"Me"});
    }

    void everyWriteNotifies() {
        QFETCH(QByteArray, property);
        QFETCH(QVariant, value);
        std::unique_ptr<Meeting> meeting(newMeeting());
        const QMetaProperty meta =
            Meeting::staticMetaObject.property(Meeting::staticMetaObject.indexOfProperty(property));
        QSignalSpy spy(meeting.get(), meta.notifySignal());
        // The same value twice: each write notifies all the same.
        QVERIFY(meta.write(meeting.get(), value));
        QVERIFY(meta.write(meeting.get(), value));
        QCOMPARE(spy.count(), 2);
    }

    void storeRoundTripAcrossContextsAndReopening() {
        QUuid id;
        {
            auto container = makeSharedModelContainer(m_path);
            QVERIFY2(container, container ? "" : qPrintable(container.error().description()));
            ModelContext* main = container.value()->mainContext();
            Meeting* meeting = newMeeting();
            meeting->setAudioFilePath(QStringLiteral("/tmp/recording-system-1.5.m4a"));
            meeting->setTranscript(QStringLiteral("Loading AI models..."));
            main->insert(meeting);
            QVERIFY(main->save());
            id = meeting->id();

            ModelContext job(container.value());
            Meeting* again = fetchMeeting(&job, id);
            QVERIFY(again);
            QVERIFY(again != meeting);
            QCOMPARE(again->id(), id);
            QCOMPARE(again->persistentModelID(), meeting->persistentModelID());
            QCOMPARE(again->title(), meeting->title());
            QCOMPARE(again->date(), meeting->date());
            QCOMPARE(again->transcript(), QStringLiteral("Loading AI models..."));
            QCOMPARE(again->audioFilePath(), meeting->audioFilePath());
            QCOMPARE(again->detectedSpeakersData(), QByteArray("[]"));
            QCOMPARE(again->attachmentsData(), QByteArray("[]"));

            again->setDetectedSpeakers({"Person 2", "Me", "Person 2"});
            again->setSpeakerMapping({{"Person 2", QString::fromUtf8("Zoë")}});
            again->setAudioFilePath(std::nullopt);
            QVERIFY(job.save());
            QTRY_COMPARE(meeting->detectedSpeakers(), (QStringList{"Person 2", "Me", "Person 2"}));
            QCOMPARE(meeting->audioFilePath(), std::optional<QString>());

            // Equal contents, different records: not the same meeting.
            Meeting* twin = newMeeting(meeting->title(), meeting->date());
            twin->setId(meeting->id());
            main->insert(twin);
            QVERIFY(main->save());
            QVERIFY(twin != meeting);
            QVERIFY(twin->persistentModelID() != meeting->persistentModelID());
            main->deleteModel(twin);
            QVERIFY(main->save());
        }
        auto reopened = makeSharedModelContainer(m_path);
        QVERIFY(reopened);
        auto all = reopened.value()->mainContext()->fetch<Meeting>();
        QVERIFY(all);
        QCOMPARE(all.value().size(), 1);
        Meeting* stored = all.value().first();
        QCOMPARE(stored->id(), id);
        QCOMPARE(stored->detectedSpeakers(), (QStringList{"Person 2", "Me", "Person 2"}));
        QCOMPARE(stored->speakerMapping().value("Person 2"), QString::fromUtf8("Zoë"));
        QCOMPARE(stored->audioFilePath(), std::optional<QString>());
        QCOMPARE(stored->userNotes(), QString());
        QCOMPARE(stored->duration(), 0.0);
    }

    void storedSpeakerDataReadsLeniently_data() {
        QTest::addColumn<std::optional<QByteArray>>("stored");
        QTest::addColumn<QByteArray>("readsAs");
        QTest::newRow("no stored value") << std::optional<QByteArray>() << QByteArray();
        QTest::newRow("empty list") << std::optional<QByteArray>("[]") << QByteArray("[]");
        QTest::newRow("JSON null") << std::optional<QByteArray>("null") << QByteArray("null");
        QTest::newRow("array of numbers") << std::optional<QByteArray>("[1,2]") << QByteArray("[1,2]");
    }

    void storedSpeakerDataReadsLeniently() {
        QFETCH(std::optional<QByteArray>, stored);
        QFETCH(QByteArray, readsAs);
        QUuid id;
        {
            auto container = makeSharedModelContainer(m_path);
            QVERIFY(container);
            Meeting* meeting = newMeeting();
            id = meeting->id();
            container.value()->mainContext()->insert(meeting);
            QVERIFY(container.value()->mainContext()->save());
        }
        storeSpeakerData(m_path, id, stored);
        {
            auto container = makeSharedModelContainer(m_path);
            QVERIFY(container);
            Meeting* meeting = fetchMeeting(container.value()->mainContext(), id);
            QVERIFY(meeting);
            QCOMPARE(meeting->detectedSpeakersData(), readsAs);
            QCOMPARE(meeting->detectedSpeakers(), QStringList());
            QVERIFY(!container.value()->mainContext()->hasChanges());
        }
        // Nothing was written back.
        QCOMPARE(storedSpeakerData(m_path, id), stored.value_or(QByteArray()));
    }

    void backgroundSaveReachesWindowAndList() {
        auto container = makeSharedModelContainer(m_path);
        QVERIFY(container);
        std::shared_ptr<ModelContainer> shared = container.value();
        ModelContext* main = shared->mainContext();
        Meeting* older =
            newMeeting(QStringLiteral("Meeting older"), QDateTime::currentDateTime().addDays(-1));
        Meeting* meeting = newMeeting();
        meeting->setTranscript(QStringLiteral("Loading AI models..."));
        meeting->setAudioFilePath(QStringLiteral("/tmp/system.m4a"));
        main->insert(older);
        main->insert(meeting);
        QVERIFY(main->save());

        LiveQuery meetings(
            main, FetchDescriptor::of<Meeting>().sortedBy(QStringLiteral("date"), SortOrder::reverse));
        QCOMPARE(meetings.count(), 2);
        QCOMPARE(meetings.get(0), meeting);
        const int transcriptRole = meetings.roleNames().key("transcript");
        QSignalSpy rowChanged(&meetings, &QAbstractItemModel::dataChanged);
        QSignalSpy transcriptSpy(meeting, &Meeting::transcriptChanged);

        const QUuid id = meeting->id();
        bool saved = false;
        std::unique_ptr<QThread> job(QThread::create([&] {
            ModelContext context(shared);
            Meeting* mine = fetchMeeting(&context, id);
            if (!mine)
                return;
            mine->setTranscript(QStringLiteral("[Me]: Hello"));
            mine->setDetectedSpeakers({"Me"});
            if (!context.save())
                return;
            mine = fetchMeeting(&context, id);
            mine->setAudioFilePath(std::nullopt);
            saved = bool(context.save());
        }));
        job->start();
        QVERIFY(job->wait(60000));
        QVERIFY(saved);

        QTRY_COMPARE(meeting->audioFilePath(), std::optional<QString>());
        QCOMPARE(meeting->transcript(), QStringLiteral("[Me]: Hello"));
        QCOMPARE(meeting->detectedSpeakers(), QStringList{"Me"});
        QCOMPARE(transcriptSpy.count(), 1);
        QTRY_VERIFY(rowChanged.count() > 0);
        QCOMPARE(meetings.data(meetings.index(0), transcriptRole).toString(), QStringLiteral("[Me]: Hello"));
        QVERIFY(!main->hasChanges());

        // The user deletes the meeting in the window; the list drops it and the object stays readable.
        main->deleteModel(meeting);
        QTRY_COMPARE(meetings.count(), 1);
        QVERIFY(meeting->isDeleted());
        QCOMPARE(meeting->title().isEmpty(), false);
    }

    void unusableStoreFileIsRefusedUntouched_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("text, not a database") << "garbage" << int(StoreError::corrupt);
        QTest::newRow("damaged store") << "truncated" << int(StoreError::corrupt);
        QTest::newRow("another application's database") << "foreign" << int(StoreError::incompatibleSchema);
        QTest::newRow("schema version 2.0.0") << "version" << int(StoreError::incompatibleSchema);
        QTest::newRow("entities in another order") << "order" << int(StoreError::incompatibleSchema);
        QTest::newRow("an attribute less") << "attributes" << int(StoreError::incompatibleSchema);
        QTest::newRow("a folder where the file should be") << "folder" << int(StoreError::cannotOpen);
    }

    void unusableStoreFileIsRefusedUntouched() {
        QFETCH(QString, kind);
        QFETCH(int, code);
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        const auto writeStore = [&](QList<EntityType> entities, SchemaVersion version) {
            ModelConfiguration configuration;
            configuration.filePath = m_path;
            QVERIFY(ModelContainer::create(Schema(std::move(entities), version), configuration));
        };
        if (kind == QLatin1String("garbage")) {
            QFile file(m_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("These are not the meetings you are looking for.\n").repeated(200));
        } else if (kind == QLatin1String("truncated")) {
            {
                auto container = makeSharedModelContainer(m_path);
                QVERIFY(container);
                for (int i = 0; i < 200; ++i) {
                    Meeting* meeting = newMeeting();
                    meeting->setTranscript(QString(2000, QLatin1Char('x')));
                    container.value()->mainContext()->insert(meeting);
                }
                QVERIFY(container.value()->mainContext()->save());
            }
            QFile file(m_path);
            QVERIFY(file.size() > 100000);
            QVERIFY(file.resize(file.size() / 2));
        } else if (kind == QLatin1String("foreign")) {
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(m_path.toUtf8().constData(), &db), SQLITE_OK);
            QCOMPARE(
                sqlite3_exec(db, "CREATE TABLE Meeting (id TEXT, title TEXT)", nullptr, nullptr, nullptr),
                SQLITE_OK);
            sqlite3_close(db);
        } else if (kind == QLatin1String("version")) {
            writeStore({Meeting::entityType(), Item::entityType()}, SchemaVersion{2, 0, 0});
        } else if (kind == QLatin1String("order")) {
            writeStore({Item::entityType(), Meeting::entityType()}, SchemaVersion{1, 0, 0});
        } else if (kind == QLatin1String("attributes")) {
            EntityType meeting = Meeting::entityType();
            meeting.description.attributes.removeLast();
            writeStore({meeting, Item::entityType()}, SchemaVersion{1, 0, 0});
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(m_path));
        }
        const QString folder = QFileInfo(m_path).absolutePath();
        const QStringList listing = folderListing(folder);
        const QByteArray before = fileBytes(m_path);
        const QDateTime modified = QFileInfo(m_path).lastModified();

        auto container = makeSharedModelContainer(m_path);
        QVERIFY(!container);
        QCOMPARE(container.error().code, code);
        QVERIFY2(container.error().description().contains(m_path),
                 qPrintable(container.error().description()));
        qInfo("%s", qPrintable(container.error().description()));

        QCOMPARE(fileBytes(m_path), before);
        QCOMPARE(QFileInfo(m_path).lastModified(), modified);
        QCOMPARE(folderListing(folder), listing);
    }

    void storeWithoutPermissionIsRefused_data() {
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("expected");
        QTest::newRow("file not readable") << 0600 << 0777 << "No permission to read the store file";
        QTest::newRow("file not writable") << 0644 << 0777 << "No permission to write the store file";
        QTest::newRow("folder not writable")
            << 0666 << 0755 << "No permission to write in the store's folder";
    }

    // Root passes every permission check, so the store is opened by a helper that runs as "nobody".
    void storeWithoutPermissionIsRefused() {
        QFETCH(int, fileMode);
        QFETCH(int, folderMode);
        QFETCH(QString, expected);
        if (geteuid() != 0)
            QSKIP("needs root, to run the probe as another user");
        const QString probe = QStringLiteral(STORE_PROBE_PATH);
        const auto runAsNobody = [&](const QString& path, QString& output) {
            QProcess process;
            process.setChildProcessModifier([] {
                // Only async-signal-safe calls here, between fork and exec.
                if (setgroups(0, nullptr) != 0 || setgid(nobodyId) != 0 || setuid(nobodyId) != 0)
                    _exit(97);
            });
            process.start(probe, {path});
            if (!process.waitForFinished(120000))
                return -1;
            output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
            return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        };
        QDir base(m_dir->path());
        const auto chmod = [](const QString& path, int mode) {
            return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
        };
        QVERIFY(chmod(m_dir->path(), 0755));
        // The helper must be able to work at all as that user: it creates a store in an open folder.
        QVERIFY(base.mkpath(QStringLiteral("open")));
        QVERIFY(chmod(base.filePath("open"), 0777));
        QString output;
        const int control = runAsNobody(base.filePath(QStringLiteral("open/control.store")), output);
        if (control != 0)
            QSKIP(qPrintable(QStringLiteral("the probe cannot run as nobody here (exit %1, \"%2\")")
                                 .arg(control)
                                 .arg(output)));

        // A real store, made by root, then locked.
        {
            auto container = makeSharedModelContainer(m_path);
            QVERIFY(container);
            container.value()->mainContext()->insert(newMeeting());
            QVERIFY(container.value()->mainContext()->save());
        }
        const QString folder = QFileInfo(m_path).absolutePath();
        QVERIFY(chmod(m_path, fileMode));
        QVERIFY(chmod(folder, folderMode));
        const QByteArray before = fileBytes(m_path);

        QCOMPARE(runAsNobody(m_path, output), 1);
        QVERIFY2(output.startsWith(QString::number(int(StoreError::permissionDenied)) + QLatin1Char(' ')),
                 qPrintable(output));
        QVERIFY2(output.contains(expected), qPrintable(output));
        QCOMPARE(fileBytes(m_path), before);
    }
};

QTEST_MAIN(MeetingTest)
#include "MeetingTest.moc"
