#!/usr/bin/python3
# Reads vardenask -json -trace output (JSON Lines) with Python's json module
# (with --trace: one trace object per line, as vardend's trace= values)
# and prints, per check, what a program reading the trace sees:
#   check <domain> <result> <rfc7208 result>
#   lookup <name> <TYPE> <outcome> [<answers>] cached|asked (bytes outside
#     printable ASCII, and backslashes, as \xHH)
#   explanation <hex of the explanation's bytes>
# Every JSON string holds the bytes \u0000-\u00ff; they are printed as hex
# where they may be stranger bytes, so a test can compare them exactly.
import json
import sys


def shown(text):
    return "".join(c if 32 <= ord(c) < 127 and c != "\\" else "\\x%02x" % ord(c) for c in text)


def walk(step, out):
    kind = step["kind"]
    if kind == "lookup":
        answers = ",".join(shown(a) for a in step["answers"])
        out.append("lookup %s %s %s [%s] %s" % (
            step["name"], step["type"], step["outcome"], answers,
            "cached" if step["cached"] else "asked"))
        if not isinstance(step["ms"], int) or step["ms"] < 0:
            raise SystemExit("bad ms in " + json.dumps(step))
    elif kind == "explanation":
        out.append("explanation " + step["text"].encode("latin-1").hex())
    for child in step.get("steps", []):
        walk(child, out)


def main():
    if sys.argv[1:] == ["--trace"]:
        # One trace object per line (vardend's trace= values).
        for line in sys.stdin:
            trace = json.loads(line)
            out = ["trace %s %s cut=%s" % (trace["domain"], trace["form"], trace["steps_cut"])]
            walk(trace, out)
            print("\n".join(out))
        return
    for line in sys.stdin:
        check = json.loads(line)
        out = ["check %s %s %s" % (check["sender"], check["result"], check["rfc7208_result"])]
        for trace in check.get("trace", []):
            walk(trace, out)
        print("\n".join(out))


main()
