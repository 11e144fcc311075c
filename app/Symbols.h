#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vantaro::app {

// The symbol table for QML: SymbolIcon draws Symbols.glyph(name) in Symbols.fontFamily.
class Symbols : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
public:
    using QObject::QObject;
    QString fontFamily() const;
    Q_INVOKABLE QString glyph(const QString& symbolName) const;
};

} // namespace vantaro::app
