#pragma once

#include "services/Meeting.h"

#include <QString>
#include <QStringList>

namespace vantaro::app {

// The name shown for a raw speaker label: the one the user gave it, else the label itself.
QString displayName(const QString& label, const services::SpeakerMapping& mapping);

// The transcript as shown and copied: for each label of `labels`, in list order, every "[label]:" becomes
// "[name]:" with the label's display name, each step working on the result of the one before (so names
// chain). Only the bracketed line openings change; labels mentioned in the spoken text stay. Matching is
// case-sensitive and treats canonically equivalent spellings alike. With no labels the transcript is returned
// unchanged.
QString displayedTranscript(const QString& transcript, const QStringList& labels,
                            const services::SpeakerMapping& mapping);

} // namespace vantaro::app
