#include "ReservedPort.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantaro::tests {

namespace {

// The ports listen(0) may hand out.
struct PortRange {
    int low = 32768;
    int high = 60999;
};

PortRange ephemeralRange() {
    PortRange range;
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        if (fields.size() == 2) {
            range.low = fields[0].toInt();
            range.high = fields[1].toInt();
        }
    }
    return range;
}

// Whether a server could listen on the loopback port now (with SO_REUSEADDR, as Qt and Node set it).
bool bindable(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

ReservedPort::ReservedPort() {
    const PortRange ephemeral = ephemeralRange();
    // Below the ephemeral range when there is room there, else above it.
    int first = 10000, last = ephemeral.low - 1;
    if (last - first < 1000) {
        first = ephemeral.high + 1;
        last = 65535;
    }
    if (last - first < 100) { // no room outside: the lock files still keep these tests apart
        first = 10000;
        last = 65535;
    }
    // One folder per user: another user's folder and lock files could not be written.
    const QString folder = QDir::tempPath() + QStringLiteral("/vantaro-test-ports-%1").arg(::getuid());
    QDir().mkpath(folder);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(first, last + 1));
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/%1.lock").arg(port));
        const int lock = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0)
            continue;
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
            ::close(lock);
            continue;
        }
        m_lock = lock;
        m_port = port;
        return;
    }
}

ReservedPort::~ReservedPort() {
    if (m_lock >= 0)
        ::close(m_lock); // releases the lock; the file stays for the next test
}

} // namespace vantaro::tests
