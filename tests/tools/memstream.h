// A FILE that collects what is written to it, for tests of printing code.
#ifndef VARDEN_TESTS_TOOLS_MEMSTREAM_H
#define VARDEN_TESTS_TOOLS_MEMSTREAM_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace vt {

class MemStream {
  public:
    MemStream() : file_(open_memstream(&data_, &size_)) {}
    ~MemStream() {
        fclose(file_);
        free(data_);
    }
    MemStream(const MemStream &) = delete;
    MemStream &operator=(const MemStream &) = delete;

    FILE *file() { return file_; }
    // Everything written so far.
    std::string text() {
        fflush(file_);
        return std::string(data_, size_);
    }

  private:
    char *data_ = nullptr;
    size_t size_ = 0;
    FILE *file_;
};

}  // namespace vt

#endif
