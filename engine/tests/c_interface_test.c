/* The public header compiled as C11 and linked with C linkage. */
#include "qv_engine.h"

#include <stdio.h>
#include <string.h>

/* Runs the C interface with a bad descriptor, a missing file index and NULL frees. Mismatches only
   add to failures, so later checks still run, and the exit status is 1 if there were any. */
int main(void)
{
    const char* version = qv_engine_version();
    char* probe = qv_probe_fd(-1);
    int failures = 0;
    if (strcmp(version, "0.1.0") != 0) {
        fprintf(stderr, "version: %s\n", version);
        ++failures;
    }
    if (probe == NULL || strcmp(probe, "{\"ok\":false,\"error\":\"invalid descriptor\"}") != 0) {
        fprintf(stderr, "probe: %s\n", probe ? probe : "(null)");
        ++failures;
    }
    qv_string_free(probe);
    qv_string_free(NULL);

    /* A failed scan is expected to yield a session that answers calls: the file list carries the
       error, and save and read of index 0 fail. */
    QvSession* session = qv_scan_fd(-1, NULL, NULL);
    char* files = qv_session_files(session);
    if (files == NULL || strcmp(files, "{\"ok\":false,\"error\":\"invalid descriptor\"}") != 0) ++failures;
    qv_string_free(files);
    char* saved = qv_session_save(session, 0, "/tmp");
    if (saved == NULL || strcmp(saved, "{\"ok\":false,\"error\":\"no such file in this scan\"}") != 0) ++failures;
    qv_string_free(saved);
    uint8_t byte = 0;
    if (qv_session_read(session, 0, 0, &byte, 1) != -1) ++failures;
    qv_session_free(session);
    qv_session_free(NULL);

    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
