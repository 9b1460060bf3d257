/*
 * Supplies the cloud settings: built-in values from build-time macros, or a replacement held in a
 * function-local optional. cloudSettings() returns the replacement while one is set, and otherwise
 * a built-in copy made on the first call. The build fails when either macro is undefined.
 */
#include "cloud_settings.h"

#include <optional>

#ifndef NIMBRA_CLOUD_ENTRY_POINT
#error "NIMBRA_CLOUD_ENTRY_POINT must be defined by the build"
#endif
#ifndef NIMBRA_CA_BUNDLE_URL
#error "NIMBRA_CA_BUNDLE_URL must be defined by the build"
#endif

namespace vexa::telemetry {

namespace {

const char k_work_dir[] = "/tmp";
constexpr long k_connect_timeout_seconds = 20;
constexpr long k_request_timeout_seconds = 60;

// A function-local static is created on first use, so it exists before any caller reaches it.
std::optional<CloudSettings> &overridden()
{
    static std::optional<CloudSettings> settings;
    return settings;
}

} // namespace

CloudSettings builtInCloudSettings()
{
    return CloudSettings{NIMBRA_CLOUD_ENTRY_POINT,
                         NIMBRA_CA_BUNDLE_URL,
                         k_work_dir,
                         [] { return std::time(nullptr); },
                         k_connect_timeout_seconds,
                         k_request_timeout_seconds};
}

const CloudSettings &cloudSettings()
{
    static const CloudSettings builtIn = builtInCloudSettings();
    const auto &replaced = overridden();
    // A reference taken while a replacement is set stays good only until the next
    // setCloudSettings() or resetCloudSettings().
    return replaced ? *replaced : builtIn;
}

namespace test_seam {

void setCloudSettings(const CloudSettings &settings)
{
    overridden() = settings;
}

void resetCloudSettings()
{
    overridden().reset();
}

} // namespace test_seam

} // namespace vexa::telemetry
