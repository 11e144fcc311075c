/*
 * Maps symbol names to code points of a bundled icon font and registers that font. table() builds
 * a hash once, on first use, from the generated kEntries array. glyph() turns a known name into a
 * one-character string and logs each unknown name once before returning an empty string.
 * fontFamily() loads the font from the resources once and caches its family name.
 */
#include "platform/ui/SymbolTable.h"

#include "platform/console/Console.h"

#include <QFontDatabase>
#include <QHash>
#include <QMutex>
#include <QSet>

namespace vantaro::platform::ui {

namespace {

struct Entry {
    const char16_t* symbol;
    char32_t glyph;
};

// Generated at configure time from symbols.txt and the icon font's stylesheet.
constexpr Entry kEntries[] = {
#include "SymbolGlyphs.inc"
};

const QHash<QString, char32_t>& table() {
    // A function-local static is initialised once even when several threads call at the same time.
    // If a name appears twice, the later entry overwrites the earlier one.
    static const QHash<QString, char32_t> entries = [] {
        QHash<QString, char32_t> map;
        for (const Entry& e : kEntries)
            map.insert(QString::fromUtf16(e.symbol), e.glyph);
        return map;
    }();
    return entries;
}

} // namespace

bool SymbolTable::contains(const QString& symbolName) {
    return table().contains(symbolName);
}

QString SymbolTable::glyph(const QString& symbolName) {
    const auto it = table().constFind(symbolName);
    if (it == table().constEnd()) {
        // The set of reported names is shared by all callers, so the mutex guards it. Only lookups
        // that miss take the lock.
        static QMutex mutex;
        static QSet<QString> reported;
        QMutexLocker lock(&mutex);
        if (!reported.contains(symbolName)) {
            reported.insert(symbolName);
            printLine(QStringLiteral("⚠️ [Symbols] No icon for symbol \"%1\"").arg(symbolName));
        }
        return {};
    }
    const char32_t codePoint = it.value();
    // For a code point above U+FFFF, fromUcs4 yields a surrogate pair, so the returned string has
    // length 2.
    return QString::fromUcs4(&codePoint, 1);
}

QString SymbolTable::fontFamily() {
    // The result, including an empty family after a failed load, is cached, so a failed load is
    // neither retried nor logged twice.
    static const QString family = [] {
        const int id =
            QFontDatabase::addApplicationFont(QStringLiteral(":/vantaro/fonts/materialdesignicons.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            printLine(QStringLiteral("⚠️ [Symbols] The bundled icon font could not be loaded"));
            return QString();
        }
        return families.first();
    }();
    return family;
}

} // namespace vantaro::platform::ui
