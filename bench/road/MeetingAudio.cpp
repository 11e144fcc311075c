/*
 * Builds a synthetic meeting as two equal-length 16-bit mono tracks at 22,050 Hz. Each turn,
 * espeak-ng speaks two script sentences in that turn's voice into a scratch WAV. Those samples go
 * onto the microphone or system track, the other track gets the same length of silence, and both
 * get a half-second pause. Turns go on until the system track reaches the requested length. Both
 * tracks are then cut to exactly that length, named with the recorder's timestamp and encoded
 * through AudioFileWriter. The first failure ends the run with its text in `error`.
 */
#include "MeetingAudio.h"

#include "platform/media/AudioBuffer.h"
#include "platform/media/AudioFileWriter.h"
#include "platform/media/AudioWriterInput.h"
#include "services/AudioRecorder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vantaro::bench {

namespace {

using platform::media::AudioBuffer;
using platform::media::AudioFileWriter;
using platform::media::AudioFormat;
using platform::media::AudioWriterInput;
using platform::media::MediaError;
using platform::media::SampleFormat;

// espeak-ng speaks at 22,050 Hz, mono, 16 bit; the writer converts like it converts a microphone.
constexpr int kRate = 22050;

// `name` is the espeak-ng voice passed after -v; `onMicrophone` chooses which track hears this
// voice.
struct Voice {
    const char* name;
    bool onMicrophone;
};

// Two remote participants come through the system audio, the user speaks into the microphone between them.
const Voice kVoices[] = {{"en-us+m3", false}, {"en-gb+m1", true}, {"en+f4", false}};

// Turn t speaks sentences 2t and 2t+1 modulo 24, so the script repeats every 12 turns. Since 12 is
// a multiple of the three voices, each sentence pair returns with the same voice.
const char* const kSentences[] = {
    "Good morning everyone, thanks for joining on short notice.",
    "Let us start with the numbers from last quarter.",
    "Revenue grew by eight percent, mostly from the new subscription plan.",
    "That is better than we planned, but churn went up a little in March.",
    "Do we know why customers left in March?",
    "Most of them mentioned the price change in their cancellation notes.",
    "Then we should look at a discount for annual contracts.",
    "I can prepare two pricing options by Thursday.",
    "Please include what each option does to the margin.",
    "The second topic is the release of the mobile app.",
    "Testing found three crashes on older phones last week.",
    "Two of them are fixed, the third one needs another day.",
    "Can we still ship on the twentieth?",
    "Yes, if the last fix passes review tomorrow morning.",
    "Marketing needs the final screenshots by Friday.",
    "I will send them as soon as the build is signed.",
    "What about the support team, are they ready for the launch?",
    "They have the new help articles and a short training on Monday.",
    "Good. Then the decision is to keep the date and watch the crash reports.",
    "One more thing, the office will be closed next Friday.",
    "Should we move the weekly meeting to Thursday then?",
    "Thursday at ten works for me.",
    "For me as well. I will update the invitation.",
    "Thanks everyone, let us meet again next week.",
};
// Derived from the array itself (24 here), so sentences can be added without touching the turn
// arithmetic.
constexpr int kSentenceCount = int(sizeof kSentences / sizeof kSentences[0]);

// The samples of a WAV file that espeak-ng wrote (16-bit PCM, mono): the data chunk up to the end of the
// file.
bool readSpeechWav(const QString& path, std::vector<std::int16_t>& samples, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    // The samples start 8 bytes after the first "data" found, past the chunk id and its 4-byte
    // size. The size field is not read; everything up to the end of the file is taken.
    const int data = bytes.indexOf("data");
    if (bytes.size() < 44 || !bytes.startsWith("RIFF") || data < 0 || data + 8 > bytes.size()) {
        *error = QStringLiteral("%1 is not a WAV file").arg(path);
        return false;
    }
    // For example, a 1,000-byte file with "data" at 36 gives (1000 - 36 - 8) / 2 = 478 samples; an
    // odd trailing byte is dropped.
    const qsizetype count = (bytes.size() - data - 8) / 2;
    samples.resize(static_cast<std::size_t>(count));
    std::memcpy(samples.data(), bytes.constData() + data + 8, static_cast<std::size_t>(count) * 2);
    return true;
}

// The same scratch path is reused each turn, so each call overwrites the previous turn's WAV
// before reading it back.
bool speak(const Voice& voice, const QString& text, const QString& wavPath,
           std::vector<std::int16_t>& samples, QString* error) {
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QString::fromLatin1(voice.name),
                                               QStringLiteral("-w"), wavPath, text});
    // Waits up to 30 s for the start and 60 s for the end. A timeout, crash or nonzero exit code
    // reports the process error and its stderr.
    if (!espeak.waitForStarted(30000) || !espeak.waitForFinished(60000) ||
        espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0) {
        *error = QStringLiteral("espeak-ng failed (%1): %2")
                     .arg(espeak.errorString(), QString::fromLocal8Bit(espeak.readAllStandardError()));
        return false;
    }
    return readSpeechWav(wavPath, samples, error);
}

