// What Python's json module reads in trace JSON: see trace_read.h.
#include "system/trace_read.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace vt {

std::string trace_read(const std::string &json_lines, bool traces_only) {
    char path[] = "/tmp/varden-trace.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    const bool written = write(fd, json_lines.data(), json_lines.size()) ==
                         static_cast<ssize_t>(json_lines.size());
    close(fd);
    EXPECT_TRUE(written);
    // The reader runs outside any test wrapper (valgrind is for our
    // programs, not for Python).
    const std::string command = std::string("/usr/bin/python3 '") + VARDEN_TRACE_READ + "'" +
                                (traces_only ? " --trace" : "") + " < '" + path + "'";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << command << "\n" << json_lines;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    unlink(path);
    return out;
}

}  // namespace vt
