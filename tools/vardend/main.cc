// vardend: the SPF query daemon. Parse the options, run, exit.
#include <cstdio>
#include <cstdlib>

#include "daemon.h"
#include "options.h"

int main(int argc, char **argv) {
    vardend::Config config;
    vardend::ParseOutcome parsed = vardend::parse_options(argc, argv, config, stdout, stderr);
    if (!parsed.run) return parsed.status;
    int status = vardend::run_daemon(config);
    // Workers may still be running: end without running destructors
    // under their feet.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
