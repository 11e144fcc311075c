#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vantaro::services {
class AudioRecorder;
class TranscriptionService;
} // namespace vantaro::services

namespace vantaro::app {

// What the home tab shows of the shared transcription service (model loading) and the shared recorder.
class HomeViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool showsLoadingBlock READ showsLoadingBlock NOTIFY loadingChanged)
    Q_PROPERTY(double loadingProgress READ loadingProgress NOTIFY loadingChanged)
    Q_PROPERTY(QString detailedStatus READ detailedStatus NOTIFY loadingChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY recordingChanged)
    Q_PROPERTY(QString formattedTime READ formattedTime NOTIFY recordingChanged)
public:
    explicit HomeViewModel(QObject* parent = nullptr);
    HomeViewModel(services::TranscriptionService& transcription, services::AudioRecorder& recorder,
                  QObject* parent = nullptr);

    // The loading block shows while the models are not ready and the status is neither of the two idle
    // texts (compared exactly).
    static bool shouldShowLoadingBlock(bool isReady, const QString& currentStatus);

    bool showsLoadingBlock() const;
    double loadingProgress() const;
    QString detailedStatus() const;
    bool isRecording() const;
    QString formattedTime() const;

signals:
    void loadingChanged();
    void recordingChanged();

private:
    services::TranscriptionService& m_transcription;
    services::AudioRecorder& m_recorder;
};

} // namespace vantaro::app
