#!/usr/bin/env python3
"""The comparison point of bench/pyspf/run-pyspf.sh: reads vardenask batch
lines (ip sender helo) and checks each with Debian's python3-spf through its
public check2() call, in one process, printing one result a line. Used as
an opaque baseline run as a process; it is no part of the test suite."""
import sys

import spf

for line in sys.stdin:
    fields = line.split()
    if len(fields) < 2 or fields[0].startswith("#"):
        continue
    helo = fields[2] if len(fields) > 2 else "mail.example.org"
    result, _ = spf.check2(i=fields[0], s=fields[1], h=helo)
    print(result)
