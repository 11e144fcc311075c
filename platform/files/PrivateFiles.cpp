#include "platform/files/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantaro::platform::files {

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

} // namespace

int makePrivatePath(const QString& path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    // The missing folders, outermost first; everything above the first one that exists is left alone.
    QStringList missing;
    for (QString at = absolute; !at.isEmpty(); at = QFileInfo(at).path()) {
        struct stat info {};
        if (::stat(QFile::encodeName(at).constData(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return ENOTDIR;
            break;
        }
        missing.prepend(at);
        if (at == QStringLiteral("/"))
            break;
    }
    for (const QString& folder : missing) {
        // Another process may create the same folder meanwhile; what it made is used as it is.
        if (::mkdir(QFile::encodeName(folder).constData(), kPrivateFolder) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

int createPrivateFile(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

} // namespace vantaro::platform::files
