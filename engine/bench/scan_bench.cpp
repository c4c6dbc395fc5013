// scan_bench: one whole scan of a disk or image through the engine's C
// interface, exactly as the application runs it (metadata of every volume,
// then carving), with the listing document built as the application builds
// it. Prints one line for the benchmark suite (tools/bench/run.sh):
//
//   scan_bench PATH     ->  {"found":N,"scan_seconds":S}
//
// Wall time and peak memory are measured from outside (GNU time), so they
// include everything the process does.
#include "qv_engine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// Each file object of the listing carries exactly one "index" key.
std::size_t count_files(std::string_view document)
{
    constexpr std::string_view key = "{\"index\":";
    std::size_t count = 0;
    for (std::size_t at = document.find(key); at != std::string_view::npos; at = document.find(key, at + key.size())) {
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: scan_bench PATH\n", stderr);
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "scan_bench: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    QvSession* session = qv_scan_fd(fd, nullptr, nullptr);
    ::close(fd);
    char* document = qv_session_files(session);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = document != nullptr && std::strncmp(document, "{\"ok\":true", 10) == 0;
    if (ok) {
        std::printf("{\"found\":%zu,\"scan_seconds\":%.3f}\n", count_files(document), seconds);
    } else {
        std::fprintf(stderr, "scan_bench: %s\n", document != nullptr ? document : "no answer");
    }
    qv_string_free(document);
    qv_session_free(session);
    return ok ? 0 : 1;
}
