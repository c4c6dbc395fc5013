// qv-engine: a developer's window onto the engine. Each command prints exactly
// what the engine answers, so a document can be checked by hand or by a test.
//
//   qv-engine probe PATH
//   qv-engine scan PATH
//   qv-engine scan --peak PATH    the same, then this process's peak memory on stderr
//   qv-engine save PATH INDEX... DIR
//   qv-engine carve PATH [START END]
#include "carve.h"
#include "found.h"
#include "qv_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: qv-engine probe PATH\n"
               "       qv-engine scan [--peak] PATH\n"
               "       qv-engine save PATH INDEX... DIR\n"
               "       qv-engine carve PATH [START END]\n",
               stderr);
    return 2;
}

// Disks and images are only ever opened for reading.
int open_read_only(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::fprintf(stderr, "qv-engine: %s: %s\n", path, std::strerror(errno));
    return fd;
}

bool print_document(char* document)
{
    if (document == nullptr) return false;
    std::puts(document);
    const bool ok = std::strncmp(document, "{\"ok\":true", 10) == 0;
    qv_string_free(document);
    return ok;
}

int probe(const char* path)
{
    const int fd = open_read_only(path);
    if (fd < 0) return 1;
    const bool ok = print_document(qv_probe_fd(fd));
    ::close(fd);
    return ok ? 0 : 1;
}

int scan(const char* path)
{
    const int fd = open_read_only(path);
    if (fd < 0) return 1;
    QvSession* session = qv_scan_fd(fd, nullptr, nullptr);
    ::close(fd);
    const bool ok = print_document(qv_session_files(session));
    qv_session_free(session);
    return ok ? 0 : 1;
}

int save(const char* path, const std::vector<std::uint64_t>& indices, const char* folder)
{
    const int fd = open_read_only(path);
    if (fd < 0) return 1;
    QvSession* session = qv_scan_fd(fd, nullptr, nullptr);
    ::close(fd);
    bool ok = true;
    for (const std::uint64_t index : indices) ok = print_document(qv_session_save(session, index, folder)) && ok;
    qv_session_free(session);
    return ok ? 0 : 1;
}

// The carved files of the byte range [start, end) as a JSON array of file
// objects; the whole source without a range.
int carve(const char* path, std::optional<std::pair<std::uint64_t, std::uint64_t>> range)
{
    auto source = qv::FileSource::open(path);
    if (!source.has_value()) {
        std::fprintf(stderr, "qv-engine: %s: %s\n", path, source.error().text().c_str());
        return 1;
    }
    const std::uint64_t start = range ? range->first : 0;
    const std::uint64_t end = range ? range->second : source->size();
    const std::vector<qv::FoundFile> files = qv::carve_raw(*source, start, end);
    std::puts(("[" + qv::files_json(files) + "]").c_str());
    return 0;
}

// The most memory this process has held, in KiB, as the kernel counts it
// for this program alone (not for whatever process started it).
long peak_kib()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

bool parse_index(const char* text, std::uint64_t& out)
{
    if (*text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text == '-') return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    if (command == "probe" && argc == 3) return probe(argv[2]);
    if (command == "scan" && argc == 3) return scan(argv[2]);
    if (command == "scan" && argc == 4 && std::string_view{argv[2]} == "--peak") {
        const int status = scan(argv[3]);
        std::fprintf(stderr, "qv-engine: peak %ld KiB\n", peak_kib());
        return status;
    }
    if (command == "save" && argc >= 5) {
        std::vector<std::uint64_t> indices;
        for (int i = 3; i < argc - 1; ++i) {
            std::uint64_t index = 0;
            if (!parse_index(argv[i], index)) return usage();
            indices.push_back(index);
        }
        return save(argv[2], indices, argv[argc - 1]);
    }
    if (command == "carve" && argc == 3) return carve(argv[2], std::nullopt);
    if (command == "carve" && argc == 5) {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        if (!parse_index(argv[3], start) || !parse_index(argv[4], end) || end < start) return usage();
        return carve(argv[2], std::pair{start, end});
    }
    return usage();
}
