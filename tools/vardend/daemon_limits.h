// vardend limits: the bounds of the daemon's connection layer, metrics
// listener, log queue and shutdown.
//
// What it does: names every daemon-only bound in one place so each module's
// contract can list the ones it enforces and the tests can probe N and N+1.
// Owns: nothing.
#ifndef VARDEN_TOOLS_VARDEND_DAEMON_LIMITS_H
#define VARDEN_TOOLS_VARDEND_DAEMON_LIMITS_H

#include <cstddef>

namespace varden {

constexpr size_t kDaemonLineMax = 8191;         // bytes of a connection line before its LF
constexpr int kDaemonDefaultMaxConnections = 4096;  // --max-connections
constexpr int kDaemonMaxConnectionsLimit = 1 << 20;  // upper bound of --max-connections
constexpr int kDaemonDefaultIdleSeconds = 300;  // --idle-timeout
constexpr int kDaemonMaxIdleSeconds = 86400;    // upper bound of --idle-timeout
constexpr size_t kDaemonReadChunk = 4096;       // bytes read from a connection at a time
constexpr size_t kDaemonFeedSlice = 64;         // bytes parsed before the queue is looked at again
constexpr size_t kDaemonQueuedRequests = 32;    // complete requests a connection may have waiting
constexpr size_t kDaemonPendingOutput = 64 * 1024;  // reply bytes waiting before reading pauses
constexpr int kDaemonFileReserve = 64;          // descriptors kept beyond the connections
constexpr int kDaemonFilesPerWorker = 2;        // a worker's DNS sockets
constexpr int kDaemonAcceptPauseMs = 1000;      // a listener rests after running out of descriptors
constexpr int kDaemonShutdownGraceMs = 10000;   // running checks may finish after SIGTERM
constexpr size_t kDaemonLogQueueLines = 8192;   // log lines waiting to be written
constexpr size_t kDaemonLogQueueBytes = 1 << 20;  // bytes of log lines waiting
constexpr int kDaemonLogFlushMs = 1000;         // wait for the log at the end
constexpr int kDaemonMetricsClients = 8;        // scrapes served at once
constexpr size_t kDaemonMetricsRequestMax = 8192;  // bytes of a scrape's request head
constexpr int kDaemonMetricsClientMs = 5000;    // a scrape's whole exchange

}  // namespace varden

#endif
