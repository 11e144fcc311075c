/*
 * Finds recordings that the recorder left unfinished in a folder and reports them paired by start
 * time. findInterruptedRecordings first matches each file name against the recorder's pattern and
 * groups system and microphone files by their time text. It then keeps each group that has at
 * least one file still in fragmented form and none in the claimed set, turns the time text into a
 * start date and decodes the audio to measure it. partnerRecordingPath swaps a name's prefix to
 * reach the other file of a pair.
 */
#include "services/InterruptedRecordings.h"

#include "engines/core/AudioDecoder.h"
#include "platform/media/Mp4Remux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>

namespace vantaro::services {

namespace {

const QString kSystemPrefix = QStringLiteral("recording-system-");
const QString kMicPrefix = QStringLiteral("recording-mic-");

// "recording-system-1765748800.25.m4a": the kind and the time text.
const QRegularExpression& recordingName() {
    static const QRegularExpression pattern(
        QStringLiteral("^recording-(system|mic)-(\\d+(?:\\.\\d+)?)\\.m4a$"));
    return pattern;
}

// The seconds of audio the file holds up to where it ends; 0 when none of it decodes.
double audioSeconds(const QString& path) {
    if (path.isEmpty())
        return 0;
    engines::core::AudioDecoder::Options options;
    // Files looked at here were cut off mid-write, so the decoder is asked to accept a file that
    // stops early.
    options.acceptTruncated = true;
    std::size_t samples = 0;
    const auto error = engines::core::AudioDecoder::streamFile(
        QFile::encodeName(path).toStdString(), [&](const float*, std::size_t count) { samples += count; },
        options);
    (void)error; // what decoded before an error still counts
    // A sample count over the decoder's rate, so twice the rate in samples gives 2.0 seconds.
    return double(samples) / engines::core::AudioDecoder::sampleRate;
}

} // namespace

QString partnerRecordingPath(const QString& path) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    // Any name outside the recorder's pattern, including another extension, yields an empty path.
    if (!recordingName().match(name).hasMatch())
        return QString();
    // Once the name matches, it starts with one of the two prefixes, so the fall-through below is
    // the microphone case; "/r/recording-mic-42.m4a" gives "/r/recording-system-42.m4a".
    if (name.startsWith(kSystemPrefix))
        return info.dir().filePath(kMicPrefix + name.mid(kSystemPrefix.size()));
    return info.dir().filePath(kSystemPrefix + name.mid(kMicPrefix.size()));
}

QList<InterruptedRecording> findInterruptedRecordings(const QString& folder, const QSet<QString>& claimed) {
    const QDir directory(folder);
    QMap<QString, InterruptedRecording> byTime;
    for (const QString& name : directory.entryList(QDir::Files | QDir::Hidden)) {
        const QRegularExpressionMatch match = recordingName().match(name);
        if (!match.hasMatch())
            continue;
        // The first sight of a time text creates an empty record, so a second file with the same
        // text fills the other path of that record. "100" and "100.0" are different texts and make
        // two records.
        InterruptedRecording& recording = byTime[match.captured(2)];
        const QString path = directory.filePath(name);
        (match.captured(1) == QStringLiteral("system") ? recording.systemAudioPath : recording.micAudioPath) =
            path;
    }

    QList<InterruptedRecording> found;
    for (auto it = byTime.begin(); it != byTime.end(); ++it) {
        InterruptedRecording recording = it.value();
        // Missing files stay as empty paths here, and both checks below skip them.
        const QStringList files = QStringList{recording.systemAudioPath, recording.micAudioPath};
        const bool isClaimed = std::any_of(files.begin(), files.end(), [&](const QString& path) {
            return !path.isEmpty() && claimed.contains(path);
        });
        const bool unfinished = std::any_of(files.begin(), files.end(), [](const QString& path) {
            return !path.isEmpty() && platform::media::isFragmentedMp4(path);
        });
        // A group is dropped when any file belongs to a meeting or to the running recording, or
        // when no file is still fragmented.
        if (isClaimed || !unfinished)
            continue;
        bool ok = false;
        const double seconds = it.key().toDouble(&ok);
        if (!ok)
            continue;
        // Fractions are kept to the millisecond and then truncated: "100.5" gives 100500 ms after
        // the epoch.
        recording.start = QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0));
        // An absent file measures 0, so a lone file gives its own length.
        recording.durationSeconds =
            std::max(audioSeconds(recording.systemAudioPath), audioSeconds(recording.micAudioPath));
        found.append(recording);
    }
    // The map orders keys as text, not as numbers, so sorting by start is needed. Equal starts
    // keep no guaranteed order.
    std::sort(found.begin(), found.end(),
              [](const InterruptedRecording& a, const InterruptedRecording& b) { return a.start < b.start; });
    return found;
}

} // namespace vantaro::services
