// Runs the real vardend as a child process and talks to it over loopback
// sockets. Every wait is bounded so a broken daemon fails a test instead
// of hanging it.
#ifndef VARDEN_TESTS_SYSTEM_VARDEND_PROCESS_H
#define VARDEN_TESTS_SYSTEM_VARDEND_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vdt {

// A private temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A loopback port free for both UDP and TCP when asked.
int free_port();

// One daemon process with its standard output and error in files.
class Daemon {
  public:
    // Hook run in the child just before exec (e.g. to change user).
    using ChildSetup = std::function<void()>;

    Daemon(std::vector<std::string> args, ChildSetup setup = nullptr);
    // Another program of ours (vardenmilter) run the same way.
    Daemon(const std::string &program, std::vector<std::string> args, ChildSetup setup = nullptr);
    ~Daemon();  // ends the daemon if it still runs
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    pid_t pid() const { return pid_; }
    // Waits until standard error holds `text`; false when the daemon ended
    // or 10 s passed first.
    bool wait_for_stderr(const std::string &text);
    // Waits until standard output holds `text` (echo lines come after the
    // reply is ready, so a test may have to wait for them).
    bool wait_for_stdout(const std::string &text);
    // Waits for the daemon to end by itself (10 s at most, or `seconds`)
    // and returns its exit status, or -1 when it did not end normally in
    // time.
    int wait_exit(int seconds = 10);
    std::string out() const;
    std::string err() const;

  private:
    bool wait_for(const std::string &file, const std::string &text);

    TempDir dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Runs the daemon to its end and gives status, standard output and error.
struct Finished {
    int status;
    std::string out;
    std::string err;
};
// A ChildSetup for daemons whose echo lines no test reads: standard output
// goes to /dev/null, so thousands of requests leave no file behind.
void output_to_null();

Finished run_to_exit(std::vector<std::string> args, Daemon::ChildSetup setup = nullptr);
Finished run_to_exit(const std::string &program, std::vector<std::string> args,
                     Daemon::ChildSetup setup = nullptr, int seconds = 10);

// The reply lines of a request without ip=.
inline const std::string kNoIp = "result=unknown\nreason=No IP address given\n";

// This host's name, as the daemon's header comments give it.
std::string hostname();

// The reply for a client on the local host: a pass without any lookup.
std::string localhost_pass(const std::string &sender);

// One datagram to 127.0.0.1:port and the one datagram answering it ("" on
// timeout), sent from the loopback address `from`.
std::string ask_udp(int port, const std::string &request, const char *from = "127.0.0.1");

// A stream connection to 127.0.0.1:port, or to a UNIX-domain socket.
class Connection {
  public:
    // From the local address `from` (any loopback address) when given.
    static Connection tcp(int port, const char *address = "127.0.0.1", const char *from = nullptr);
    static Connection unix_domain(const std::string &path);
    Connection(Connection &&other) noexcept;
    ~Connection();

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(const std::string &bytes);
    void shutdown_write();
    // Reads until `bytes` bytes have come (or end of input, or 10 s).
    std::string read_bytes(size_t bytes);
    // Reads until end of input (or 10 s).
    std::string read_all();

  private:
    explicit Connection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The whole conversation: send, close the sending side, read everything.
std::string ask_stream(Connection c, const std::string &request);

// A Postfix policy conversation: Postfix never half-closes (the policy
// service drops the requests of a client that did), so the requests are
// sent and their replies read, one per complete request (each ends with
// an empty line), before the connection closes.
std::string ask_policy(Connection c, const std::string &requests);
// The replies to `count` policy requests (or what came within the bound).
std::string read_policy_replies(Connection &c, size_t count);

std::string read_file(const std::string &path);

}  // namespace vdt

#endif
