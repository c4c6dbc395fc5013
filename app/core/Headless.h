// The program without its window: one job from the command line, its answer
// on standard output, complaints on standard error, and an exit code.
//
//   --dump-disks                 every disk with its verdict, as JSON
//   --probe NAME|IMAGE           the engine's layout probe of one disk
//   --recover NAME|IMAGE FOLDER  everything found, saved below FOLDER
//   --image NAME|IMAGE FILE      the disk copied to an image file, bad parts as zeros
//   --map MAPFILE                with --image: the rescue map, read to resume
//   --no-unmount                 with --recover or --image: leave the disk mounted
//   -h, --help / --version       the usage text / the version, on standard output
//
// Options and operands may come in any order; "--" ends the options. A
// mistake prints the usage on standard error and exits 2, never opening the
// window.
#pragma once

#include "DiskServices.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <optional>

namespace quorvik {

class Headless {
public:
    struct Environment {
        DiskServices& services;
        // Every disk as a {"disk":…,"verdict":…} object, in the inventory's order.
        std::function<QJsonArray()> diskListing;
        std::FILE* out = stdout;
        std::FILE* err = stderr;
        // A progress line on err while recovering; the caller decides (a terminal).
        bool showProgress = false;
    };

    enum class Job { window, dumpDisks, probe, recover, image, help, version, usageError };

    // The arguments, program name first, read as one job.
    struct CommandLine {
        Job job = Job::window;
        QStringList operands;     // probe: the disk; recover: the disk and the folder; image: the disk and the file
        QString mapFile;          // image: where the rescue map is kept, if anywhere
        bool unmount = true;
        QString problem;          // usageError: the first thing wrong, for the user
        bool windowOptions = false;  // Qt's own window-system options were given
    };
    static CommandLine parse(const QStringList& arguments);

    // The usage text, Korean, with the options and exit codes.
    static QString usage();

    // Whether the arguments ask for anything but the window (the program
    // then needs no display).
    static bool isRequested(const QStringList& arguments);

    // No code: no headless job was asked for, and the window starts.
    static std::optional<int> runIfRequested(const QStringList& arguments, Environment& environment);

    enum ExitCode { success = 0, failure = 1, usageError = 2, sameDisk = 3 };

};

} // namespace quorvik
