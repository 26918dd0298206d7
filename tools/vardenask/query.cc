/*
 * query: the checks of vardenask.
 *
 * What it does: see query.h.
 * Owns: the server for the whole run; the request, the main response and
 * the secondary response of one check, each released on every path.
 * Trust: batch input of any bytes is cut into lines by LineFramer
 * (tools/common/tool_lines.h) and its lines into fields by
 * split_batch_line; explanation and message texts from DNS are written
 * through put_text.
 * Limits: kBatchLineBuffer per line, kBatchReadChunk per read of the
 * batch input, kOutputBuffer of output held; recipient lists of any length
 * are walked in place; the result text grows without limit.
 * Output: standard output is held in a buffer and written when no further
 * input line is waiting (nothing left of the last read and nothing to
 * read at once), before anything goes to standard error (so "2>&1" keeps
 * the order of the lines) and at the end; so a program that feeds the
 * batch a line at a time gets each answer at once, while a file of many
 * lines costs a handful of writes. The bytes are the same either way.
 * With -concurrency above 1 the lines go through a BatchWindow
 * (batch_window.h): each worker thread checks with a BatchLineWorker of
 * its own writing into its CheckOutput, and the window writes the
 * outputs in input order; one at a time, the one BatchLineWorker writes
 * to the program's streams directly. Both run the same code per line.
 * Errors: reported as the text of each step says; nothing here is fatal.
 * Threads: the reading thread, and with -concurrency the window's
 * workers, which share the server (thread-safe) and the options (read
 * only); each Checker, with its request, responses and texts, belongs to
 * one thread. The routing hooks in front of the library's report
 * channels are process-wide, set before the server is made.
 */
#include "query.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch_line.h"
#include "batch_window.h"
#include "check_json.h"
#include "check_output.h"
#include "tool_handles.h"
#include "tool_input.h"
#include "tool_lines.h"
#include "tool_print.h"
#include "tool_server.h"