// Encodes the samples into a new .m4a file the way a recording is written: one input, appended in capture-
// sized pieces, then finished.
bool encode(const QString& path, const std::vector<std::int16_t>& samples, QString* error) {
    MediaError failure;
    // A null writer means creation failed, and `failure` then holds the reason.
    std::shared_ptr<AudioFileWriter> writer = AudioFileWriter::create(path, &failure);
    if (!writer) {
        *error = failure.message;
        return false;
    }
    auto input = std::make_shared<AudioWriterInput>();
    // Flagged as real-time, as a capture input would be, so the writer handles it like a live
    // recording.
    input->setExpectsMediaDataInRealTime(true);
    writer->addInput(input);
    if (!writer->startWriting()) {
        *error = writer->error() ? writer->error()->message : QStringLiteral("cannot start writing");
        return false;
    }
    const AudioFormat format{kRate, 1, SampleFormat::Int16};
    // That is 2,205 frames per piece, and the last piece is shorter. For example, 5,000 samples go
    // in as 2,205, 2,205 and 590.
    const std::size_t piece = kRate / 10; // 100 ms, as a capture stream delivers it
    for (std::size_t at = 0; at < samples.size(); at += piece) {
        AudioBuffer buffer;
        buffer.data = samples.data() + at;
        buffer.frameCount = std::min(piece, samples.size() - at);
        buffer.format = format;
        if (!input->append(buffer)) {
            *error = writer->error() ? writer->error()->message : QStringLiteral("the encoder refused audio");
            return false;
        }
    }
    // The input is marked finished before the writer is finished. Success is judged only by the
    // final status being Completed.
    input->markAsFinished();
    writer->finishWritingNow();
    if (writer->status() != AudioFileWriter::Status::Completed) {
        *error = writer->error() ? writer->error()->message : QStringLiteral("the file was not completed");
        return false;
    }
    return true;
}

} // namespace

std::optional<MeetingAudio> writeMeetingAudio(const QString& folder, double seconds, QString* error) {
    // The scratch folder, with its WAV, is removed when this function returns.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        *error = QStringLiteral("no temporary folder: ") + scratch.errorString();
        return std::nullopt;
    }
    // For example, 10 minutes gives 600 × 22,050 = 13,230,000 samples per track.
    const auto total = static_cast<std::size_t>(seconds * kRate);
    const std::size_t pause = kRate / 2;
    std::vector<std::int16_t> system, mic, speech;
    // The extra 30 s of capacity covers the last turn overshooting `total` before the trim below.
    system.reserve(total + 30 * kRate);
    mic.reserve(total + 30 * kRate);
    MeetingAudio meeting;
    // Only `system` is tested because every turn grows both tracks by the same amount, so they
    // stay equal in length.
    for (int turn = 0; system.size() < total; ++turn) {
        const Voice& voice = kVoices[turn % 3];
        // Two sentences a turn, walking through the script and starting over when it ends.
        const QString text = QString::fromUtf8(kSentences[(2 * turn) % kSentenceCount]) + QLatin1Char(' ') +
                             QString::fromUtf8(kSentences[(2 * turn + 1) % kSentenceCount]);
        if (!speak(voice, text, scratch.filePath(QStringLiteral("turn.wav")), speech, error))
            return std::nullopt;
        std::vector<std::int16_t>& speaking = voice.onMicrophone ? mic : system;
        std::vector<std::int16_t>& silent = voice.onMicrophone ? system : mic;
        speaking.insert(speaking.end(), speech.begin(), speech.end());
        silent.resize(silent.size() + speech.size(), 0);
        // The pause is added to both tracks after every turn, so speakers never overlap.
        system.resize(system.size() + pause, 0);
        mic.resize(mic.size() + pause, 0);
        ++meeting.turns;
    }
    // The trim can cut the last turn mid-sentence; it still counts in `turns`.
    system.resize(total);
    mic.resize(total);

    // Named as the recorder names a recording started now.
    const QString time = services::AudioRecorder::timestampText(
        static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    const QDir directory(folder);
    meeting.systemPath =
        directory.filePath(QStringLiteral("recording-system-") + time + QStringLiteral(".m4a"));
    meeting.micPath = directory.filePath(QStringLiteral("recording-mic-") + time + QStringLiteral(".m4a"));
    // Taken from the trimmed sample count, not from `seconds`, so fractions of a sample are
    // dropped.
    meeting.seconds = static_cast<double>(total) / kRate;
    if (!encode(meeting.systemPath, system, error) || !encode(meeting.micPath, mic, error))
        return std::nullopt;
    return meeting;
}

} // namespace vantaro::bench
