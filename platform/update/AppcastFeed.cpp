/*
 * Turns an appcast document into release items and picks the newest. parse walks rss, then
 * channel, then item with QXmlStreamReader and skips any element it doesn't know. It hands each
 * item to readItem, which fills an AppcastItem from plain RSS children and from namespaced version
 * fields, and keeps the enclosure's os attribute beside it. parse then drops items that have no
 * version or that name another system, and it reports feedMalformed when the reader failed or no
 * channel was seen. newestItem compares the versions of the kept items with compareVersions.
 */
#include "platform/update/AppcastFeed.h"

#include "platform/update/VersionComparator.h"

#include <QXmlStreamReader>

namespace vantaro::platform::update {

namespace {

// Namespaced elements and attributes are matched by this URI, not by their prefix, so a feed may
// bind any prefix to it.
const QString kSparkleNamespace = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

bool isSparkle(const QXmlStreamReader& xml, QStringView name) {
    return xml.namespaceUri() == kSparkleNamespace && xml.name() == name;
}

// Title, description, enclosure and the RSS structure carry no namespace, so an element with the
// same local name in another namespace does not match.
bool isPlain(const QXmlStreamReader& xml, QStringView name) {
    return xml.namespaceUri().isEmpty() && xml.name() == name;
}

QString sparkleAttribute(const QXmlStreamAttributes& attributes, const QString& name) {
    return attributes.value(kSparkleNamespace, name).toString().trimmed();
}

// The enclosure's os attribute, lowercased, is kept beside the item because AppcastItem has no
// field for it and parse filters on it.
struct ParsedItem {
    AppcastItem item;
    QString os;
};

// Reads the children of the current item up to its end tag. Each branch either reads the element's
// text or skips it, which leaves the reader on the next sibling. A later duplicate child
// overwrites an earlier one.
ParsedItem readItem(QXmlStreamReader& xml, const QUrl& feedUrl) {
    ParsedItem parsed;
    AppcastItem& item = parsed.item;
    QString enclosureVersion;
    QString enclosureShortVersion;
    while (xml.readNextStartElement()) {
        if (isPlain(xml, u"title")) {
            // IncludeChildElements keeps text that is nested in markup instead of raising an error
            // on a child element.
            item.title = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        } else if (isPlain(xml, u"description")) {
            item.releaseNotes = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        } else if (isSparkle(xml, u"version")) {
            item.version = xml.readElementText().trimmed();
        } else if (isSparkle(xml, u"shortVersionString")) {
            item.shortVersionString = xml.readElementText().trimmed();
        } else if (isSparkle(xml, u"releaseNotesLink")) {
            item.releaseNotesLink = feedUrl.resolved(QUrl(xml.readElementText().trimmed()));
        } else if (isPlain(xml, u"enclosure")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            item.archiveUrl =
                feedUrl.resolved(QUrl(attributes.value(QStringLiteral("url")).toString().trimmed()));
            bool ok = false;
            const qint64 length =
                attributes.value(QStringLiteral("length")).toString().trimmed().toLongLong(&ok);
            // A missing, non-numeric or negative length becomes -1, which hasSignedArchive
            // rejects.
            item.archiveLength = ok && length >= 0 ? length : -1;
            item.edSignature = sparkleAttribute(attributes, QStringLiteral("edSignature"));
            enclosureVersion = sparkleAttribute(attributes, QStringLiteral("version"));
            enclosureShortVersion = sparkleAttribute(attributes, QStringLiteral("shortVersionString"));
            parsed.os = sparkleAttribute(attributes, QStringLiteral("os")).toLower();
            xml.skipCurrentElement();
        } else {
            xml.skipCurrentElement();
        }
    }
    // Version child elements take precedence. The enclosure attributes fill in only the fields
    // that stayed empty, whatever their order within the item.
    if (item.version.isEmpty())
        item.version = enclosureVersion;
    if (item.shortVersionString.isEmpty())
        item.shortVersionString = enclosureShortVersion;
    return parsed;
}

} // namespace

// Only the first top-level element is examined, and a root other than rss raises a reader error so
// that it is reported like bad XML. Every channel under rss contributes items, and one channel,
// even an empty one, is enough for sawChannel.
std::optional<AppcastFeed> AppcastFeed::parse(const QByteArray& xmlText, const QUrl& feedUrl,
                                              UpdateError* error) {
    QXmlStreamReader xml(xmlText);
    AppcastFeed feed;
    bool sawChannel = false;
    if (xml.readNextStartElement()) {
        if (!isPlain(xml, u"rss")) {
            xml.raiseError(QStringLiteral("the document is not an RSS feed"));
        } else {
            while (xml.readNextStartElement()) {
                if (!isPlain(xml, u"channel")) {
                    xml.skipCurrentElement();
                    continue;
                }
                sawChannel = true;
                while (xml.readNextStartElement()) {
                    if (!isPlain(xml, u"item")) {
                        xml.skipCurrentElement();
                        continue;
                    }
                    const ParsedItem parsed = readItem(xml, feedUrl);
                    if (parsed.item.version.isEmpty())
                        continue;
                    // An item without an os attribute is kept for every system. For example,
                    // os="Windows" lowercases to windows and is dropped.
                    if (!parsed.os.isEmpty() && parsed.os != u"linux")
                        continue;
                    feed.m_items.append(parsed.item);
                }
            }
        }
    }
    // Read to the end so that garbage after the channel counts as malformed too.
    while (!xml.atEnd() && !xml.hasError())
        xml.readNext();
    // A well-formed rss document with no channel still fails, with its own reason in the message.
    if (xml.hasError() || !sawChannel) {
        const QString reason = xml.hasError() ? xml.errorString() : QStringLiteral("the feed has no channel");
        *error = UpdateError::make(feedMalformed,
                                   QStringLiteral("The update feed could not be read (%1).").arg(reason));
        return std::nullopt;
    }
    return feed;
}

// Linear scan. When two versions are equal the earlier item stays, because only a strictly greater
// version replaces it.
std::optional<AppcastItem> AppcastFeed::newestItem() const {
    std::optional<AppcastItem> newest;
    for (const AppcastItem& item : m_items) {
        if (!newest || compareVersions(item.version, newest->version) > 0)
            newest = item;
    }
    return newest;
}

} // namespace vantaro::platform::update
