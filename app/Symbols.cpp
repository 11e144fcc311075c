/*
 * Forwards the QML singleton's font family and glyph lookups unchanged to SymbolTable's static
 * functions.
 */
#include "app/Symbols.h"

#include "platform/ui/SymbolTable.h"

namespace vantaro::app {

QString Symbols::fontFamily() const {
    return platform::ui::SymbolTable::fontFamily();
}

QString Symbols::glyph(const QString& symbolName) const {
    return platform::ui::SymbolTable::glyph(symbolName);
}

} // namespace vantaro::app
