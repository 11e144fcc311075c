/*
 * Merges timed speech segments from system audio and microphone into one labelled transcript. Each
 * segment is first cleaned: "<|...|>" tokens are removed by a per-thread ICU matcher and Unicode
 * whitespace is trimmed. Segments left empty are dropped. System segments take the label of the
 * diarized turn that overlaps them longest, and mic segments take the local speaker's name. The
 * kept segments are stably sorted by start and written as "[speaker]: text" lines. Their labels
 * are deduplicated by NFC form and sorted by code point.
 */
#include "services/TranscriptAssembly.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>

namespace vantaro::services {

namespace {

icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// The whitespace-and-newline set: Zs, Zl, Zp, U+0009..U+000D and U+0085.
bool isTrimmable(UChar32 c) {
    // U+0009..U+000D and U+0085 are control characters (category Cc), so the category check below
    // alone would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
        return true;
    const int8_t category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

// The special-token pattern, compiled once per thread (ICU matchers are not shareable across threads).
icu::RegexMatcher& tokenMatcher() {
    thread_local std::unique_ptr<icu::RegexMatcher> matcher = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The lazy ".*?" makes "<|en|> hi <|0.00|>" two matches instead of one that swallows "hi";
        // dot does not match line terminators by default.
        auto m = std::make_unique<icu::RegexMatcher>(icu::UnicodeString(u"<\\|.*?\\|>"), 0, status);
        return U_SUCCESS(status) ? std::move(m) : nullptr;
    }();
    return *matcher;
}

// A base-10 signed 64-bit integer: an optional sign, one or more ASCII digits, nothing else, within range.
std::optional<int64_t> parseInt64(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Rejects "", "+" and "-", which have no digits.
    if (i == text.size())
        return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Stops before value×10−digit would drop below the minimum: "-9223372036854775808" ends
        // exactly at the minimum, while one more 9 in the last digit is refused.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" reaches the minimum but has no positive counterpart, so it is
        // refused.
        if (value == std::numeric_limits<int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

// Numeric identifiers become one-based: "0" gives "Person 1", "-1" gives "Person 0", and "abc"
// stays "Person abc".
QString turnLabel(const QString& identifier) {
    const std::optional<int64_t> number = parseInt64(identifier);
    if (!number)
        return QStringLiteral("Person ") + identifier;
    // The largest value has no 64-bit successor; its successor still has an exact unsigned decimal text.
    if (*number == std::numeric_limits<int64_t>::max())
        return QStringLiteral("Person ") + QString::number(static_cast<uint64_t>(*number) + 1);
    return QStringLiteral("Person ") + QString::number(*number + 1);
}

// Plain string order of Unicode code points (UTF-16 code-unit order differs above U+D7FF).
bool codePointLess(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    // U+FFFD sorts before U+1F600 here, although its code unit 0xFFFD exceeds the lead surrogate
    // 0xD83D.
    return a.compareCodePointOrder(b) < 0;
}

void appendKept(const QList<RecognitionResult>& results, QList<Segment>& segments,
                const std::function<QString(const RecognizedSegment&)>& label, QStringList& labels) {
    for (const RecognitionResult& result : results) {
        for (const RecognizedSegment& segment : result.segments) {
            QString text = cleanSegmentText(segment.text);
            // A segment left empty contributes no label, so a speaker whose segments are all empty
            // is missing from the speaker list.
            if (text.isEmpty())
                continue;
            QString speaker = label(segment);
            labels.append(speaker);
            segments.append(Segment{segment.start, std::move(text), std::move(speaker)});
        }
    }
}

QStringList distinctSortedLabels(const QStringList& labels) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Canonically equivalent labels count once; the first one seen is the one shown.
    std::vector<std::pair<icu::UnicodeString, QString>> distinct;
    for (const QString& label : labels) {
        UErrorCode normalizeStatus = U_ZERO_ERROR;
        icu::UnicodeString key =
            U_SUCCESS(status) ? nfc->normalize(toIcu(label), normalizeStatus) : toIcu(label);
        if (U_FAILURE(normalizeStatus))
            key = toIcu(label);
        const bool seen =
            std::any_of(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == key; });
        if (!seen)
            distinct.emplace_back(std::move(key), label);
    }
    // Keys are unique after deduplication, so the unstable sort still gives one fixed order.
    std::sort(distinct.begin(), distinct.end(),
              [](const auto& a, const auto& b) { return codePointLess(a.first, b.first); });
    QStringList sorted;
    for (auto& entry : distinct)
        sorted.append(entry.second);
    return sorted;
}

} // namespace

QString cleanSegmentText(const QString& text) {
    icu::UnicodeString working = toIcu(text);
    icu::RegexMatcher& matcher = tokenMatcher();
    UErrorCode status = U_ZERO_ERROR;
    matcher.reset(working);
    icu::UnicodeString removed = matcher.replaceAll(icu::UnicodeString(), status);
    matcher.reset(icu::UnicodeString()); // drop the matcher's reference to the input
    // If the replacement fails, the text keeps its tokens and is only trimmed.
    if (U_SUCCESS(status))
        working = removed;

    int32_t begin = 0;
    int32_t end = working.length();
    while (begin < end && isTrimmable(working.char32At(begin)))
        begin = working.moveIndex32(begin, 1);
    while (end > begin) {
        const int32_t previous = working.moveIndex32(end, -1);
        if (!isTrimmable(working.char32At(previous)))
            break;
        end = previous;
    }
    // The substring aliases working, so fromIcu must copy it before working goes away.
    return fromIcu(working.tempSubStringBetween(begin, end));
}

QString speakerLabel(float start, float end, const Diarization& diarization) {
    if (!diarization)
        return QStringLiteral("Participant");
    // The strict ">" below keeps the earlier turn on a tie and ignores zero-length overlaps.
    float best = 0.0f;
    QString label = QStringLiteral("Person 1");
    for (const SpeakerTurn& turn : *diarization) {
        const float overlapStart = std::max(start, turn.start);
        const float overlapEnd = std::min(end, turn.end);
        if (!(overlapEnd > overlapStart))
            continue;
        const float overlap = overlapEnd - overlapStart;
        if (overlap > best) {
            best = overlap;
            // A segment from 2 to 6 overlapping turn "0" (0–3) by 1 and turn "1" (3–10) by 4 is
            // labelled "Person 2".
            label = turnLabel(turn.speakerIdentifier);
        }
    }
    return label;
}

void sortSegmentsByStart(QList<Segment>& segments) {
    // Because system segments are appended first, a mic segment with the same start stays after
    // them.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.start < b.start; });
}

AssembledTranscript assembleTranscript(const QList<RecognitionResult>& systemResults,
                                       const Diarization& diarization,
                                       const QList<RecognitionResult>& micResults,
                                       const QString& localSpeakerName) {
    QList<Segment> segments;
    QStringList labels;
    appendKept(
        systemResults, segments,
        [&](const RecognizedSegment& s) { return speakerLabel(s.start, s.end, diarization); }, labels);
    appendKept(
        micResults, segments, [&](const RecognizedSegment&) { return localSpeakerName; }, labels);
    sortSegmentsByStart(segments);

    QStringList lines;
    lines.reserve(segments.size());
    for (const Segment& segment : segments)
        lines.append(QLatin1Char('[') + segment.speaker + QStringLiteral("]: ") + segment.text);
    // The "\n\n" separator leaves one empty line between entries; audioEndsEarlyAt stays unset
    // here.
    return {lines.join(QStringLiteral("\n\n")), distinctSortedLabels(labels)};
}

} // namespace vantaro::services
