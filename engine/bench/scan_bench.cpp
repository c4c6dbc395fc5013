// scan_bench: one whole scan of a disk or image through the engine's C
// interface, exactly as the application runs it (metadata of every volume,
// then carving), with the listing document built as the application builds
// it. Prints one line for the benchmark suite (tools/bench/run.sh):
//
//   scan_bench PATH     ->  {"found":N,"scan_seconds":S,"first_found_seconds":F}
//
// F is the time until the scan first handed out something it found (a name
// from a metadata walk or a settled file), asked for every 10 ms from a second
// thread as the application asks; null when it found nothing.
//
// Wall time and peak memory are measured from outside (GNU time), so they
// include everything the process does.
#include "qv_engine.h"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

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
    QvScanControl* control = qv_control_new();
    std::atomic<bool> ended{false};
    double first_found = -1;
    std::thread watch([&] {
        while (first_found < 0) {
            const bool last = ended.load();
            char* batch = qv_control_take_found(control);
            const std::string_view text = batch != nullptr ? batch : "";
            if (text.find("\"index\":") != std::string_view::npos)
                first_found = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            qv_string_free(batch);
            if (last) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    QvSession* session = qv_scan_fd_controlled(fd, nullptr, nullptr, control);
    ended = true;
    watch.join();
    qv_control_free(control);
    ::close(fd);
    char* document = qv_session_files(session);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = document != nullptr && std::strncmp(document, "{\"ok\":true", 10) == 0;
    if (ok) {
        std::printf("{\"found\":%zu,\"scan_seconds\":%.3f,\"first_found_seconds\":", count_files(document), seconds);
        if (first_found < 0)
            std::printf("null}\n");
        else
            std::printf("%.3f}\n", first_found);
    } else {
        std::fprintf(stderr, "scan_bench: %s\n", document != nullptr ? document : "no answer");
    }
    qv_string_free(document);
    qv_session_free(session);
    return ok ? 0 : 1;
}
