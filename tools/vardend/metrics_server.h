// vardend metrics server: GET /metrics over plain HTTP/1.1.
//
// What it does: a thread of its own serves the metrics listener: it reads
// each scrape's request head, answers GET (or HEAD) /metrics with the text
// `render` gives, anything else with an HTTP error, and closes the
// connection. It shares nothing with the checks but the counters, so a
// slow or stuck scraper never delays a check.
// Owns: its thread and the scrape connections; the listener descriptor is
// handed over.
// Trust: scrapers are strangers that can reach the metrics port; their
// requests are bounded and timed.
// Limits: kDaemonMetricsClients scrape connections at once (a newcomer at
// the cap closes the oldest one that has not sent its request yet, so
// silent or reconnecting clients cannot keep a scraper out; when every
// one is being answered, newcomers wait in the listen queue),
// kDaemonMetricsRequestMax bytes of a request head, which must have come
// within kDaemonMetricsHeadMs, and kDaemonMetricsClientMs for the whole
// exchange; kDaemonMetricsAcceptBatch connections taken per turn.
// Errors: a broken request gets 400, 404, 405 or 431; a failed read or
// write ends that scrape only.
// Threads: start_metrics_server is called once; every scrape is served on
// the thread it starts, which calls `render` there, beside the checks:
// render may read only what is safe to read from any thread (the metrics'
// atomics, the servers' statistics, the log queue's count).
#ifndef VARDEN_TOOLS_VARDEND_METRICS_SERVER_H
#define VARDEN_TOOLS_VARDEND_METRICS_SERVER_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vardend {

// The response to a request head, or nothing while the head is not
// complete and still within the limit.
std::optional<std::string> metrics_http_response(std::string_view head,
                                                 const std::function<std::string()> &render);

// Starts the thread serving `listener` (non-blocking); it runs until the
// process ends.
void start_metrics_server(int listener, std::function<std::string()> render);

}  // namespace vardend

#endif
