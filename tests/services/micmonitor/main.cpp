#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

int runMicrophoneWatcherTest(int argc, char** argv);
int runMicrophoneMonitorServiceTest(int argc, char** argv);

// The watcher (platform layer) first, then the monitor service over it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A private runtime folder keeps the sound clients from warning about (or using) the user's own.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    int failures = runMicrophoneWatcherTest(argc, argv);
    failures += runMicrophoneMonitorServiceTest(argc, argv);
    return failures == 0 ? 0 : 1;
}
