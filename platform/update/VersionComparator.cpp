#include "platform/update/VersionComparator.h"

#include <QList>

namespace vantaro::platform::update {

namespace {

enum class PartKind { number, letters, separator };

struct Part {
    PartKind kind;
    QString text;
};

PartKind kindOf(QChar c) {
    if (c.isDigit())
        return PartKind::number;
    if (c.isLetter())
        return PartKind::letters;
    return PartKind::separator;
}

QList<Part> splitVersion(const QString& version) {
    QList<Part> parts;
    for (const QChar c : version) {
        const PartKind kind = kindOf(c);
        // Every separator character is its own part, so "1..2" does not compare equal to "1.2".
        if (parts.isEmpty() || parts.last().kind != kind || kind == PartKind::separator)
            parts.append(Part{kind, QString(c)});
        else
            parts.last().text.append(c);
    }
    return parts;
}

// Compares two digit runs as numbers of any length: strip leading zeros, then longer is larger.
int compareNumbers(QString a, QString b) {
    while (a.size() > 1 && a.front() == u'0')
        a.remove(0, 1);
    while (b.size() > 1 && b.front() == u'0')
        b.remove(0, 1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

int sign(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// The sign for the longer version whose first surplus part is part: numbers and separators make it newer,
// letters (a pre-release such as "b1") older.
int surplusSign(const QList<Part>& longer, qsizetype index) {
    if (longer.at(index).kind == PartKind::letters)
        return -1;
    // A trailing separator alone ("1.0.") adds nothing.
    for (qsizetype i = index; i < longer.size(); ++i) {
        if (longer.at(i).kind == PartKind::number)
            return 1;
        if (longer.at(i).kind == PartKind::letters)
            return -1;
    }
    return 0;
}

} // namespace

int compareVersions(const QString& a, const QString& b) {
    const QList<Part> left = splitVersion(a.trimmed());
    const QList<Part> right = splitVersion(b.trimmed());
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < common; ++i) {
        const Part& l = left.at(i);
        const Part& r = right.at(i);
        if (l.kind == r.kind) {
            int order = 0;
            if (l.kind == PartKind::number)
                order = compareNumbers(l.text, r.text);
            else if (l.kind == PartKind::letters)
                order = l.text.compare(r.text, Qt::CaseInsensitive);
            if (order != 0)
                return sign(order);
            continue;
        }
        // Different kinds: a number outranks letters ("1.0.1" > "1.0b"), a separator followed by more
        // version ("1.0.1") outranks letters too, and a number outranks a separator ("1.01" vs "1.0.1" is
        // decided by the number).
        if (l.kind == PartKind::number)
            return 1;
        if (r.kind == PartKind::number)
            return -1;
        return l.kind == PartKind::separator ? 1 : -1;
    }
    if (left.size() > common)
        return surplusSign(left, common);
    if (right.size() > common)
        return -surplusSign(right, common);
    return 0;
}

} // namespace vantaro::platform::update
