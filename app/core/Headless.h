// The program without its window: one job from the command line, its answer
// on standard output, complaints on standard error, and an exit code.
//
//   --dump-disks                 every disk with its verdict, as JSON
//   --probe NAME|IMAGE           the engine's layout probe of one disk
//   --recover NAME|IMAGE FOLDER  everything found, saved below FOLDER
//   --no-unmount                 with --recover: leave the disk mounted
#pragma once

#include "DiskServices.h"

#include <QJsonArray>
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

    // Whether the arguments ask for a headless job (the program then needs no display).
    static bool isRequested(const QStringList& arguments);

    // No code: no headless job was asked for, and the window starts.
    static std::optional<int> runIfRequested(const QStringList& arguments, Environment& environment);

    enum ExitCode { success = 0, failure = 1, sameDisk = 3 };

};

} // namespace quorvik
