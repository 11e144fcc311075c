/*
 * Replaces raw speaker labels with user-given names: displayName looks a label up in the mapping,
 * and displayedTranscript rewrites each bracketed line opening through it, comparing in composed
 * Unicode form.
 */
#include "app/SpeakerNames.h"

namespace vantaro::app {

QString displayName(const QString& label, const services::SpeakerMapping& mapping) {
    const auto entry = mapping.constFind(label);
    return entry != mapping.constEnd() ? *entry : label;
}

QString displayedTranscript(const QString& transcript, const QStringList& labels,
                            const services::SpeakerMapping& mapping) {
    if (labels.isEmpty())
        return transcript;
    // Compared in composed form, so "José" typed with a combining accent still matches the transcript's
    // "José".
    constexpr auto composed = QString::NormalizationForm_C;
    QString text = transcript.normalized(composed);
    for (const QString& label : labels) {
        const QString opening = QLatin1Char('[') + label + QStringLiteral("]:");
        const QString named = QLatin1Char('[') + displayName(label, mapping) + QStringLiteral("]:");
        text.replace(opening.normalized(composed), named, Qt::CaseSensitive);
        // Normalized again after each replacement, because an inserted name may be decomposed and
        // the next label's composed opening must still match.
        text = text.normalized(composed);
    }
    return text;
}

} // namespace vantaro::app
