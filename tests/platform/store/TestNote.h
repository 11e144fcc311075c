/*
 * Test-only persistent models for the store: TestNote has one property for each attribute kind the
 * store handles, and TestTag has a single string, so schemas hold two entities. Each class's
 * static entityType() builds what the store is given: an entity description listing each
 * property's name, type, optional flag and default, plus the class's meta-object and a factory for
 * blank instances. Every setter compares the new value with the stored one first, so a changed
 * signal fires only when the value really changes.
 */
#pragma once

#include "platform/store/EntityType.h"
#include "platform/store/PersistentModel.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QUuid>

#include <optional>

using StringMap = QMap<QString, QString>;

// A model that carries every kind of attribute the store knows. Its setters emit only on change (the usual
// Qt way), unlike Meeting's, so the store is exercised with both styles.
class TestNote : public vantaro::platform::store::PersistentModel {
    Q_OBJECT
    Q_PROPERTY(QUuid key READ key WRITE setKey NOTIFY keyChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt WRITE setCreatedAt NOTIFY createdAtChanged)
    Q_PROPERTY(double score READ score WRITE setScore NOTIFY scoreChanged)
    Q_PROPERTY(std::optional<QString> comment READ comment WRITE setComment NOTIFY commentChanged)
    Q_PROPERTY(QByteArray blob READ blob WRITE setBlob NOTIFY blobChanged)
    Q_PROPERTY(StringMap tags READ tags WRITE setTags NOTIFY tagsChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
public:
    // Every instance gets a new random key, including the blank ones that makeEmpty creates. Score
    // starts at 0, comment starts as nullopt, and blob, tags and label start empty. The defaults
    // declared in entityType are not applied here.
    explicit TestNote(const QString& title = {}, const QDateTime& createdAt = {})
        : m_key(QUuid::createUuid()), m_title(title), m_createdAt(createdAt) {}

    // Each attribute entry holds, in order, a name spelled like one of this class's Q_PROPERTY
    // names, its AttributeType, a flag and a default. The flag is true only for comment, the one
    // std::optional property.
    static vantaro::platform::store::EntityType entityType() {
        using namespace vantaro::platform::store;
        EntityType entity;
        entity.description.name = QStringLiteral("TestNote");
        entity.description.attributes = {
            {QStringLiteral("key"), AttributeType::uuid, false, std::nullopt},
            {QStringLiteral("title"), AttributeType::string, false, std::nullopt},
            {QStringLiteral("createdAt"), AttributeType::date, false, std::nullopt},
            {QStringLiteral("score"), AttributeType::double_, false, std::nullopt},
            {QStringLiteral("comment"), AttributeType::string, true, std::nullopt},
            {QStringLiteral("blob"), AttributeType::bytes, false, QVariant::fromValue(QByteArray("dflt"))},
            {QStringLiteral("tags"), AttributeType::stringMap, false,
             QVariant::fromValue(StringMap{{QStringLiteral("k"), QStringLiteral("v")}})},
            {QStringLiteral("label"), AttributeType::string, false,
             QVariant::fromValue(QStringLiteral("none"))},
        };
        entity.metaObject = &TestNote::staticMetaObject;
        // The factory returns a raw pointer from new, so whoever calls makeEmpty owns the object
        // and must delete it or give it a parent.
        entity.makeEmpty = [] { return new TestNote(); };
        return entity;
    }

// Generates a by-value getter and a setter that returns early when the stored value == the new
// one. For std::optional this comparison covers both engagement and contents, so writing nullopt
// over nullopt emits nothing.
#define NOTE_ACCESSORS(Type, name, Name)                                                                     \
    Type name() const {                                                                                      \
        return m_##name;                                                                                     \
    }                                                                                                        \
    void set##Name(const Type& value) {                                                                      \
        if (m_##name == value)                                                                               \
            return;                                                                                          \
        m_##name = value;                                                                                    \
        emit name##Changed();                                                                                \
    }
    NOTE_ACCESSORS(QUuid, key, Key)
    NOTE_ACCESSORS(QString, title, Title)
    NOTE_ACCESSORS(QDateTime, createdAt, CreatedAt)
    NOTE_ACCESSORS(std::optional<QString>, comment, Comment)
    NOTE_ACCESSORS(QByteArray, blob, Blob)
    NOTE_ACCESSORS(StringMap, tags, Tags)
    NOTE_ACCESSORS(QString, label, Label)
#undef NOTE_ACCESSORS
    double score() const {
        return m_score;
    }
    // Bitwise, so that a NaN written over a NaN is no change.
    void setScore(double value) {
        // The flip side of comparing the 8 bytes is that 0.0 and -0.0 have different bits.
        // Switching between them therefore emits scoreChanged even though they compare equal with
        // ==.
        if (std::memcmp(&m_score, &value, sizeof value) == 0)
            return;
        m_score = value;
        emit scoreChanged();
    }

signals:
    // One signal for each property, each named in that property's NOTIFY clause; the setters are
    // the only place that emits them.
    void keyChanged();
    void titleChanged();
    void createdAtChanged();
    void scoreChanged();
    void commentChanged();
    void blobChanged();
    void tagsChanged();
    void labelChanged();

private:
    QUuid m_key;
    QString m_title;
    QDateTime m_createdAt;
    double m_score = 0;
    std::optional<QString> m_comment;
    QByteArray m_blob;
    StringMap m_tags;
    QString m_label;
};

// A second type, so that schemas have more than one entity.
class TestTag : public vantaro::platform::store::PersistentModel {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
public:
    // Unlike TestNote, TestTag has no key property, so its only stored attribute is name.
    explicit TestTag(const QString& name = {}) : m_name(name) {}

    // A single required string attribute with no default; it gives the schema a second entity with
    // the simplest possible shape.
    static vantaro::platform::store::EntityType entityType() {
        using namespace vantaro::platform::store;
        EntityType entity;
        entity.description.name = QStringLiteral("TestTag");
        entity.description.attributes = {
            {QStringLiteral("name"), AttributeType::string, false, std::nullopt}};
        entity.metaObject = &TestTag::staticMetaObject;
        entity.makeEmpty = [] { return new TestTag(); };
        return entity;
    }

    QString name() const { return m_name; }
    // Same emit-on-change rule as TestNote's setters: setting an equal name sends no nameChanged.
    void setName(const QString& name) {
        if (m_name == name)
            return;
        m_name = name;
        emit nameChanged();
    }

signals:
    void nameChanged();

private:
    QString m_name;
};