namespace vardenask {

namespace {

constexpr int kStopStatus = 255;
constexpr size_t kBatchReadChunk = 64 * 1024;
constexpr size_t kOutputBuffer = 1 << 20;

// Holds `out` in a large buffer, and puts the routing hooks in front of
// the library's channels (check_output.h): a report of its own is written
// after what `out` holds, one made by a check of a batch window goes into
// that check's output.
void hold_output(FILE *out) {
    // The C library keeps its own small buffer when given none; the
    // buffer outlives every write, up to the exit's last flush.
    static char held[kOutputBuffer];
    if (fileno(out) >= 0) setvbuf(out, held, _IOFBF, sizeof held);
    hold_library_reports(out);
}

// Standard error, once what standard output holds is written.
FILE *err_after(FILE *out, FILE *err) {
    fflush(out);
    return err;
}

// True when more input can be read at once from fd (or its end is seen).
bool input_waiting(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    do n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

using varden_tool::Response;

SPF_result_t result_of(SPF_response_t *response) {
    return response != nullptr ? SPF_response_get_result(response) : SPF_RESULT_INVALID;
}

// The result's name as the server's mode spells it.
const char *result_name(SPF_server_t *server, SPF_result_t result) {
    return SPF_server_get_rfc7208(server) ? SPF_result_rfc7208_name(result) : SPF_result_name(result);
}

// A query that failed with code. In the RFC 7208 mode a query concludes
// its response also when it returns a code (none, temperror, permerror):
// the outcome is the result, not a failure to report.
bool query_failed(SPF_server_t *server, SPF_errcode_t code, SPF_response_t *response) {
    if (code == 0) return false;
    return !SPF_server_get_rfc7208(server) || result_of(response) == SPF_RESULT_INVALID;
}

const char *code_text(int code) { return SPF_errcode_text(static_cast<SPF_errcode_t>(code)); }

// The report of a failed call: its code and the messages of `response`.
void error_report(FILE *out, const char *context, int code, SPF_response_t *response) {
    fputs("StartError\n", out);
    fprintf(out, "Context: %s\n", context);
    fprintf(out, "ErrorCode: (%d) %s\n", code, code_text(code));
    if (response == nullptr)
        fputs("libvarden gave a NULL spf_response\n", out);
    else
        varden_tool::put_message_lines(out, response, code, "[UNRETURNED] ");
    fputs("EndError\n", out);
}

// The report of one query's response for -debug.
void debug_report(FILE *out, SPF_server_t *server, const char *context, SPF_response_t *response) {
    fputs("--vv--\n", out);
    fprintf(out, "Context: %s\n", context);
    if (response == nullptr) {
        fputs("NULL RESPONSE!\n", out);
    } else {
        int code = SPF_response_get_errcode(response);
        fprintf(out, "Response result: %s\n", result_name(server, SPF_response_get_result(response)));
        fprintf(out, "Response reason: %s\n", SPF_reason_name(SPF_response_get_reason(response)));
        fprintf(out, "Response err: %s\n", code_text(code));
        fputs("StartError\n", out);
        if (code != 0) fprintf(out, "ErrorCode: (%d) %s\n", code, code_text(code));
        varden_tool::put_message_lines(out, response, code, "[UNRETURNED] ");
        fputs("EndError\n", out);
    }
    fputs("--^^--\n", out);
}

class Checker {
public:
    Checker(SPF_server_t *server, const QueryOptions &query, bool apply_local_policy, FILE *out, FILE *err)
        : server_(server), query_(query), apply_local_policy_(apply_local_policy), out_(out), err_(err) {}

    // One check; returns the numeric result of the main response.
    int check(const QueryData &data);

private:
    // A line about the check's data: printed, or kept for the JSON object.
    void input_error(const char *line);
    // A call that returned a code: its error report, or kept for JSON.
    void call_failed(const char *context, SPF_errcode_t code, SPF_response_t *response);
    // Keeps the trace of a query's response before it is merged away.
    void keep_trace(SPF_response_t *response);
    // The debug reports go to standard error while JSON lines are written.
    FILE *debug_out() const { return query_.json ? err_after(out_, err_) : out_; }

    // A recipient or best-guess check: reports, records the result name and
    // merges the secondary response into the main one.
    void add_secondary(Response &main, const char *context, const char *failure,
                       SPF_errcode_t code, SPF_response_t *secondary);

    SPF_server_t *server_;
    const QueryOptions &query_;
    bool apply_local_policy_;
    FILE *out_;
    FILE *err_;
    std::string result_text_;
    CheckJson json_;
    std::vector<std::string> trees_;
};

void Checker::input_error(const char *line) {
    if (query_.json)
        json_.input_errors.emplace_back(line);
    else
        fprintf(out_, "%s\n", line);
}

void Checker::call_failed(const char *context, SPF_errcode_t code, SPF_response_t *response) {
    if (query_.json)
        json_.failures.push_back(CallFailure{context, code});
    else
        error_report(out_, context, code, response);
}

void Checker::keep_trace(SPF_response_t *response) {
    if (response == nullptr) return;
    SPF_trace_t *trace = SPF_response_get_trace(response);
    if (trace == nullptr) return;
    const char *text = query_.json ? SPF_trace_json(trace) : SPF_trace_text(trace);
    if (text == nullptr) return;
    if (query_.json)
        json_.traces.emplace_back(text);
    else
        trees_.emplace_back(text);
}

void Checker::add_secondary(Response &main, const char *context, const char *failure,
                            SPF_errcode_t code, SPF_response_t *secondary) {
    if (query_.debug != 0) debug_report(debug_out(), server_, context, secondary);
    if (query_failed(server_, code, secondary)) call_failed(failure, code, main.get());
    result_text_ += result_name(server_, result_of(secondary));
    keep_trace(secondary);
    if (secondary == nullptr) return;
    if (!main) {
        main.reset(secondary);
        return;
    }
    // The merge consumes both responses and returns the one it keeps.
    main.reset(SPF_response_merge(main.release(), secondary));
}

int Checker::check(const QueryData &data) {
    varden_tool::Request request(SPF_request_new(server_));
    if (!request) {
        fputs("Could not create a request.\n", out_);
        return SPF_RESULT_INVALID;
    }
    // The policy of -local takes part only in requests that ask for it; a
    // refused policy is not asked for, so the server's default stays out too.
    if (apply_local_policy_) SPF_request_set_apply_local_policy(request.get(), 1);
    if (query_.trace) SPF_request_set_trace(request.get(), 1);
    json_ = CheckJson{};
    json_.data = &data;
    json_.server = server_;
    if (query_.json && data.rcpt_to != nullptr) {
        json_.has_rcpt_to = true;
        json_.rcpt_to = data.rcpt_to;
    }
    trees_.clear();

    if (varden_tool::set_client_address(request.get(), data.ip != nullptr ? data.ip : "") != 0)
        input_error("Invalid IP address.");
    if (data.helo != nullptr && SPF_request_set_helo(request.get(), data.helo) != 0)
        input_error("Invalid HELO domain.");
    if (data.sender != nullptr && SPF_request_set_sender(request.get(), data.sender) != 0)
        input_error("Invalid envelope from address.");

    SPF_response_t *first = nullptr;
    SPF_errcode_t code = query_.helo_identity != 0
                             ? SPF_request_query_helo(request.get(), &first)
                             : SPF_request_query_sender(request.get(), &first);
    Response main(first);
    if (query_.debug != 0) debug_report(debug_out(), server_, "Main query", main.get());
    if (query_failed(server_, code, main.get()))
        call_failed(query_.helo_identity != 0 ? "Failed to query HELO" : "Failed to query MAIL-FROM",
                    code, main.get());
    result_text_.assign(result_name(server_, result_of(main.get())));
    keep_trace(main.get());

    if (data.rcpt_to != nullptr && data.rcpt_to[0] != '\0') {
        char *item = data.rcpt_to;
        for (;;) {
            if (result_of(main.get()) == SPF_RESULT_PASS) break;
            char *end = item + strcspn(item, ",;");
            bool last = *end == '\0';
            *end = '\0';
            SPF_response_t *secondary = nullptr;
            code = SPF_request_query_secondary_mx(request.get(), &secondary, item);
            add_secondary(main, "2mx query", "Failed to query RCPT-TO", code, secondary);
            if (last) break;
            item = end + 1;
        }
    }

    if (query_.guess != nullptr) {
        SPF_response_t *secondary = nullptr;
        code = SPF_request_query_given_record(request.get(), &secondary, query_.guess);
        add_secondary(main, "fallback query", "Failed to query best-guess", code, secondary);
    }

    if (query_.json) {
        json_.response = main.get();
        const std::string line = check_json(json_);
        fputs(line.c_str(), out_);
        fputc('\n', out_);
    } else {
        varden_tool::put_check_lines(out_, result_text_.c_str(), main.get());
        if (SPF_server_get_rfc7208(server_)) varden_tool::put_auth_results_line(out_, main.get());
        // The trees are plain ASCII already: every stranger byte is escaped.
        for (const std::string &tree : trees_) fputs(tree.c_str(), out_);
    }
    return result_of(main.get());
}

struct SetUp {
    int status;              // 255 when a setting was refused, else 0
    bool local_policy_set;  // -local was given and compiled
};

// Server set-up in its fixed order.
SetUp set_up(SPF_server_t *server, const QueryOptions &query, FILE *out) {
    SetUp done{0, false};
    // First, so the local policy below is read by the mode's grammar.
    if (query.rfc7208 != 0) SPF_server_set_rfc7208(server, 1);
    // The codes of these three setters carry nothing to act on.
    SPF_server_set_receiving_domain(server, query.name);
    if (query.sanitize != 0) SPF_server_set_sanitize(server, query.sanitize);
    if (query.max_lookups != 0) SPF_server_set_max_dns_lookups(server, query.max_lookups);
    if (query.timeout_seconds >= 0) SPF_server_set_check_timeout(server, query.timeout_seconds * 1000);
    if (!query.fetch_ahead) SPF_server_set_fetch_ahead(server, 0);

    if (query.local_policy != nullptr) {
        SPF_response_t *response = nullptr;
        SPF_errcode_t code =
            SPF_server_set_local_policy(server, query.local_policy, query.trusted, &response);
        Response held(response);
        if (code != 0) {
            error_report(out, "Error setting local policy", code, held.get());
            done.status = kStopStatus;
        } else {
            done.local_policy_set = true;
        }
    }
    if (query.explanation != nullptr) {
        SPF_response_t *response = nullptr;
        SPF_errcode_t code = SPF_server_set_explanation(server, query.explanation, &response);
        Response held(response);
        if (code != 0) {
            error_report(out, "Error setting default explanation", code, held.get());
            done.status = kStopStatus;
        }
    }
    return done;
}

// One batch line: a data line is checked, a blank or comment line echoed
// with -keep-comments. One at a time it writes to the program's streams;
// in a batch window to the streams of its worker's capture.
class BatchLineWorker : public LineWorker {
public:
    BatchLineWorker(SPF_server_t *server, const QueryOptions &query, bool apply_local_policy,
                    bool keep_comments, FILE *out, FILE *err)
        : checker_(server, query, apply_local_policy, out, err), keep_comments_(keep_comments), out_(out) {}

    std::optional<int> run(char *text, size_t length) override {
        BatchLine line = split_batch_line(text, length);
        if (!line.is_data) {
            if (keep_comments_) {
                varden_tool::put_text(out_, text, line.echo_length);
                fputc('\n', out_);
            }
            return std::nullopt;
        }
        return checker_.check(QueryData{line.ip, line.sender, line.helo, line.rcpt_to});
    }

private:
    Checker checker_;
    bool keep_comments_;
    FILE *out_;
};

// Hands each line of `in` to take(const varden_tool::Line &) as soon as it
// is complete. A line ends at LF and its text at its first CR; a line that
// fills a read's buffer (kBatchLineBuffer - 1 bytes) goes out as it is,
// and the rest of it arrives as lines of their own. The last line counts
// without its LF. `in` is read through its file descriptor only. Before a
// read that would wait, `out` is flushed when flush_before_wait is set.
template <class Take>
void read_batch(FILE *in, FILE *out, bool flush_before_wait, Take &&take) {
    varden_tool::LineFramer lines(varden_tool::LineRules{
        kBatchLineBuffer - 1, varden_tool::LineRules::Overlong::kSplit, varden_tool::LineRules::Cr::kCut,
        varden_tool::LineRules::Nul::kKeep});
    varden_tool::Line line;
    std::vector<char> chunk(kBatchReadChunk);
    const int fd = fileno(in);
    for (;;) {
        if (flush_before_wait && !input_waiting(fd)) fflush(out);
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view bytes(chunk.data(), static_cast<size_t>(n));
        while (lines.next(bytes, &line)) take(line);
    }
    if (lines.finish(&line)) take(line);
}

// The batch one line at a time; returns the status of the last data line,
// or `status` when there was none. Each line is checked as soon as it is
// complete, and the answers are written before the next read would wait,
// so a writer that waits for them gets them.
int run_batch(BatchLineWorker &worker, FILE *in, FILE *out, int status) {
    read_batch(in, out, true, [&](const varden_tool::Line &framed) {
        char buf[kBatchLineBuffer];  // the text is at most kBatchLineBuffer - 1 bytes
        memcpy(buf, framed.text.data(), framed.text.size());
        buf[framed.text.size()] = '\0';
        if (std::optional<int> set = worker.run(buf, framed.text.size())) status = *set;
    });
    fflush(out);
    return status;
}

// Open files a checking thread may hold: its resolver's UDP and TCP
// sockets to each of a few servers. The rest of the program keeps a few
// more.
constexpr rlim_t kFilesPerThread = 4;
constexpr rlim_t kFilesOfTheProgram = 32;

// The threads a batch of `width` lines in flight may run. A thread whose
// resolver cannot open a socket would answer "temporary failure" where
// one line at a time answers: so the threads fit the open-file limit,
// whose soft value is raised towards the hard one as far as they need.
int batch_threads(int width) {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return width;
    const rlim_t want = kFilesOfTheProgram + kFilesPerThread * static_cast<rlim_t>(width);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < want) {
        struct rlimit raised = files;
        raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? want : std::min(want, files.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= want) return width;
    if (files.rlim_cur <= kFilesOfTheProgram + kFilesPerThread) return 1;
    return static_cast<int>((files.rlim_cur - kFilesOfTheProgram) / kFilesPerThread);
}

// The batch with `width` lines in flight (batch_window.h): the same output
// in the same order, and the status of the last data line.
int run_batch_window(int width, const LineWorkerMaker &make_worker, FILE *in, FILE *out, FILE *err,
                     int status) {
    BatchWindow window(width, batch_threads(width), make_worker, out, err);
    read_batch(in, out, false, [&](const varden_tool::Line &framed) { window.add(framed.text); });
    return window.finish(status);
}

}  // namespace

int run_queries(Options *options, FILE *out, FILE *err) {
    const QueryOptions &query = options->query;
    hold_output(out);
    varden_tool::Server server(SPF_server_new(varden_tool::dns_stack(query.resolver), query.debug));
    if (!query.dns_servers.empty() &&
        SPF_server_set_dns_servers(server.get(), query.dns_servers.c_str()) != SPF_E_NONE) {
        fprintf(err, "Invalid DNS server list %s: give ADDR[:PORT] entries\n", query.dns_servers.c_str());
        return kStopStatus;
    }
    SetUp done = set_up(server.get(), query, out);

    if (options->file == nullptr) {
        const QueryData &data = options->data;
        if (data.ip == nullptr || (data.sender == nullptr && data.helo == nullptr)) {
            print_short_usage(err_after(out, err));
            return kStopStatus;
        }
        Checker checker(server.get(), query, done.local_policy_set, out, err);
        const int status = checker.check(data);
        fflush(out);
        return status;
    }

    bool from_stdin = strcmp(options->file, "-") == 0;
    FILE *in = from_stdin ? stdin : fopen(options->file, "r");
    if (in == nullptr) {
        fprintf(err_after(out, err), "Could not open: %s\n", options->file);
        return kStopStatus;
    }
    int status;
    if (options->concurrency <= 1) {
        BatchLineWorker worker(server.get(), query, done.local_policy_set, options->keep_comments, out, err);
        status = run_batch(worker, in, out, done.status);
    } else {
        LineWorkerMaker make_worker = [&](FILE *check_out, FILE *check_err) {
            return std::unique_ptr<LineWorker>(new BatchLineWorker(
                server.get(), query, done.local_policy_set, options->keep_comments, check_out, check_err));
        };
        status = run_batch_window(options->concurrency, make_worker, in, out, err, done.status);
    }
    if (!from_stdin) fclose(in);
    return status;
}

}  // namespace vardenask
