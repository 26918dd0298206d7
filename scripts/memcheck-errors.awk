# Prints the errors of one valgrind XML report readably: kind, what, and
# the first frames (function file:line) of each.
/<error>/ { inerr = 1; frames = 0; next }
/<\/error>/ { inerr = 0; print ""; next }
inerr && /<kind>/ { s = $0; gsub(/.*<kind>|<\/kind>.*/, "", s); printf "%s: ", s }
inerr && /<text>|<what>/ { s = $0; gsub(/.*<(text|what)>|<\/(text|what)>.*/, "", s); print s }
inerr && /<fn>/ { fn = $0; gsub(/.*<fn>|<\/fn>.*/, "", fn) }
inerr && /<file>/ { f = $0; gsub(/.*<file>|<\/file>.*/, "", f) }
inerr && /<line>/ {
    l = $0; gsub(/.*<line>|<\/line>.*/, "", l)
    if (frames++ < 10) printf "    %s %s:%s\n", fn, f, l
}
