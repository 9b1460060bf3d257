// Fuzz targets run millions of inputs; the readers' log lines for refused
// input would only slow them down. This switches the logger off through its
// configuration file, in a private TELEMETRY_ROOT.
#pragma once

#include "logging.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace vexa::telemetry::fuzz {

inline void quietLogging()
{
    char root[] = "/tmp/telemetry-fuzz-XXXXXX";
    if (!mkdtemp(root)) {
        return;
    }
    const std::string base = root;
    mkdir((base + "/mnt").c_str(), 0755);
    mkdir((base + "/mnt/cfg").c_str(), 0755);
    mkdir((base + "/mnt/cfg/telemetry").c_str(), 0755);
    std::ofstream(base + "/mnt/cfg/telemetry/log.cfg") << "* GLOBAL:\n    ENABLED = false\n";
    setenv("TELEMETRY_ROOT", root, 1);
    configureLogging();
}

} // namespace vexa::telemetry::fuzz
