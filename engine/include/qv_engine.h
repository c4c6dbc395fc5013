/*
 * Quorvik recovery engine: the C interface.
 *
 * The engine reads a disk or disk image through a descriptor that the caller
 * opened read-only, and answers with JSON documents. Every document begins
 * with "ok": success documents are {"ok":true,...}, failures are exactly
 * {"ok":false,"error":"<message>"}.
 *
 * Ownership: every char* returned by the engine, except qv_engine_version(),
 * belongs to the caller until it is passed to qv_string_free() exactly once.
 * Session handles belong to the caller until qv_session_free().
 *
 * Threads: the engine starts no threads and keeps no global state. Different
 * sessions and probes may run on different threads at once; calls on one
 * session must be serialised by the caller.
 */
#ifndef QV_ENGINE_H
#define QV_ENGINE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque scan session. */
typedef struct QvSession QvSession;

/* An opaque handle on a running scan (qv_control_new). */
typedef struct QvScanControl QvScanControl;

/*
 * Progress callback, called on the scanning thread in the middle of a read.
 * done is a byte position on the source (strictly increasing across calls),
 * total the source's size in bytes. Answer true to go on, false to cancel:
 * every further read of the scan then fails and qv_scan_fd returns soon.
 * user_data is passed back unchanged and never dereferenced by the engine.
 */
typedef bool (*qv_progress_fn)(void* user_data, uint64_t done, uint64_t total);

/*
 * The engine's version text, "0.1.0". Static storage: never free it.
 * Any thread.
 */
const char* qv_engine_version(void);

/*
 * Reads the partition layout of the disk or image open on fd (read only; the
 * engine works on its own duplicate and closes it before returning). Answers
 *   {"ok":true,"size":N,"scheme":"none|mbr|gpt|unrecognised","volumes":[...]}
 * or a failure document ("invalid descriptor", an operating-system error,
 * "unexpected end of file", ...). NULL only when memory for the answer
 * runs out. The caller owns the result (qv_string_free). Any thread.
 */
char* qv_probe_fd(int32_t fd);

/*
 * Scans the whole disk or image open on fd, blocking the calling thread until
 * the scan ends. The engine keeps its own close-on-exec duplicate of fd for
 * later saves; the caller may close fd as soon as this returns. progress may
 * be NULL (then the scan cannot be cancelled). A failure or a cancellation
 * is recorded in the session; NULL only when memory runs out even for a
 * failed session. The caller owns the session
 * (qv_session_free).
 */
QvSession* qv_scan_fd(int32_t fd, qv_progress_fn progress, void* user_data);

/*
 * The listing document of a session:
 *   {"ok":true,"cancelled":false,"files":[{"index":0,"path":...,"size":...,
 *    "origin":...,"quality":...,"modified":{...}|null},...]}
 * A file still in use on a volume that only the boot-sector search found
 * carries "lostVolume":true after "modified"; the key is absent otherwise.
 * A file whose name in "path" holds a guessed first letter (a deleted FAT
 * short name, whose first byte the deletion overwrote) carries, last,
 * "foundName" with the name as it was found on disk ("_MG_0007.JPG" where
 * "path" ends in "IMG_0007.JPG"); the key is absent otherwise.
 * When the disk failed reads during the scan, the document ends with
 * "unreadableBytes":N, the bytes of the failed reads (each byte once however
 * often it was asked for), after any "degraded" list; absent otherwise.
 * Or the failure document of a failed scan. NULL session gives
 * {"ok":false,"error":"no session"}. Does not change the session; may be
 * called any number of times. The caller owns the result (qv_string_free).
 */
char* qv_session_files(const QvSession* session);

