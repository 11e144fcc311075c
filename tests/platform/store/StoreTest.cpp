/*
 * Checks the object store: a schema of note and tag entity types, a ModelContainer opened on an
 * SQLite file, ModelContext objects that insert, fetch, edit, delete and save models, and
 * LiveQuery, a list model over a fetch. Before each test, init makes a fresh temporary folder and
 * a store path below folders that do not exist yet. Many tests open several contexts on one
 * container and wait with QTRY_ checks for one context's save to reach the others. Others reopen
 * the file to check what was written, and execRaw changes the file directly through SQLite to
 * build states the store API would not produce.
 */
#include "TestNote.h"

#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"

#include <sqlite3.h>

#include <QAbstractItemModelTester>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <limits>
#include <memory>

using namespace vantaro::platform::store;

namespace {

// The parameter lets a test pass a modified note type while the tag type and schema version stay
// the same.
Schema noteSchema(EntityType note = TestNote::entityType()) {
    return Schema({std::move(note), TestTag::entityType()}, SchemaVersion{1, 0, 0});
}

// Logs the error and returns null, so callers can check the pointer with QVERIFY.
std::shared_ptr<ModelContainer> openStore(const QString& path) {
    ModelConfiguration configuration;
    configuration.filePath = path;
    auto container = ModelContainer::create(noteSchema(), configuration);
    if (!container) {
        qWarning("%s", qPrintable(container.error().description()));
        return nullptr;
    }
    return container.value();
}

// Runs SQL on the store file behind the store's back, as another program would.
void execRaw(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    const QString error = QString::fromUtf8(message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
    // The check comes after sqlite3_close, so the connection is closed even when the SQL failed. A
    // failing check returns from this helper only, and the calling test keeps running.
    QVERIFY2(rc == SQLITE_OK, qPrintable(error));
}

// An unreadable file yields an empty array.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns null when the fetch fails or finds no match or several matches, so QVERIFY and QTRY_ can
// wait on it.
TestNote* fetchOne(ModelContext* context, const QUuid& key) {
    auto found = context->fetch<TestNote>(FetchDescriptor::of<TestNote>().where(QStringLiteral("key"), key));
    if (!found || found.value().size() != 1)
        return nullptr;
    return found.value().first();
}

QStringList titles(const QList<TestNote*>& notes) {
    QStringList result;
    for (const TestNote* note : notes)
        result.append(note->title());
    return result;
}

// Reads through the model's data rather than the objects, using the role at Qt::UserRole + 3,
// which these tests expect to carry the title.
QStringList titles(const LiveQuery& query) {
    QStringList result;
    for (int row = 0; row < query.count(); ++row)
        result.append(query.data(query.index(row), Qt::UserRole + 3).toString());
    return result;
}

// Times that differ only by minute, so the argument alone sets sort order; for example, at(2)
// sorts after at(1).
QDateTime at(int minute) {
    return QDateTime(QDate(2026, 3, 1), QTime(10, minute), Qt::UTC);
}

} // namespace

class StoreTest : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that each init replaces it; the old folder and its store files are
    // deleted along with the old object.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;

private slots:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(QStringLiteral("data/Vantaro/default.store"));
    }

    // A relative or unset XDG_DATA_HOME falls back to the home folder's .local/share. The
    // variable's earlier value is restored when there was one.
    void defaultPathFollowsXdgDataHome() {
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", "/srv/data");
        QCOMPARE(ModelConfiguration::defaultStoreFilePath(),
                 QStringLiteral("/srv/data/Vantaro/default.store"));
        qputenv("XDG_DATA_HOME", "relative/data");
        QCOMPARE(ModelConfiguration::defaultStoreFilePath(),
                 QDir::homePath() + QStringLiteral("/.local/share/Vantaro/default.store"));
        qunsetenv("XDG_DATA_HOME");
        QCOMPARE(ModelConfiguration::defaultStoreFilePath(),
                 QDir::homePath() + QStringLiteral("/.local/share/Vantaro/default.store"));
        if (!saved.isNull())
            qputenv("XDG_DATA_HOME", saved);
    }

    // Each row rewrites one attribute of the note type, chosen by its index, with a name, type,
    // optional flag and default. Every row must be refused as an invalid schema.
    void malformedSchemaIsRefused_data() {
        QTest::addColumn<int>("attribute");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("optional");
        QTest::addColumn<QVariant>("defaultValue");
        const auto string = int(AttributeType::string);
        QTest::newRow("no such property") << 1 << "nope" << string << false << QVariant();
        QTest::newRow("property of another type")
            << 1 << "title" << int(AttributeType::date) << false << QVariant();
        QTest::newRow("not an identifier") << 1 << "ti tle" << string << false << QVariant();
        QTest::newRow("quote in a name") << 1 << "t\"x" << string << false << QVariant();
        QTest::newRow("store's own name") << 1 << "Z_PK" << string << false << QVariant();
        QTest::newRow("optional bytes") << 5 << "blob" << int(AttributeType::bytes) << true << QVariant();
        QTest::newRow("default of another type")
            << 7 << "label" << string << false << QVariant::fromValue(QByteArray("x"));
        QTest::newRow("declared twice") << 1 << "key" << int(AttributeType::uuid) << false << QVariant();
    }

    void malformedSchemaIsRefused() {
        QFETCH(int, attribute);
        QFETCH(QString, name);
        QFETCH(int, type);
        QFETCH(bool, optional);
        QFETCH(QVariant, defaultValue);
        EntityType note = TestNote::entityType();
        AttributeDescription& changed = note.description.attributes[attribute];
        changed.name = name;
        changed.type = AttributeType(type);
        changed.isOptional = optional;
        changed.defaultValue = defaultValue.isValid() ? std::optional<QVariant>(defaultValue) : std::nullopt;
        ModelConfiguration configuration;
        configuration.filePath = m_path;
        auto container = ModelContainer::create(noteSchema(note), configuration);
        QVERIFY(!container);
        QCOMPARE(container.error().code, int(StoreError::invalidSchema));
        // The refusal must come before the store file or its folders are created.
        QVERIFY(!QFile::exists(m_path));
    }

    // The last row's date is -86400000 ms, one day before the epoch.
    void everyKindRoundTripsAcrossContextsAndReopening_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QDateTime>("createdAt");
        QTest::addColumn<double>("score");
        QTest::addColumn<std::optional<QString>>("comment");
        QTest::addColumn<QByteArray>("blob");
        QTest::addColumn<StringMap>("tags");
        QTest::addColumn<QString>("label");
        QTest::newRow("plain") << "Weekly sync"
                               << QDateTime(QDate(2025, 12, 1), QTime(15, 7, 9, 123), Qt::UTC) << 12.5
                               << std::optional<QString>(QStringLiteral("fine")) << QByteArray("[\"Me\"]")
                               << StringMap{{"Person 1", "Ana"}} << "x";
        // Zero bytes and "" are values of their own: they must not come back as the declared defaults.
        QTest::newRow("empty values, absent comment")
            << "" << at(0) << 0.0 << std::optional<QString>() << QByteArray() << StringMap() << "";
        QTest::newRow("present empty comment")
            << "t" << at(1) << -1.0 << std::optional<QString>(QStringLiteral("")) << QByteArray(1, '\0')
            << StringMap{{"", ""}} << "none";
        QTest::newRow("unicode, NaN, binary")
            << QString::fromUtf8("Straße 👋 \"q\"\n") << QDateTime::fromMSecsSinceEpoch(-86400000, Qt::UTC)
            << std::numeric_limits<double>::quiet_NaN() << std::optional<QString>(QString::fromUtf8("é"))
            << QByteArray("\x00\xff\x01", 3)
            << StringMap{{QString::fromUtf8("Ünïcödé"), QString::fromUtf8("名前")}}
            << QString::fromUtf8("\u2028");
    }

    void everyKindRoundTripsAcrossContextsAndReopening() {
        QFETCH(QString, title);
        QFETCH(QDateTime, createdAt);
        QFETCH(double, score);
        QFETCH(std::optional<QString>, comment);
        QFETCH(QByteArray, blob);
        QFETCH(StringMap, tags);
        QFETCH(QString, label);

        // NaN never equals itself, so it is checked with isnan instead of QCOMPARE.
        const auto check = [&](const TestNote* note) {
            QVERIFY(note);
            QCOMPARE(note->title(), title);
            QCOMPARE(note->createdAt(), createdAt);
            if (std::isnan(score))
                QVERIFY(std::isnan(note->score()));
            else
                QCOMPARE(note->score(), score);
            QCOMPARE(note->comment(), comment);
            QCOMPARE(note->blob(), blob);
            QCOMPARE(note->tags(), tags);
            QCOMPARE(note->label(), label);
        };

        // The key and id outlive the first container, so the reopened store can be checked against
        // them.
        QUuid key;
        PersistentIdentifier id;
        {
            auto container = openStore(m_path);
            QVERIFY(container);
            auto* note = new TestNote(title, createdAt);
            note->setScore(score);
            note->setComment(comment);
            note->setBlob(blob);
            note->setTags(tags);
            note->setLabel(label);
            key = note->key();
            container->mainContext()->insert(note);
            // An inserted note has a temporary id until a save assigns a permanent one.
            QVERIFY(note->persistentModelID().isTemporary());
            QVERIFY(container->mainContext()->save());
            id = note->persistentModelID();
            QVERIFY(id.isValid() && !id.isTemporary());

            // A second context on the same container loads its own object for the record, not the
            // first context's.
            ModelContext other(container);
            TestNote* copy = fetchOne(&other, key);
            check(copy);
            QVERIFY(copy != note);
            QCOMPARE(copy->persistentModelID(), id);
            QCOMPARE(copy->modelContext(), &other);
            // One object per record and context.
            QCOMPARE(fetchOne(&other, key), copy);
        }
        // The first container is gone by now, so this reads from disk. Loading must not count as a
        // change.
        auto reopened = openStore(m_path);
        QVERIFY(reopened);
        TestNote* again = fetchOne(reopened->mainContext(), key);
        check(again);
        QCOMPARE(again->persistentModelID(), id);
        QVERIFY(!reopened->mainContext()->hasChanges());
    }

    void storedRecordLackingValuesReadsAsDefaults() {
        QVERIFY(openStore(m_path));
        // openStore runs first so the table exists; its container is released at once. The raw row
        // sets only key and title, leaving every other column empty.
        execRaw(m_path, "INSERT INTO \"TestNote\" (\"key\", \"title\") "
                        "VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', 'bare')");
        auto container = openStore(m_path);
        TestNote* note = fetchOne(container->mainContext(), QUuid("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
        QVERIFY(note);
        QCOMPARE(note->title(), QStringLiteral("bare"));
        QCOMPARE(note->blob(), QByteArray("dflt"));
        QCOMPARE(note->tags(), (StringMap{{"k", "v"}}));
        QCOMPARE(note->label(), QStringLiteral("none"));
        // No default declared: the value is absent, or the type's empty value.
        QCOMPARE(note->comment(), std::optional<QString>());
        QVERIFY(!note->createdAt().isValid());
        QVERIFY(std::isnan(note->score()));
        QVERIFY(!container->mainContext()->hasChanges());
    }

    // A context's fetch includes its own unsaved inserts, deletions and edits, while another
    // context sees only what was saved.
    void fetchSeesUnsavedChangesOfItsContext() {
        auto container = openStore(m_path);
        ModelContext context(container);
        auto* a = new TestNote(QStringLiteral("a"), at(1));
        auto* b = new TestNote(QStringLiteral("b"), at(3));
        auto* c = new TestNote(QStringLiteral("c"), at(2));
        auto* tie = new TestNote(QStringLiteral("tie"), at(2));
        for (TestNote* note : {a, b, c, tie})
            context.insert(note);
        QVERIFY(context.save());

        auto* pending = new TestNote(QStringLiteral("pending"), at(2));
        context.insert(pending);
        context.deleteModel(b);
        QVERIFY(b->isDeleted());
        c->setTitle(QStringLiteral("c edited"));

        // Newest first: b is at minute 3, then c, tie and pending at minute 2, then a at minute 1.
        // Here b is deleted and pending is unsaved, which gives the order below.
        const auto newestFirst =
            FetchDescriptor::of<TestNote>().sortedBy(QStringLiteral("createdAt"), SortOrder::reverse);
        auto fetched = context.fetch<TestNote>(newestFirst);
        QVERIFY(fetched);
        // Equal dates keep the order of first saving, unsaved inserts last.
        QCOMPARE(titles(fetched.value()), (QStringList{"c edited", "tie", "pending", "a"}));

        // The predicate matches the edited value, and the saved title no longer matches.
        auto byTitle = context.fetch<TestNote>(
            FetchDescriptor::of<TestNote>().where("title", QStringLiteral("c edited")));
        QVERIFY(byTitle);
        QCOMPARE(byTitle.value(), QList<TestNote*>{c});
        auto byOldTitle =
            context.fetch<TestNote>(FetchDescriptor::of<TestNote>().where("title", QStringLiteral("c")));
        QVERIFY(byOldTitle);
        QVERIFY(byOldTitle.value().isEmpty());

        // Another context sees only what was saved.
        ModelContext other(container);
        auto saved = other.fetch<TestNote>(newestFirst);
        QVERIFY(saved);
        QCOMPARE(titles(saved.value()), (QStringList{"b", "c", "tie", "a"}));

        // Absent optionals match an absent predicate value.
        auto noComment = other.fetch<TestNote>(FetchDescriptor::of<TestNote>().where("comment", QVariant()));
        QVERIFY(noComment);
        QCOMPARE(noComment.value().size(), 4);

        // An unknown attribute makes the fetch fail with fetchFailed, and sorting by the map
        // attribute fails as well.
        auto unknown = other.fetch<TestNote>(FetchDescriptor::of<TestNote>().where("nope", 1));
        QVERIFY(!unknown);
        QCOMPARE(unknown.error().code, int(StoreError::fetchFailed));
        auto unsortable = other.fetch<TestNote>(FetchDescriptor::of<TestNote>().sortedBy("tags"));
        QVERIFY(!unsortable);
    }

    // A save in one context updates the other context's copy only in the properties that the other
    // context has not changed itself.
    void editsInTwoContextsDoNotUndoEachOther() {
        auto container = openStore(m_path);
        ModelContext first(container);
        ModelContext second(container);
        auto* note = new TestNote(QStringLiteral("original"), at(1));
        first.insert(note);
        QVERIFY(first.save());
        TestNote* mine = fetchOne(&first, note->key());
        TestNote* theirs = fetchOne(&second, note->key());
        QVERIFY(mine && theirs && mine != theirs);

        QSignalSpy titleSpy(theirs, &TestNote::titleChanged);
        mine->setTitle(QStringLiteral("renamed"));
        theirs->setLabel(QStringLiteral("labelled"));
        QVERIFY(first.save());
        // The other context learns of the save and takes the new title; its own unsaved label stays.
        QTRY_COMPARE(theirs->title(), QStringLiteral("renamed"));
        QCOMPARE(titleSpy.count(), 1);
        QCOMPARE(theirs->label(), QStringLiteral("labelled"));
        QVERIFY(second.hasChanges());
        QVERIFY(second.save());

        ModelContext third(container);
        TestNote* merged = fetchOne(&third, note->key());
        QCOMPARE(merged->title(), QStringLiteral("renamed"));
        QCOMPARE(merged->label(), QStringLiteral("labelled"));
        // The first context in turn takes the label once the second one saves.
        QTRY_COMPARE(mine->label(), QStringLiteral("labelled"));
    }

    // After the deletion is saved, the deleted object leaves its context. The other context's copy
    // must be marked deleted, with exactly one isDeletedChanged.
    void deletionReachesOtherContexts() {
        auto container = openStore(m_path);
        ModelContext first(container);
        ModelContext second(container);
        auto* kept = new TestNote(QStringLiteral("kept"), at(1));
        auto* gone = new TestNote(QStringLiteral("gone"), at(2));
        first.insert(kept);
        first.insert(gone);
        QVERIFY(first.save());
        TestNote* theirs = fetchOne(&second, gone->key());
        QVERIFY(theirs);
        QSignalSpy deletedSpy(theirs, &PersistentModel::isDeletedChanged);

        first.deleteModel(gone);
        QVERIFY(first.save());
        QCOMPARE(gone->modelContext(), nullptr);
        QTRY_VERIFY(theirs->isDeleted());
        QCOMPARE(deletedSpy.count(), 1);
        auto left = second.fetch<TestNote>();
        QVERIFY(left);
        QCOMPARE(titles(left.value()), QStringList{"kept"});

        // Editing a deleted object is harmless and brings nothing back.
        theirs->setTitle(QStringLiteral("zombie"));
        QVERIFY(!second.hasChanges());
        QVERIFY(second.save());
        QCOMPARE(titles(ModelContext(container).fetch<TestNote>().value()), QStringList{"kept"});
    }

    // Autosave is off, so only the explicit saves run, in the order set here. The deletion is
    // saved before the editor saves, so the editor's save must succeed while dropping the edit and
    // marking its copy deleted.
    void editOfRecordDeletedElsewhereIsDropped() {
        auto container = openStore(m_path);
        ModelContext editor(container);
        auto* note = new TestNote(QStringLiteral("n"), at(1));
        container->mainContext()->setAutosaveEnabled(false);
        container->mainContext()->insert(note);
        QVERIFY(container->mainContext()->save());
        TestNote* edited = fetchOne(&editor, note->key());
        QVERIFY(edited);
        edited->setTitle(QStringLiteral("edited"));
        // Delete elsewhere and save before the editor hears of it.
        container->mainContext()->deleteModel(note);
        QVERIFY(container->mainContext()->save());
        QVERIFY(editor.save());
        QVERIFY(edited->isDeleted());
        QVERIFY(ModelContext(container).fetch<TestNote>().value().isEmpty());
    }

    // The trigger, added with raw SQL after the store opened, aborts the insert of the note titled
    // boom. The whole save must roll back: no record written, ids still temporary, changes kept,
    // and SQLite's message in the error.
    void failedSaveWritesNothingAndKeepsChanges() {
        auto container = openStore(m_path);
        // A rule of the database that refuses one of the records, so the transaction fails half-way.
        execRaw(m_path, "CREATE TRIGGER refuse BEFORE INSERT ON \"TestNote\" WHEN NEW.\"title\" = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        ModelContext context(container);
        auto* good = new TestNote(QStringLiteral("good"), at(1));
        auto* bad = new TestNote(QStringLiteral("boom"), at(2));
        context.insert(good);
        context.insert(bad);
        auto saved = context.save();
        QVERIFY(!saved);
        QCOMPARE(saved.error().code, int(StoreError::saveFailed));
        QVERIFY2(saved.error().description().contains(QStringLiteral("refused")),
                 qPrintable(saved.error().description()));
        QVERIFY(context.hasChanges());
        QVERIFY(good->persistentModelID().isTemporary());
        QVERIFY(ModelContext(container).fetch<TestNote>().value().isEmpty());

        // Once the refused title is changed, the same pending changes save in full.
        bad->setTitle(QStringLiteral("fine"));
        QVERIFY(context.save());
        QVERIFY(!context.hasChanges());
        QCOMPARE(titles(ModelContext(container)
                            .fetch<TestNote>(FetchDescriptor::of<TestNote>().sortedBy("createdAt"))
                            .value()),
                 (QStringList{"good", "fine"}));

        // A second container on the same file with allowsSave off opens normally, but its saves
        // fail and leave the changes in place.
        ModelConfiguration readOnly;
        readOnly.filePath = m_path;
        readOnly.allowsSave = false;
        auto locked = ModelContainer::create(noteSchema(), readOnly);
        QVERIFY(locked);
        ModelContext refused(locked.value());
        refused.insert(new TestNote(QStringLiteral("x"), at(3)));
        QVERIFY(!refused.save());
        QVERIFY(refused.hasChanges());
    }

    // The main context saves on its own shortly after a change, waited for here up to 10 s, and
    // saves pending edits when its container is destroyed.
    void mainContextSavesSoonAfterAChangeAndAtTheEnd() {
        QUuid key;
        {
            auto container = openStore(m_path);
            ModelContext reader(container);
            auto* note = new TestNote(QStringLiteral("draft"), at(1));
            key = note->key();
            container->mainContext()->insert(note);
            QVERIFY(container->mainContext()->hasChanges());
            QTRY_VERIFY_WITH_TIMEOUT(fetchOne(&reader, key), 10000);
            QVERIFY(!container->mainContext()->hasChanges());

            note->setTitle(QStringLiteral("typed"));
            QTRY_COMPARE_WITH_TIMEOUT(fetchOne(&reader, key)->title(), QStringLiteral("typed"), 10000);

            // An edit right before the end is saved when the container goes.
            note->setLabel(QStringLiteral("last"));
        }
        auto reopened = openStore(m_path);
        QCOMPARE(fetchOne(reopened->mainContext(), key)->label(), QStringLiteral("last"));
    }

    // A context made on a worker thread edits, inserts and deletes, then saves. The main context's
    // objects must update, and LiveQuery must move to the new order through row and data signals,
    // never a reset.
    void workerThreadSaveReachesMainContextAndLiveQuery() {
        auto container = openStore(m_path);
        ModelContext* main = container->mainContext();
        auto* older = new TestNote(QStringLiteral("older"), at(1));
        auto* removed = new TestNote(QStringLiteral("removed"), at(2));
        main->insert(older);
        main->insert(removed);
        QVERIFY(main->save());
        LiveQuery query(main, FetchDescriptor::of<TestNote>().sortedBy("createdAt", SortOrder::reverse));
        QCOMPARE(titles(query), (QStringList{"removed", "older"}));
        QSignalSpy resetSpy(&query, &QAbstractItemModel::modelReset);
        QSignalSpy changedSpy(&query, &QAbstractItemModel::dataChanged);

        const QUuid olderKey = older->key();
        const QUuid removedKey = removed->key();
        bool workerOk = false;
        // The lambda captures locals by reference; they stay alive because the test waits for the
        // thread before going on.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            ModelContext background(container);
            TestNote* mine = fetchOne(&background, olderKey);
            TestNote* doomed = fetchOne(&background, removedKey);
            // Returning early leaves workerOk false, so the check after the wait fails.
            if (!mine || !doomed)
                return;
            mine->setTitle(QStringLiteral("older, transcribed"));
            background.insert(new TestNote(QStringLiteral("newest"), at(9)));
            background.deleteModel(doomed);
            workerOk = bool(background.save());
        }));
        worker->start();
        QVERIFY(worker->wait(60000));
        QVERIFY(workerOk);

        QTRY_COMPARE(older->title(), QStringLiteral("older, transcribed"));
        QTRY_VERIFY(removed->isDeleted());
        QTRY_COMPARE(titles(query), (QStringList{"newest", "older, transcribed"}));
        QVERIFY(changedSpy.count() >= 1);
        QCOMPARE(resetSpy.count(), 0);
        // The row keeps the same object the main context inserted, not a new copy.
        QCOMPARE(query.get(1), older);
        QVERIFY(!main->hasChanges());
    }

    // QAbstractItemModelTester checks every row signal the list sends for consistency. Unsaved
    // inserts appear at once, and a sort key change moves one row with a single rowsMoved. Role
    // values are read live from the object, and when the container goes, the list drops all rows
    // with one rowsRemoved.
    void liveQueryFollowsInsertsDeletesAndSortKeys() {
        auto container = openStore(m_path);
        ModelContext* main = container->mainContext();
        LiveQuery query(main, FetchDescriptor::of<TestNote>().sortedBy("createdAt", SortOrder::reverse));
        QAbstractItemModelTester tester(&query, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(query.count(), 0);
        QSignalSpy movedSpy(&query, &QAbstractItemModel::rowsMoved);
        QSignalSpy countSpy(&query, &LiveQuery::countChanged);

        auto* first = new TestNote(QStringLiteral("first"), at(1));
        auto* second = new TestNote(QStringLiteral("second"), at(2));
        main->insert(first);
        main->insert(second);
        // Unsaved inserts of the list's own context show at once.
        QTRY_COMPARE(titles(query), (QStringList{"second", "first"}));
        QVERIFY(countSpy.count() >= 1);

        first->setCreatedAt(at(5));
        QTRY_COMPARE(titles(query), (QStringList{"first", "second"}));
        QCOMPARE(movedSpy.count(), 1);

        // Roles are looked up by name, so the test does not depend on their numbers.
        const QHash<int, QByteArray> roles = query.roleNames();
        const auto role = [&](const QByteArray& name) { return roles.key(name); };
        const QModelIndex top = query.index(0);
        QCOMPARE(query.data(top, role("object")).value<QObject*>(), first);
        QCOMPARE(query.data(top, role("key")).toString(), first->key().toString(QUuid::WithoutBraces));
        QVERIFY(!query.data(top, role("comment")).isValid());
        first->setComment(QStringLiteral("said"));
        QCOMPARE(query.data(top, role("comment")).toString(), QStringLiteral("said"));
        first->setTags({{"Person 1", "Ana"}});
        QCOMPARE(query.data(top, role("tags")).toMap().value("Person 1").toString(), QStringLiteral("Ana"));

        main->deleteModel(first);
        QTRY_COMPARE(titles(query), QStringList{"second"});

        // A list that outlives its store lets go of the models before they are freed.
        QSignalSpy removedSpy(&query, &QAbstractItemModel::rowsRemoved);
        // The list must empty itself before the models it holds are freed, and refresh must keep
        // it empty afterward.
        container.reset();
        QCOMPARE(query.count(), 0);
        QCOMPARE(removedSpy.count(), 1);
        query.refresh();
        QCOMPARE(query.count(), 0);
    }

    // Many rows reordered at once, rows inserted and removed in between: the list ends in the fetch's order
    // through consistent row signals.
    void liveQueryKeepsOrderThroughReshuffles() {
        auto container = openStore(m_path);
        ModelContext* main = container->mainContext();
        main->setAutosaveEnabled(false);
        LiveQuery query(main, FetchDescriptor::of<TestNote>().sortedBy("createdAt"));
        QAbstractItemModelTester tester(&query, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resetSpy(&query, &QAbstractItemModel::modelReset);
        QRandomGenerator random(7);
        QList<TestNote*> notes;
        for (int i = 0; i < 40; ++i) {
            notes.append(new TestNote(QString::number(i), at(int(random.bounded(60)))));
            main->insert(notes.last());
        }
        for (int round = 0; round < 15; ++round) {
            for (int i = 0; i < 12; ++i) {
                TestNote* note = notes[int(random.bounded(int(notes.size())))];
                // Notes deleted in earlier rounds are not edited.
                if (!note->isDeleted())
                    note->setCreatedAt(at(int(random.bounded(60))));
            }
            // The pick may be a note already deleted in an earlier round.
            TestNote* doomed = notes[int(random.bounded(int(notes.size())))];
            main->deleteModel(doomed);
            notes.append(new TestNote(QStringLiteral("new %1").arg(round), at(int(random.bounded(60)))));
            main->insert(notes.last());
            query.refresh();
            const QList<TestNote*> expected =
                main->fetch<TestNote>(FetchDescriptor::of<TestNote>().sortedBy("createdAt")).value();
            QCOMPARE(titles(query), titles(expected));
        }
        QCOMPARE(resetSpy.count(), 0);
    }

    // The meetings are the user's own: the folders made for the store, the store file and its write-ahead
    // log are for the owner only, also a store that an earlier version left readable by others.
    void storeFilesAndFoldersArePrivate() {
        const auto ownerOnly = [](const QString& path) {
            return (QFile::permissions(path) & 0x0777) == (QFile::ReadUser | QFile::WriteUser);
        };
        {
            auto container = openStore(m_path);
            QVERIFY(container);
            container->mainContext()->insert(new TestNote(QStringLiteral("n"), at(1)));
            QVERIFY(container->mainContext()->save());
            QVERIFY(ownerOnly(m_path));
            QVERIFY(QFile::exists(m_path + QStringLiteral("-wal")));
            QVERIFY(ownerOnly(m_path + QStringLiteral("-wal")));
            QVERIFY(ownerOnly(m_path + QStringLiteral("-shm")));
        }
        for (const QString& folder : {m_dir->filePath(QStringLiteral("data")), QFileInfo(m_path).path()})
            QCOMPARE(QFile::permissions(folder) & 0x0777,
                     QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        QVERIFY(
            QFile::setPermissions(m_path, QFile::permissions(m_path) | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(openStore(m_path));
        QVERIFY(ownerOnly(m_path));
    }

    // A file that is there but empty (its creation was cut short) holds nothing to lose and becomes a store.
    void emptyFileBecomesAStore() {
        QVERIFY(QDir().mkpath(QFileInfo(m_path).absolutePath()));
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        auto container = openStore(m_path);
        QVERIFY(container);
        container->mainContext()->insert(new TestNote(QStringLiteral("n"), at(1)));
        QVERIFY(container->mainContext()->save());
        container.reset();
        QVERIFY(openStore(m_path));
    }

    // A column added behind the store's back must make opening fail as corrupt, with the table's
    // name in the error and the file's bytes unchanged.
    void tamperedTableIsRefusedUntouched() {
        QVERIFY(openStore(m_path));
        execRaw(m_path, "ALTER TABLE \"TestNote\" ADD COLUMN \"extra\" TEXT");
        const QByteArray before = fileBytes(m_path);
        ModelConfiguration configuration;
        configuration.filePath = m_path;
        auto container = ModelContainer::create(noteSchema(), configuration);
        QVERIFY(!container);
        QCOMPARE(container.error().code, int(StoreError::corrupt));
        QVERIFY(container.error().description().contains(QStringLiteral("TestNote")));
        QCOMPARE(fileBytes(m_path), before);
    }
};

QTEST_MAIN(StoreTest)
#include "StoreTest.moc"
