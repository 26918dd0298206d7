/*
 * daemon_limits: the fixed limits of vardend, named once.
 *
 * The daemon's own sizes and times, beside the library's (diag/spf_limits.h
 * in lib/, which the daemon does not need). They keep the library's
 * namespace so that each reads the same wherever it is used.
 */
#ifndef VARDEN_TOOLS_VARDEND_DAEMON_LIMITS_H
#define VARDEN_TOOLS_VARDEND_DAEMON_LIMITS_H

#include <stddef.h>
#include <stdint.h>

namespace varden {

// Query daemon.
constexpr size_t kDaemonDatagramMax = 4095;   // bytes of a datagram that are read
constexpr size_t kDaemonReplyBuffer = 4095;   // reply text limit, terminator included
constexpr int kDaemonMaxWorkers = 4096;       // upper bound of --workers
constexpr int kDaemonListenBacklog = 1024;    // connections waiting for a worker
constexpr int kDaemonUdpReceiveBuffer = 4 << 20;  // bytes of datagrams waiting
constexpr int kDaemonSendWaitMs = 5000;       // wait for room to send a reply datagram
constexpr size_t kDaemonDatagramsWaiting = 1024;  // datagrams of peers over their share kept for later
constexpr int kDaemonDatagramBatch = 64;      // datagrams taken per turn of the dispatch loop
constexpr int kDaemonKeepIdleSeconds = 60;    // idle TCP connection before its peer is probed
constexpr int kDaemonKeepIntervalSeconds = 10;  // between probes
constexpr int kDaemonKeepProbes = 6;          // unanswered probes before the connection ends
// The Postfix policy service (policy_*.cc).
constexpr size_t kPolicyLineMax = 8192;       // bytes of one attribute line before its LF
constexpr size_t kPolicyRequestMax = 65536;   // bytes of one request, its lines together
constexpr size_t kPolicyActionMax = 2000;     // bytes of an action text (under Postfix's 2048)
constexpr size_t kPolicyInstancesMax = 16384; // message instances remembered at once
constexpr int kPolicyInstanceSeconds = 3600;  // how long an instance is remembered
constexpr size_t kPolicyInstanceBytes = 16 << 20;  // keys and texts of the remembered instances
constexpr size_t kDaemonLineMax = 8191;         // bytes of a connection line before its LF
constexpr int kDaemonDefaultMaxConnections = 4096;  // --max-connections
constexpr int kDaemonMaxConnectionsLimit = 1 << 20;  // upper bound of --max-connections
constexpr int kDaemonDefaultIdleSeconds = 300;  // --idle-timeout
constexpr int kDaemonMaxIdleSeconds = 86400;    // upper bound of --idle-timeout
constexpr int kDaemonMaxCheckTimeout = 86400;   // upper bound of --check-timeout (seconds)
constexpr size_t kDaemonReadChunk = 4096;       // bytes read from a connection at a time
constexpr size_t kDaemonFeedSlice = 64;         // bytes parsed before the queue is looked at again
constexpr size_t kDaemonQueuedRequests = 32;    // complete requests a connection may have waiting
constexpr size_t kDaemonPendingOutput = 64 * 1024;  // reply bytes waiting before reading pauses
// Percent of a pool's workers one peer address may hold at once. By default
// no bound: a daemon on the loopback has one peer, the local MTA or program,
// which must keep every worker; an operator whose query port faces many
// clients sets a share (25 holds a slow client to a quarter).
constexpr int kDaemonDefaultClientShare = 100;
// The policy service's share per SMTP client (client_address): its keys
// are strangers' addresses, so it is bounded by default. A quarter keeps
// three quarters of the MTA's path for everyone else whatever one client's
// domains cost, and bounds only a client that already has that many checks
// under way.
constexpr int kPolicyDefaultClientShare = 25;
// --queue-wait: a request still waiting for a worker after this many
// seconds is answered with the temporary outcome, unchecked. Well inside
// Postfix's 100 s smtpd_policy_service_timeout even with the default check
// budget (20 s) on top, so the MTA hears the answer before it gives up.
constexpr int kDaemonDefaultQueueWaitSeconds = 10;
constexpr int kDaemonMaxQueueWaitSeconds = 3600;  // upper bound of --queue-wait
constexpr int kDaemonLingerMs = 1000;          // a worker waits this long for a connection's next request (while nobody else needs it)
constexpr uint64_t kDaemonLingerAfterReplies = 2;  // replies on a connection before its worker waits for the next
                                                 // request: one that asked twice in turn is likely to ask again
constexpr size_t kDaemonReadChunksPerTurn = 4;  // chunks (16 KiB) read from one connection per turn: a burst of
                                                 // requests in one go, yet a fast sender cannot hold the loop
constexpr int kDaemonAcceptBatch = 64;          // connections a listener hands over per turn: a burst in a few
                                                 // turns, and a storm of connects leaves room for the open ones
constexpr int kDaemonEventBatch = 256;          // events taken from one epoll wait: few waits when busy; the
                                                 // rest are reported by the next wait
constexpr int kDaemonLoopWaitMaxMs = 60000;     // longest single wait of the loop: far deadlines (an idle time-out
                                                 // of a day) are looked at again, and the wait fits an int
constexpr int kDaemonStopPollMs = 10;           // while stopping, how often the loop looks whether the last workers
                                                 // are done (a datagram's worker does not wake it): short beside
                                                 // the grace period, rare enough to cost nothing
constexpr int kDaemonFileReserve = 64;          // descriptors kept beyond the connections
constexpr int kDaemonFilesPerWorker = 2;        // a worker's DNS sockets
constexpr int kDaemonAcceptPauseMs = 1000;      // a listener rests after running out of descriptors
constexpr int kDaemonAcceptTellSeconds = 3600;  // such rests are logged at most this often
constexpr int kDaemonShutdownGraceMs = 10000;   // running checks may finish after SIGTERM
constexpr size_t kDaemonLogQueueLines = 8192;   // log lines waiting to be written
constexpr size_t kDaemonLogQueueBytes = 1 << 20;  // bytes of log lines waiting
constexpr int kDaemonLogFlushMs = 1000;         // wait for the log at the end
constexpr int kDaemonLogGatherMs = 2;           // the log writer lets lines gather this long
constexpr int kDaemonMetricsClients = 256;      // scrape connections open at once (and the listen backlog)
constexpr size_t kDaemonMetricsRequestMax = 8192;  // bytes of a scrape's request head
constexpr int kDaemonMetricsHeadMs = 1000;      // a scrape's request head must have come by then: a client
                                                 // that says nothing holds a slot for no longer
constexpr int kDaemonMetricsClientMs = 5000;    // a scrape's whole exchange
constexpr int kDaemonMetricsAcceptBatch = 64;   // connections the metrics thread takes per turn

}  // namespace varden

#endif /* VARDEN_TOOLS_VARDEND_DAEMON_LIMITS_H */
