// What vardend --help prints: the flags list of old, exact, then every
// other option in its form. Shared by the option tests and the start-up
// tests that run the program.
#ifndef VARDEN_TESTS_SUPPORT_VARDEND_FLAGS_H
#define VARDEN_TESTS_SUPPORT_VARDEND_FLAGS_H

namespace vt {

inline constexpr char kVardendFlags[] =
    "Flags\n\t-tcpport\n\t-udpport\n\t-path\n\t-pathuser\n\t-pathgroup\n\t-pathmode\n"
    "\t-setuser\n\t-setgroup\n\t-help\n"
    "\t-debug\n\t-address\n\t-workers\n\t-policy-workers\n\t-client-share\n\t-policy-client-share\n\t-queue-wait\n\t-max-connections\n\t-idle-timeout\n\t-metrics-port\n"
    "\t-check-timeout\n\t-rfc7208\n\t-config\n\t-version\n\t-resolver\n\t-nameserver\n\t-fetch-ahead\n"
    "\t-policy-port\n\t-policy-path\n"
    "\t-policy-stdio\n\t-policy-reject\n\t-policy-defer\n\t-policy-skip\n\t-policy-state\n"
    "\t-authserv-id\n\t-policy-helo-reject\n\t-policy-helo-defer\n\t-policy-skip-helo\n"
    "\t-policy-trusted-forwarders\n\t-policy-skip-senders\n\t-policy-dry-run\n\t-policy-header\n"
    "\t-policy-reply-text\n\t-policy-syslog\n";

}  // namespace vt

#endif
