// Helpers of the programs' unit tests: a stream that collects what is written
// to it, an argv made from strings, and a file holding a given text.
#ifndef VARDEN_TESTS_SUPPORT_TOOL_TEST_SUPPORT_H
#define VARDEN_TESTS_SUPPORT_TOOL_TEST_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

namespace vt {

// A FILE that collects what is written to it.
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

// argv for a parser: the program name, then the arguments, then NULL.
class Argv {
  public:
    Argv(const char *program, std::vector<std::string> args) : words_(std::move(args)) {
        words_.insert(words_.begin(), program);
        for (auto &w : words_) pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

// A file holding `text` (a configuration file, say) in a private
// temporary folder; both are removed with the object.
class TextFile {
  public:
    TextFile(const std::string &text, const std::string &name = "test.conf") {
        char tmpl[] = "/tmp/varden-test.XXXXXX";
        const char *made = mkdtemp(tmpl);
        dir_ = made != nullptr ? made : "/nonexistent";
        path_ = dir_ + "/" + name;
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TextFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string dir_, path_;
};

}  // namespace vt

#endif
