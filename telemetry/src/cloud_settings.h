// Where the telemetry client reaches the cloud service and where the web
// client keeps its working files. The program always runs with the values
// built in (CMake cache variables NIMBRA_CLOUD_ENTRY_POINT and
// NIMBRA_CA_BUNDLE_URL); only tests replace them, through the seam below,
// to point the client at a stand-in of the cloud.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace vexa::telemetry {

struct CloudSettings {
    // Answers a HEAD request while the cloud is reachable.
    std::string entryPoint;
    // A PEM bundle of public CA certificates; its SHA-256 digest in hex is
    // served at the same URL with ".sha256" appended.
    std::string caBundleUrl;
    // Directory of the bundle download's working files.
    std::string workDir;
    // Seconds since the epoch, for the daily bundle check.
    std::function<std::time_t()> clock;
    // Bounds of one request, so that a stalled cloud cannot hold the main
    // loop for ever.
    long connectTimeoutSeconds;
    long requestTimeoutSeconds;
};

// The settings in force.
const CloudSettings &cloudSettings();

// The built-in settings.
CloudSettings builtInCloudSettings();

namespace test_seam {
// Replaces the settings until resetCloudSettings(). Not for the program.
void setCloudSettings(const CloudSettings &settings);
void resetCloudSettings();
} // namespace test_seam

} // namespace vexa::telemetry
