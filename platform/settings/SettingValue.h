#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace vantaro::platform {

class UserDefaults;

// Binds a view's control to one settings key, with the view's own default:
//   SettingValue { id: detect; key: "autoDetectMicrophone"; defaultValue: true }
//   Switch { checked: detect.value; onToggled: detect.value = checked }
// `value` is the effective setting when it has the default's kind (a Boolean for a Boolean default, a text
// for a text default, ...), otherwise the default; writing it stores the value in the settings file.
class SettingValue : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString key READ key WRITE setKey NOTIFY keyChanged)
    Q_PROPERTY(QVariant defaultValue READ defaultValue WRITE setDefaultValue NOTIFY defaultValueChanged)
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged)
public:
    explicit SettingValue(QObject* parent = nullptr);
    // For C++ owners and tests that use other settings than the standard ones.
    SettingValue(UserDefaults& defaults, QString key, QVariant defaultValue, QObject* parent = nullptr);

    QString key() const { return m_key; }
    void setKey(const QString& key);
    QVariant defaultValue() const { return m_defaultValue; }
    void setDefaultValue(const QVariant& value);
    QVariant value() const;
    void setValue(const QVariant& value);

signals:
    void keyChanged();
    void defaultValueChanged();
    void valueChanged();

private:
    UserDefaults& m_defaults;
    QString m_key;
    QVariant m_defaultValue;
};

} // namespace vantaro::platform
