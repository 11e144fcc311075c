/*
 * Keeps the user's settings as a map of stored values backed by one JSON file, plus a map of
 * registered defaults that exists only in memory. toJson and fromJson convert between QVariant and
 * JSON in a way that keeps each value's kind, including byte strings, which JSON lacks. The
 * constructor loads the file once. setValue and removeValue change the stored map and rewrite the
 * whole file under the mutex, then emit valueChanged after the mutex is released. value() looks in
 * the stored map first and then in the registered one.
 */
#include "platform/settings/UserDefaults.h"

#include "platform/console/Console.h"
#include "platform/files/PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace vantaro::platform {

namespace {

// JSON has no byte strings: they are written as {"$data": "<base64>"} and read back as QByteArray.
const QString kDataTag = QStringLiteral("$data");

// Lists and maps are converted element by element so that byte strings nested in them are tagged
// as well; every other type is converted by QJsonValue::fromVariant.
QJsonValue toJson(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QByteArray:
        return QJsonObject{{kDataTag, QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray array;
        for (const QVariant& element : value.toList())
            array.append(toJson(element));
        return array;
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
    default:
        return QJsonValue::fromVariant(value);
    }
}

QVariant fromJson(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // A whole number that a double holds exactly comes back as an integer; the range is checked first,
        // since converting a double outside qlonglong's range is undefined.
        if (std::abs(number) < 9.0e15 && std::trunc(number) == number)
            return static_cast<qlonglong>(number);
        return number;
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue& element : value.toArray())
            list.append(fromJson(element));
        return list;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        // Only an object whose single member is a $data text is read as bytes; any other object,
        // including one with $data next to other keys, becomes a map.
        if (object.size() == 1 && object.contains(kDataTag) && object.value(kDataTag).isString())
            return QByteArray::fromBase64(object.value(kDataTag).toString().toLatin1());
        QVariantMap map;
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), fromJson(it.value()));
        return map;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    // JSON null comes back as an invalid QVariant, which load() skips, so a null in the file reads
    // as an absent key.
    return {};
}

// The type is compared too, so qlonglong 1 differs from double 1.0 and Boolean false differs from
// 0; two invalid values are the same.
bool sameValue(const QVariant& a, const QVariant& b) {
    return a.isValid() == b.isValid() && a.typeId() == b.typeId() && a == b;
}

} // namespace

UserDefaults::UserDefaults(QString filePath, QObject* parent)
    : QObject(parent), m_filePath(std::move(filePath)) {
    load();
}

QString UserDefaults::standardFilePath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Vantaro/settings.json");
}

UserDefaults& UserDefaults::standard() {
    // The instance is never deleted, so references to it stay valid until the process ends.
    static UserDefaults* instance = new UserDefaults(standardFilePath());
    return *instance;
}

// This runs from the constructor, before the object can be shared, so it does not take the mutex.
void UserDefaults::load() {
    QFile file(m_filePath);
    if (!file.exists())
        return;
    QString problem;
    QJsonDocument document;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else {
        QJsonParseError parseError;
        document = QJsonDocument::fromJson(file.readAll(), &parseError);
        file.close();
        if (parseError.error != QJsonParseError::NoError)
            problem = parseError.errorString();
        else if (!document.isObject())
            problem = QStringLiteral("the top level is not an object");
    }
    if (!problem.isEmpty()) {
        // Keep the unreadable file for the user to inspect and start over with empty settings.
        const QString stem =
            m_filePath + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentSecsSinceEpoch());
        QString aside = stem;
        // If the name is already taken, "-1", "-2" and so on are appended until a free name is
        // found.
        for (int n = 1; QFile::exists(aside); ++n)
            aside = stem + QLatin1Char('-') + QString::number(n);
        if (!QFile::rename(m_filePath, aside)) {
            // Without a copy aside, writing new settings would destroy the old file: keep it read-only
            // instead.
            m_readOnly = true;
            printLine(QStringLiteral(
                          "⚠️ [UserDefaults] Could not read %1 (%2) nor move it aside; settings changes "
                          "will not be saved")
                          .arg(m_filePath, problem));
            return;
        }
        printLine(QStringLiteral(
                      "⚠️ [UserDefaults] Could not read %1 (%2); moved it to %3 and started with empty "
                      "settings")
                      .arg(m_filePath, problem, aside));
        return;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QVariant value = fromJson(it.value());
        if (value.isValid())
            m_stored.insert(it.key(), value);
    }
}

