#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace vantaro::platform {

// The user's settings: typed values in one JSON file, plus a registration domain of defaults that lives in
// memory only. A stored value always wins over a registered one, and registering never writes the file.
// Values keep their kind: a stored Boolean false reads back as a Boolean (QMetaType::Bool), numbers as
// qlonglong or double, texts as QString, byte strings as QByteArray, lists as QVariantList and dictionaries
// as QVariantMap, so a caller can tell "stored false" from "stored something else" from "absent".
// Reads and writes are safe from any thread; valueChanged is emitted on the writing thread.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // Opens the settings at filePath. A missing file means empty settings. A file that cannot be read or
    // parsed is renamed aside (".corrupt-<time>" appended), a console line says so, and the settings start
    // empty; nothing else is lost and nothing throws.
    explicit UserDefaults(QString filePath, QObject* parent = nullptr);

    // The process's settings in $XDG_CONFIG_HOME/Vantaro/settings.json (~/.config when unset), created on
    // first use.
    static UserDefaults& standard();
    static QString standardFilePath();

    QString filePath() const { return m_filePath; }

    // The stored value, else the registered one, else an invalid QVariant.
    QVariant value(const QString& key) const;
    // Only what the settings file holds for key (invalid when absent).
    QVariant storedValue(const QString& key) const;
    bool hasStoredValue(const QString& key) const;

    // Convenience reads in the manner of the platform's settings store: a Boolean reads false and a text
    // reads null when the effective value is absent or of another kind.
    bool boolValue(const QString& key) const;
    QString stringValue(const QString& key) const;

    // Stores value (invalid QVariant = remove) and writes the file atomically (temporary file + rename).
    // Returns false when the file could not be written; the value is still kept in memory.
    bool setValue(const QString& key, const QVariant& value);
    bool removeValue(const QString& key);

    // Adds defaults to the registration domain (memory only).
    void registerDefaults(const QVariantMap& defaults);

signals:
    // The effective value of key may have changed (set, removed, or a default registered for it).
    void valueChanged(const QString& key);

private:
    void load();
    bool save(const QVariantMap& stored);

    QString m_filePath;
    mutable QMutex m_mutex;
    QVariantMap m_stored;
    QVariantMap m_registered;
    bool m_readOnly = false;
};

} // namespace vantaro::platform
