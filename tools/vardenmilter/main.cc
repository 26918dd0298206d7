// vardenmilter: SPF checks for MTAs that speak the milter protocol.
// Parse the options, run, exit.
#include <cstdio>
#include <cstdlib>

#include "options.h"
#include "service.h"

int main(int argc, char **argv) {
    vardenmilter::Settings settings;
    vardenmilter::ParseOutcome parsed =
        vardenmilter::parse_options(argc, argv, &settings, stdout, stderr);
    if (!parsed.run) return parsed.status;
    int status = vardenmilter::run_service(settings);
    // libmilter's connection threads may still be finishing when smfi_main
    // returns: end without running destructors under their feet.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
