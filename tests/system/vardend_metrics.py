#!/usr/bin/python3
"""Scrapes vardend's metrics endpoint and prints every sample it parses.

    vardend_metrics.py PORT

Reads http://127.0.0.1:PORT/metrics and parses it with the Prometheus
client library's own text parser; prints one line per sample,
"name{label="value",...} value", labels sorted, so a test can compare
lines. A text the parser rejects ends the script with status 1.
"""
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    port = int(sys.argv[1])
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as reply:
        if reply.status != 200:
            print("status %d" % reply.status)
            return 1
        kind = reply.headers.get("Content-Type", "")
        text = reply.read().decode("utf-8")
    print("content-type " + kind)
    for family in text_string_to_metric_families(text):
        print("family %s %s" % (family.name, family.type))
        for sample in family.samples:
            labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
            print("%s{%s} %g" % (sample.name, labels, sample.value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
