#!/usr/bin/python3
"""Reads Authentication-Results header lines the way a mail filter does.

Each line of standard input is one unfolded "Authentication-Results:" header
line. For each, python3-authres (the parser mail filters use) reads it and
this prints what a reader gets, one line:

    id=<authserv-id> | <method>=<result> [reason=<reason>] <ptype>.<property>=<value> ...

or "error: <what the parser said>" when it does not parse. Values are shown
with their quoted-pairs undone (authres leaves them in), so the line shows
exactly the text a reader recovers; a forged property or result would show
up as an extra item.
"""
import re
import sys

import authres


def unquote(value):
    # A token, dot-atom or domain never holds a backslash: any backslash is
    # the start of a quoted-pair.
    return re.sub(r"\\(.)", r"\1", value)


def describe(line):
    try:
        header = authres.AuthenticationResultsHeader.parse(line)
    except Exception as e:  # the parser raises its own SyntaxError and others
        return "error: %s" % (e.args[0] if e.args else type(e).__name__)
    items = ["id=%s" % header.authserv_id]
    for result in header.results:
        items.append("|")
        items.append("%s=%s" % (result.method, result.result))
        if result.reason:
            items.append("reason=%s" % unquote(result.reason))
        for p in result.properties:
            items.append("%s.%s=%s" % (p.type, p.name, unquote(p.value)))
    return " ".join(items)


def main():
    for line in sys.stdin.read().splitlines():
        print(describe(line))


if __name__ == "__main__":
    main()
