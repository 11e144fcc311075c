#pragma once

#include <QString>

namespace vantaro::platform::ui {

// The icons of the views, by the system symbol names the views use ("house.fill", "gear", ...). Each name
// maps to one glyph of the bundled icon font; draw it as text in fontFamily().
class SymbolTable {
public:
    // The glyph for `symbolName`; empty (and one console line per name) for a name the table lacks.
    static QString glyph(const QString& symbolName);
    static bool contains(const QString& symbolName);
    // The family of the bundled icon font, registered with the application on first use. Needs a
    // QGuiApplication.
    static QString fontFamily();
};

} // namespace vantaro::platform::ui
