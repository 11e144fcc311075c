/*
 * Connects one settings key to a QML property: value() reads through the UserDefaults it was given
 * and falls back to the view's default, and setValue() writes through it. A change in the
 * underlying settings reaches the view as valueChanged only for this object's key. Changing the
 * key or the default also emits valueChanged, because either can change what value() returns.
 */
#include "platform/settings/SettingValue.h"

#include "platform/settings/UserDefaults.h"

namespace vantaro::platform {

namespace {

enum class Kind { None, Boolean, Number, Text, Data, List, Map, Other };

// Groups metatypes into kinds, so that any integer or floating type counts as the same kind as a
// number default.
Kind kindOf(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return Kind::None;
    case QMetaType::Bool:
        return Kind::Boolean;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return Kind::Number;
    case QMetaType::QString:
        return Kind::Text;
    case QMetaType::QByteArray:
        return Kind::Data;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return Kind::List;
    case QMetaType::QVariantMap:
        return Kind::Map;
    default:
        return Kind::Other;
    }
}

} // namespace

SettingValue::SettingValue(QObject* parent) : SettingValue(UserDefaults::standard(), {}, {}, parent) {}

SettingValue::SettingValue(UserDefaults& defaults, QString key, QVariant defaultValue, QObject* parent)
    : QObject(parent), m_defaults(defaults), m_key(std::move(key)), m_defaultValue(std::move(defaultValue)) {
    // Every key's change arrives here; only a change to this object's current key is passed on.
    connect(&m_defaults, &UserDefaults::valueChanged, this, [this](const QString& changed) {
        if (changed == m_key)
            emit valueChanged();
    });
}

void SettingValue::setKey(const QString& key) {
    if (key == m_key)
        return;
    m_key = key;
    emit keyChanged();
    emit valueChanged();
}

void SettingValue::setDefaultValue(const QVariant& value) {
    // The type is compared as well, so that switching a default from integer 1 to double 1.0 is
    // still a change.
    if (value == m_defaultValue && value.typeId() == m_defaultValue.typeId())
        return;
    m_defaultValue = value;
    emit defaultValueChanged();
    emit valueChanged();
}

QVariant SettingValue::value() const {
    if (m_key.isEmpty())
        return m_defaultValue;
    const QVariant stored = m_defaults.value(m_key);
    if (!stored.isValid())
        return m_defaultValue;
    // A stored value of another kind gives way to the default: with default true and the text
    // "yes" stored, value() returns true, while a stored qlonglong 3 against a double default 1.5
    // is returned, since both are numbers.
    if (m_defaultValue.isValid() && kindOf(stored) != kindOf(m_defaultValue))
        return m_defaultValue;
    return stored;
}

void SettingValue::setValue(const QVariant& value) {
    if (m_key.isEmpty())
        return;
    // QML hands numbers over as double and texts as QString already; keep integers integral.
    QVariant v = value;
    // Whole numbers read back from the file come back as qlonglong, so an Int is stored as
    // qlonglong and the in-memory value matches what a reload gives.
    if (v.typeId() == QMetaType::Int)
        v = QVariant::fromValue<qlonglong>(v.toInt());
    m_defaults.setValue(m_key, v);
}

} // namespace vantaro::platform
