/*
 * Holds one AacFileEncoder made for the same path and passes calls on to it, tracking the writer's
 * state in an atomic status read without the lock, while the failure reason sits behind the mutex.
 * create checks the path, addInput hands the encoder to the single input, startWriting opens it,
 * and finishWritingNow stops the input before finishing the encoder.
 */
#include "platform/media/AudioFileWriter.h"

#include "platform/media/AacFileEncoder.h"
#include "platform/media/AudioWriterInput.h"

#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>

namespace vantaro::platform::media {

std::shared_ptr<AudioFileWriter> AudioFileWriter::create(const QString& path, MediaError* error) {
    const QFileInfo info(path);
    if (!info.dir().exists()) {
        if (error)
            *error = MediaError{QStringLiteral("POSIX"), ENOENT,
                                QStringLiteral("The folder of %1 does not exist").arg(path)};
        return nullptr;
    }
    // A dangling symbolic link is caught by isSymLink; exists() follows the link and reports false
    // for it.
    if (info.exists() || info.isSymLink()) {
        if (error)
            *error =
                MediaError{QStringLiteral("POSIX"), EEXIST, QStringLiteral("%1 exists already").arg(path)};
        return nullptr;
    }
    // The constructor is private, so make_shared cannot reach it; a shared_ptr is still required
    // because finishWriting calls shared_from_this.
    return std::shared_ptr<AudioFileWriter>(new AudioFileWriter(path));
}

AudioFileWriter::AudioFileWriter(QString path)
    : m_path(std::move(path)), m_encoder(std::make_shared<AacFileEncoder>(m_path)) {}

// A writer dropped while writing leaves its file as it stands: fragmented, decodable up to the last fragment.
AudioFileWriter::~AudioFileWriter() = default;

std::optional<MediaError> AudioFileWriter::error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

void AudioFileWriter::setFailed(const MediaError& error) {
    {
        std::lock_guard lock(m_mutex);
        m_error = error;
    }
    // The reason is stored before the status, so a thread that sees Failed and then calls error()
    // finds it.
    m_status.store(static_cast<int>(Status::Failed));
}

bool AudioFileWriter::canAddInput(const AudioWriterInput& input) const {
    // The input's own flag refuses an input already attached to another writer.
    return !m_input && status() == Status::Unknown && !input.m_attached.load();
}

void AudioFileWriter::addInput(const std::shared_ptr<AudioWriterInput>& input) {
    if (!input || !canAddInput(*input))
        return;
    m_input = input;
    input->attach(m_encoder, this);
}

bool AudioFileWriter::startWriting() {
    if (status() != Status::Unknown)
        return false;
    if (auto failure = m_encoder->open()) {
        setFailed(*failure);
        return false;
    }
    m_status.store(static_cast<int>(Status::Writing));
    return true;
}

void AudioFileWriter::startSession(double sessionStart) {
    m_encoder->startSession(sessionStart);
}

void AudioFileWriter::finishWritingNow() {
    const Status before = status();
    // Failed is not skipped: a writer that failed during appends still lets the encoder write its
    // trailer and close the file.
    if (before == Status::Completed || before == Status::Cancelled)
        return;
    // Appends are cut off before finish(); one already inside encode() holds the encoder's mutex,
    // so finish() waits for it.
    if (m_input)
        m_input->markAsFinished();
    if (auto failure = m_encoder->finish())
        setFailed(*failure);
    else
        m_status.store(static_cast<int>(Status::Completed));
}

QFuture<void> AudioFileWriter::finishWriting() {
    // The worker keeps the writer alive until the file is complete, whoever drops it meanwhile.
    return QtConcurrent::run([self = shared_from_this()] { self->finishWritingNow(); });
}

} // namespace vantaro::platform::media
