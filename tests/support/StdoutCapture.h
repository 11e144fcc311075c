#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace vantaro::tests {

// Captures what the process writes to standard output (console lines) while it exists; lines() reads what
// came so far. The captured text is also echoed to the real output when the capture ends, so test logs keep
// it.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        m_file.open();
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        const QByteArray text = readAll();
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        std::fflush(stdout);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    QStringList lines() const {
        return QString::fromUtf8(readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QByteArray readAll() const {
        std::fflush(stdout);
        QFile file(m_file.fileName());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace vantaro::tests