// This is called with the mutex held, and the whole map is written each time. QSaveFile writes to
// a temporary file and commit() replaces the settings file only if every write succeeded.
bool UserDefaults::save(const QVariantMap& stored) {
    if (m_readOnly)
        return false;
    // Creates the settings directory if needed, with access restricted to its owner.
    files::makePrivatePath(QFileInfo(m_filePath).absolutePath());
    QJsonObject object;
    for (auto it = stored.begin(); it != stored.end(); ++it)
        object.insert(it.key(), toJson(it.value()));
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        printLine(QStringLiteral("⚠️ [UserDefaults] Could not write %1: %2")
                      .arg(m_filePath, file.errorString()));
        return false;
    }
    // The new file takes the old one's permissions, and a first one the process's default: either may let
    // other local users read the settings.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        printLine(QStringLiteral("⚠️ [UserDefaults] Could not write %1: %2")
                      .arg(m_filePath, file.errorString()));
        return false;
    }
    return true;
}

QVariant UserDefaults::value(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    auto it = m_stored.constFind(key);
    if (it != m_stored.constEnd())
        return it.value();
    return m_registered.value(key);
}

QVariant UserDefaults::storedValue(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_stored.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_stored.contains(key);
}

// A text is true when, trimmed and in lowercase, it is "yes" or "true" or parses as a nonzero
// integer: " YES " and "2" are true, while "no" and "1.5" are false, since "1.5" does not parse as
// an integer. A number is true when nonzero; any other kind, or an absent key, is false.
bool UserDefaults::boolValue(const QString& key) const {
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString text = v.toString().trimmed().toLower();
        return text == QLatin1String("yes") || text == QLatin1String("true") || text.toLongLong() != 0;
    }
    default:
        return false;
    }
}

// Numbers are returned as their text form; every other kind, or an absent key, gives a null
// string.
QString UserDefaults::stringValue(const QString& key) const {
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double:
        return v.toString();
    default:
        return QString();
    }
}

bool UserDefaults::setValue(const QString& key, const QVariant& value) {
    if (!value.isValid())
        return removeValue(key);
    bool changed = false;
    bool written = true;
    {
        QMutexLocker lock(&m_mutex);
        // The value before the write is the effective one, stored or else registered, so storing a
        // value equal to the registered default emits nothing.
        const QVariant before = m_stored.contains(key) ? m_stored.value(key) : m_registered.value(key);
        m_stored.insert(key, value);
        changed = !sameValue(before, value);
        // The file is written even when the value did not change.
        written = save(m_stored);
    }
    // The signal is emitted after the mutex is released: a slot run directly on this thread, such
    // as SettingValue's, may read the value again, which would block on the non-recursive mutex if
    // it were still held.
    if (changed)
        emit valueChanged(key);
    return written;
}

bool UserDefaults::removeValue(const QString& key) {
    bool changed = false;
    bool written = true;
    {
        QMutexLocker lock(&m_mutex);
        // Removing an absent key writes nothing, emits nothing and reports success.
        if (!m_stored.contains(key))
            return true;
        const QVariant before = m_stored.take(key);
        // After removal the registered default is the effective value, so the signal fires only
        // when the removed value differed from it.
        changed = !sameValue(before, m_registered.value(key));
        written = save(m_stored);
    }
    if (changed)
        emit valueChanged(key);
    return written;
}

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    QStringList changedKeys;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            // A registered default is invisible behind a stored value, so only keys without one
            // can change their effective value; registering an equal value again emits nothing.
            if (!m_stored.contains(it.key()) && !sameValue(m_registered.value(it.key()), it.value()))
                changedKeys.append(it.key());
            m_registered.insert(it.key(), it.value());
        }
    }
    for (const QString& key : changedKeys)
        emit valueChanged(key);
}

} // namespace vantaro::platform
