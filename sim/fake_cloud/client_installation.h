// A telemetry client's installation around the stand-in cloud, for the
// tests, the demo and the benchmark: TELEMETRY_ROOT in a temporary
// directory, a private CA with the fake cloud serving a certificate of it,
// the client's cloud settings pointed at that cloud, and the files a
// configured head unit holds (identity, Netlist, the enabled flag, the etag
// and xyte.cfg). Everything it sets in the process is undone when it goes.
#pragma once

#include "cloud_settings.h"
#include "fake_cloud.h"
#include "test_pki.h"
#include "test_support.h"

#include <functional>
#include <optional>
#include <string>

namespace vexa::sim {

// Sets TELEMETRY_ROOT (unsets it for nullptr) while alive; the value it had
// before comes back afterwards.
class ScopedTelemetryRoot {
public:
    explicit ScopedTelemetryRoot(const char *value);
    ~ScopedTelemetryRoot();
    ScopedTelemetryRoot(const ScopedTelemetryRoot &) = delete;
    ScopedTelemetryRoot &operator=(const ScopedTelemetryRoot &) = delete;

private:
    std::optional<std::string> saved_;
};

// The built-in cloud settings with the cloud's two URLs and the work
// directory replaced.
telemetry::CloudSettings standInCloudSettings(const std::string &entryPoint, const std::string &bundleUrl,
                                              const std::string &workDir);

// Puts `settings` in force while alive; the built-in ones afterwards.
class ScopedCloudSettings {
public:
    explicit ScopedCloudSettings(const telemetry::CloudSettings &settings);
    ~ScopedCloudSettings();
    ScopedCloudSettings(const ScopedCloudSettings &) = delete;
    ScopedCloudSettings &operator=(const ScopedCloudSettings &) = delete;
};

// What a head unit's files say about it.
struct HeadUnit {
    std::string serial;
    std::string model = "DRQ44A";
    // fwVersion.txt; not written when empty.
    std::string firmwareVersion;
    std::string partnerId = "P-";
    std::string netlist = "netlist";
};

class ClientInstallation {
public:
    // Changes the stand-in settings before they take effect (a test's
    // clock, shorter bounds); none: as built in.
    using AdjustSettings = std::function<void(telemetry::CloudSettings &)>;

    explicit ClientInstallation(const AdjustSettings &adjust = nullptr);
    ClientInstallation(const ClientInstallation &) = delete;
    ClientInstallation &operator=(const ClientInstallation &) = delete;

    // Where the client keeps the bundle in use: a copy of the test CA, so
    // that a bundle update never overwrites the CA itself.
    std::string installedBundle();
    // The file holding the etag of the installed bundle.
    std::string etagPath() const { return dir.file(k_etag_file); }

    // Writes the files of a configured head unit with telemetry enabled and
    // the bundle of the stand-in cloud installed under its current etag.
    void installHead(const HeadUnit &head);
    // Turns the client's own log output off (log.cfg).
    void silenceLog();

    vexa::test::TempDir dir;
    TestPki pki{dir.path()};
    FakeCloud cloud{pki.localhostServer(), pki.caPath()};

private:
    static constexpr const char *k_etag_file = "etag";

    ScopedTelemetryRoot root_;
    ScopedCloudSettings settings_;
};

} // namespace vexa::sim