/*
 * Copies file number index of the session below the folder destination
 * (UTF-8), at its cleaned former path. Answers {"ok":true,"path":"<written>"}
 * or a failure document ("missing argument" for a NULL session or
 * destination, "no such file in this scan", or an operating-system error as
 * strerror() words it, so that a full disk reads exactly as strerror(ENOSPC)
 * or strerror(EDQUOT)). The caller owns the result (qv_string_free). Not to
 * be called on one session from two threads at once.
 *
 * The destination is opened as given, links included, and made with its
 * missing parents. Below it nothing is ever reached through a symbolic link:
 * each folder and the file are opened relative to the folder above, so paths
 * of any depth save. Path components are cleaned (control characters,
 * direction overrides and other invisible characters become "_") and cut to
 * at most 255 bytes at a character boundary, keeping the extension. Nothing
 * is overwritten: a name held by anything (a file, a folder, a link, a
 * device) is numbered "name (2).ext", "photos (2)" and so on, with no limit;
 * the session remembers the next number per folder and name, so many files
 * of one name cost one attempt each. Runs without stored data are written as
 * holes. A failed copy, a full disk included, leaves no partial file.
 */
char* qv_session_save(QvSession* session, uint64_t index, const char* destination);

/*
 * Reads up to length bytes of file number index of the session, from offset
 * within the file, into buffer (which the caller owns and which must hold
 * length bytes), the way qv_session_save would write them: runs without
 * stored data read as zeros. Lets the host look at the start of a file (a
 * photo's date, a thumbnail) without writing a copy anywhere. Answers the
 * number of bytes placed, fewer than length only at the end of the file
 * (0 at or past it), or -1 for a NULL session or buffer, an index not in the
 * scan, or a read that failed. Not to be called on one session from two
 * threads at once, nor beside qv_session_save.
 */
int64_t qv_session_read(QvSession* session, uint64_t index, uint64_t offset, uint8_t* buffer, uint64_t length);

/*
 * Closes the session's descriptor and releases it. NULL does nothing. The
 * handle is invalid afterwards; no other call on it may be running.
 */
void qv_session_free(QvSession* session);

/*
 * A scan's control: what the scan has found so far, and a hold on its reading
 * thread. Unlike a session it is made for use from two threads: the scan runs
 * on one (qv_scan_fd_controlled), while any other thread may call
 * qv_control_take_found, qv_control_pause, qv_control_resume and
 * qv_control_cancel at any time, also before and after the scan. One control
 * serves one scan. NULL only when memory runs out. The caller owns it
 * (qv_control_free).
 */
QvScanControl* qv_control_new(void);

/*
 * qv_scan_fd with a control (which may be NULL, and then this is qv_scan_fd).
 * The resulting session is the same as without a control.
 */
QvSession* qv_scan_fd_controlled(int32_t fd, qv_progress_fn progress, void* user_data, QvScanControl* control);

/*
 * What the scan found since the last call:
 *   {"ok":true,"named":[...],"files":[...]}
 * with items in the listing's file format. "files" are final: over a whole
 * scan they hold each file of the finished listing exactly once, with
 * "index" counting streamed files rather than the listing's positions (the
 * listing is sorted by path only at the end). A scan that is cancelled or
 * fails streams files that its session then does not list. "named" are
 * early news: the names a volume's metadata walk met, told before the
 * volume's free space is read; their "quality" is "uncertain" and their
 * place on disk unknown until the same file comes among "files", which it
 * may also not do. Each array is numbered on from the previous call; what
 * is not taken stays in the control, so a host that streams should take
 * regularly. NULL
 * control gives {"ok":false,"error":"no control"}. Any thread. The caller
 * owns the result (qv_string_free).
 */
char* qv_control_take_found(QvScanControl* control);

/*
 * Pause holds the scanning thread before its next read, until resume (or
 * cancel) lets it go; the scan then goes on where it was, to the same
 * result. Cancel makes every further read fail, as a progress callback's
 * false does, and frees a paused scan; the session comes back cancelled.
 * Pausing a paused scan or resuming a running one does nothing. NULL does
 * nothing. Any thread; none of them waits.
 */
void qv_control_pause(QvScanControl* control);
void qv_control_resume(QvScanControl* control);
void qv_control_cancel(QvScanControl* control);

/*
 * Releases a control. NULL does nothing. No scan may be running with it.
 */
void qv_control_free(QvScanControl* control);

/*
 * Releases a string returned by qv_probe_fd, qv_session_files or
 * qv_session_save or qv_control_take_found. NULL does nothing.
 */
void qv_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
