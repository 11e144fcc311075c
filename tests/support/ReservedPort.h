#pragma once

#include <QtGlobal>

namespace vantaro::tests {

// A loopback port for a peer that binds it a moment later (a child process) or that nobody should listen on.
// A port from listen(0), released and handed on, can be taken in between by any test running beside this one
// that listens on port 0 itself: its peer then fails to bind, or another test's server receives requests
// meant for this one. So the port comes from outside the kernel's ephemeral range, where listen(0) never
// lands, and is held by a lock file under /tmp for as long as this object lives, so that tests running side
// by side (as one user) never pick the same one.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    // 0 when no port could be reserved.
    quint16 port() const { return m_port; }

private:
    int m_lock = -1;
    quint16 m_port = 0;
};

} // namespace vantaro::tests
