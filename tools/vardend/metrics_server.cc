// vardend metrics server: see metrics_server.h for the contract.
#include "metrics_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "daemon_limits.h"
#include "tool_write.h"

namespace vardend {
namespace {

using Clock = std::chrono::steady_clock;

// `extra` is either empty or whole header lines, each ending in CRLF, since it is pasted in as is.
// Content-Length counts the body even when `with_body` is false, so HEAD announces the same length
// as GET.
std::string response(const char *status, const char *extra, const std::string &body, bool with_body) {
    std::string text = std::string("HTTP/1.1 ") + status + "\r\n";
    text += extra;
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (with_body) text += body;
    return text;
}

std::string error(const char *status, const char *extra = "") {
    return response(status, extra, std::string(status) + "\n", true);
}

// One scrape in progress.
struct Scrape {
    int fd = -1;
    Clock::time_point deadline;  // for its request head, then for the whole exchange
    // The base of both deadlines: time spent sending the head counts against the whole exchange.
    Clock::time_point accepted;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool answered = false;
};

// Each turn polls, moves the open scrapes on, then accepts. `scrapes` stays in order of arrival,
// which the choice of the oldest silent client relies on.
void serve(int listener, const std::function<std::string()> &render) {
    pthread_setname_np(pthread_self(), "vardend-metrics");
    std::vector<Scrape> scrapes;
    for (;;) {
        std::vector<pollfd> fds;
        // A newcomer fits below the cap, or in the place of a client that
        // has not asked yet.
        bool room = scrapes.size() < static_cast<size_t>(varden::kDaemonMetricsClients) ||
                    std::any_of(scrapes.begin(), scrapes.end(), [](const Scrape &s) { return !s.answered; });
        // The listener is entry 0, so scrape i is entry i + 1. Without room it asks for no events;
        // otherwise a waiting newcomer would make poll return at once, turn after turn.
        fds.push_back(pollfd{listener, static_cast<short>(room ? POLLIN : 0), 0});
        auto now = Clock::now();
        int wait_ms = -1;
        for (const auto &s : scrapes) {
            fds.push_back(pollfd{s.fd, static_cast<short>(s.answered ? POLLOUT : POLLIN), 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - now).count();
            // A negative time-out would make poll wait without end, so a deadline already past
            // counts as 0.
            if (left < 0) left = 0;
            if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
        }
        if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        now = Clock::now();
        std::vector<Scrape> kept;
        for (size_t i = 0; i < scrapes.size(); ++i) {
            Scrape &s = scrapes[i];
            bool done = now >= s.deadline;
            short revents = fds[i + 1].revents;
            // Hang-ups and errors go through recv too, which reports them as end of input or a
            // failure and so ends the scrape.
            if (!done && !s.answered && (revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[2048];
                ssize_t n = recv(s.fd, buf, sizeof buf, 0);
                if (n > 0) {
                    s.in.append(buf, static_cast<size_t>(n));
                    // The whole input so far is parsed again after each read. As an overlong head
                    // is answered at once, `in` exceeds the limit by less than one buffer.
                    if (auto r = metrics_http_response(s.in, render)) {
                        s.out = std::move(*r);
                        s.answered = true;
                        s.deadline = s.accepted + std::chrono::milliseconds(varden::kDaemonMetricsClientMs);
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    done = true;
                }
            }
            // Not an else: an answer made just above is tried in the same turn, without waiting
            // for POLLOUT.
            if (!done && s.answered) {
                // The scrape's socket is non-blocking: what does not fit
                // now goes out on a later turn.
                size_t n = 0;
                bool all = varden_tool::write_all(s.fd, std::string_view(s.out).substr(s.sent), &n);
                s.sent += n;
                if (all || (errno != EAGAIN && errno != EWOULDBLOCK)) done = true;
            }
            if (done) {
                close(s.fd);
            } else {
                kept.push_back(std::move(s));
            }
        }
        scrapes = std::move(kept);
        // `room` dates from before the poll; places freed since then are offered on the next turn.
        if (!room || !(fds[0].revents & POLLIN)) continue;
        for (int taken = 0; taken < varden::kDaemonMetricsAcceptBatch; ++taken) {
            if (scrapes.size() >= static_cast<size_t>(varden::kDaemonMetricsClients)) {
                // At the cap the oldest client that has not asked yet
                // makes way (they are in the order they came).
                auto silent = std::find_if(scrapes.begin(), scrapes.end(), [](const Scrape &s) { return !s.answered; });
                if (silent == scrapes.end()) break;
                close(silent->fd);
                scrapes.erase(silent);
            }
            // One thread serves every client, so a blocking socket would let one of them stall all
            // the others.
            int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors: let the checks have them for a while.
                if (errno == EMFILE || errno == ENFILE)
                    std::this_thread::sleep_for(std::chrono::milliseconds(varden::kDaemonAcceptPauseMs));
                break;
            }
            Scrape s;
            s.fd = fd;
            s.accepted = Clock::now();
            s.deadline = s.accepted + std::chrono::milliseconds(varden::kDaemonMetricsHeadMs);
            scrapes.push_back(std::move(s));
        }
    }
}

}  // namespace

// The size limit is tested only while no blank line has come; a head may end in CRLF or bare LF
// pairs.
std::optional<std::string> metrics_http_response(std::string_view head,
                                                 const std::function<std::string()> &render) {
    size_t end = head.find("\r\n\r\n");
    if (end == std::string_view::npos) end = head.find("\n\n");
    if (end == std::string_view::npos) {
        if (head.size() > varden::kDaemonMetricsRequestMax) return error("431 Request Header Fields Too Large");
        return std::nullopt;
    }
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    // Without a first space, `sp1 + 1` would wrap to 0 and search from the start, so npos is
    // passed on instead.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0)
        return error("400 Bad Request");
    std::string_view method = line.substr(0, sp1);
    // For "GET /metrics HTTP/1.1", sp1 is 3 and sp2 is 12, which leaves the 8 characters from
    // position 4.
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    // The path is judged before the method: POST to another path gets 404, POST to /metrics gets
    // 405.
    if (target != "/metrics") return error("404 Not Found");
    if (method != "GET" && method != "HEAD") return error("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
    // HEAD calls `render` as well, because the length has to be known.
    return response("200 OK", "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n", render(),
                    method == "GET");
}

void start_metrics_server(int listener, std::function<std::string()> render) {
    // The listener must be non-blocking: an accept batch ends early only when accept4 fails on an
    // empty queue. The thread keeps its own `render`, so whatever that refers to must outlive the
    // detached thread.
    std::thread([listener, render = std::move(render)] { serve(listener, render); }).detach();
}

}  // namespace vardend
