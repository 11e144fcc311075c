/*
 * Implements Meeting's construction, its description for the store, its setters and the JSON
 * coding of the speaker labels. Each setter stores its value and then emits, with no comparison
 * first. detectedSpeakers has no field of its own: it is read from and written to
 * detectedSpeakersData, so the setter of those bytes emits both change signals. Reading validates
 * UTF-8 strictly before parsing a JSON array of strings, and writing checks every label for
 * well-formed UTF-16 before encoding.
 */
#include "services/Meeting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

namespace vantaro::services {

using platform::store::AttributeDescription;
using platform::store::AttributeType;
using platform::store::EntityType;

namespace {

// New meetings start with this list text, while stored records lacking the field read as zero
// bytes. detectedSpeakers turns both into the empty list.
const QByteArray emptyListJson = QByteArrayLiteral("[]");

// Strict UTF-8 decoding first: the JSON reader would quietly replace broken sequences.
bool isValidUtf8(const QByteArray& bytes) {
    // Stateless, so a sequence cut off at the end of the bytes counts as an error and is not held
    // back for a later call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    Q_UNUSED(decoded);
    return !decoder.hasError();
}

// Whether text is well-formed UTF-16 (no unpaired surrogate), i.e. encodable as UTF-8 without loss.
bool isValidUnicode(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A high surrogate must be followed at once by a low one, and the pair is skipped as one.
        // A lone high surrogate at the end, or a low one on its own, fails.
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

} // namespace

Meeting::Meeting(const QString& title, const QDateTime& date, double duration, const QString& transcript)
    : m_id(QUuid::createUuid()), m_title(title), m_date(date), m_duration(duration), m_transcript(transcript),
      m_detectedSpeakersData(emptyListJson), m_attachmentsData(emptyListJson),
      m_userNotes(QStringLiteral("")), m_summary(QStringLiteral("")) {}

EntityType Meeting::entityType() {
    // Plain attributes carry no default; the defaulted ones supply the value that a stored record
    // lacking them reads as.
    const auto attribute = [](const char* name, AttributeType type) {
        return AttributeDescription{QString::fromLatin1(name), type, false, std::nullopt};
    };
    const auto defaulted = [](const char* name, AttributeType type, QVariant value) {
        return AttributeDescription{QString::fromLatin1(name), type, false, std::move(value)};
    };
    EntityType entity;
    entity.description.name = QStringLiteral("Meeting");
    entity.description.attributes = {
        attribute("id", AttributeType::uuid),
        attribute("title", AttributeType::string),
        attribute("date", AttributeType::date),
        attribute("duration", AttributeType::double_),
        attribute("transcript", AttributeType::string),
        AttributeDescription{QStringLiteral("audioFilePath"), AttributeType::string, true, std::nullopt},
        defaulted("detectedSpeakersData", AttributeType::bytes, QVariant::fromValue(QByteArray())),
        defaulted("attachmentsData", AttributeType::bytes, QVariant::fromValue(QByteArray())),
        defaulted("speakerMapping", AttributeType::stringMap, QVariant::fromValue(SpeakerMapping())),
        defaulted("userNotes", AttributeType::string, QVariant::fromValue(QStringLiteral(""))),
        defaulted("summary", AttributeType::string, QVariant::fromValue(QStringLiteral(""))),
    };
    entity.metaObject = &Meeting::staticMetaObject;
    // The lambda is written inside a member function, so it can reach the private default
    // constructor.
    entity.makeEmpty = [] { return new Meeting(); };
    return entity;
}

void Meeting::setId(const QUuid& id) {
    m_id = id;
    emit idChanged();
}

void Meeting::setTitle(const QString& title) {
    m_title = title;
    emit titleChanged();
}

void Meeting::setDate(const QDateTime& date) {
    m_date = date;
    emit dateChanged();
}

void Meeting::setDuration(double duration) {
    m_duration = duration;
    emit durationChanged();
}

void Meeting::setTranscript(const QString& transcript) {
    m_transcript = transcript;
    emit transcriptChanged();
}

void Meeting::setAudioFilePath(const std::optional<QString>& path) {
    m_audioFilePath = path;
    emit audioFilePathChanged();
}

void Meeting::setDetectedSpeakersData(const QByteArray& data) {
    m_detectedSpeakersData = data;
    emit detectedSpeakersDataChanged();
    // The computed list depends on these bytes, so its views are told as well.
    emit detectedSpeakersChanged();
}

void Meeting::setAttachmentsData(const QByteArray& data) {
    m_attachmentsData = data;
    emit attachmentsDataChanged();
}

void Meeting::setSpeakerMapping(const SpeakerMapping& mapping) {
    m_speakerMapping = mapping;
    emit speakerMappingChanged();
}

void Meeting::setUserNotes(const QString& notes) {
    m_userNotes = notes;
    emit userNotesChanged();
}

void Meeting::setSummary(const QString& summary) {
    m_summary = summary;
    emit summaryChanged();
}

QStringList Meeting::detectedSpeakers() const {
    // Zero bytes return at once, and invalid UTF-8 never reaches the JSON reader.
    if (m_detectedSpeakersData.isEmpty() || !isValidUtf8(m_detectedSpeakersData))
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(m_detectedSpeakersData, &error);
    // Malformed text, or a document whose top level is an object such as {"a":1}, reads as the
    // empty list.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return {};
    QStringList labels;
    const QJsonArray array = document.array();
    labels.reserve(array.size());
    for (const QJsonValue& value : array) {
        // One element that is not a string discards the whole list: ["Me",3] reads as empty, not
        // as ["Me"].
        if (!value.isString())
            return {};
        labels.append(value.toString());
    }
    return labels;
}

void Meeting::setDetectedSpeakers(const QStringList& labels) {
    QJsonArray array;
    for (const QString& label : labels) {
        // A single bad label drops every label, not just that one.
        if (!isValidUnicode(label)) {
            setDetectedSpeakersData(QByteArray());
            return;
        }
        array.append(label);
    }
    // Going through the setter makes both change signals fire.
    setDetectedSpeakersData(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace vantaro::services
