/*
 * replay_main: runs a fuzz target over saved inputs without libFuzzer.
 *
 * What it does: for each argument (a file, or a directory whose regular
 * files are taken in name order) reads the whole file and hands it to
 * LLVMFuzzerTestOneInput, the way libFuzzer replays a corpus. A target
 * that finds a broken property aborts, so a failing input fails the run.
 * Owns: the bytes of the input being replayed.
 * Trust: the inputs are hostile by design; this file only reads them.
 * Limits: none; corpus files are small.
 * Errors: exit status 1 when an argument cannot be read or no input was
 * found at all (an empty corpus would make the test prove nothing).
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fs = std::filesystem;

namespace {

// Reads one file and runs the target on it; false when it cannot be read.
bool replay_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A heap copy of exactly the input's size, so AddressSanitizer sees
    // any read past its end, as under libFuzzer.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    size_t replayed = 0;
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        fs::path arg(argv[i]);
        std::vector<fs::path> files;
        if (fs::is_directory(arg, ec)) {
            for (const auto &entry : fs::directory_iterator(arg, ec))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const auto &f : files) {
            if (!replay_file(f)) {
                fprintf(stderr, "replay: cannot read %s\n", f.c_str());
                return 1;
            }
            replayed++;
        }
    }
    if (replayed == 0) {
        fprintf(stderr, "replay: no inputs given\n");
        return 1;
    }
    printf("replay: %zu inputs ran clean\n", replayed);
    return 0;
}
