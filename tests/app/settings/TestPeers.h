#pragma once

#include "IdentityEmulator.h"
#include "LoopbackHttpServer.h"
#include "PulseDaemon.h"
#include "SecretServiceSession.h"

namespace vantaro::tests {

// The real peers the view tests share, started once by main() and stopped by PID at the end: a private Secret
// Service, the identity emulator, a PulseAudio daemon with a microphone, and a loopback server for the update
// feed (VANTARO_UPDATE_FEED_URL points at its /feed.xml).
struct TestPeers {
    SecretServiceSession secrets;
    IdentityEmulator emulator;
    PulseDaemon pulse;
    LoopbackHttpServer updateServer;
};

TestPeers& testPeers();

} // namespace vantaro::tests
