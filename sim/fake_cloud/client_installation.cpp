#include "client_installation.h"

#include <cstdlib>

namespace vexa::sim {

namespace {

const char k_root_variable[] = "TELEMETRY_ROOT";
// The etag the stand-in cloud publishes its first bundle under.
const char k_first_etag[] = "\"bundle-1\"";
const char k_installed_bundle[] = "installed-ca.pem";
const char k_log_off[] = "* GLOBAL:\n    ENABLED = false\n";

// Where the client reads its installation, below TELEMETRY_ROOT.
const char k_hardware_key_file[] = "mnt/cfg/telemetry/hardware-key";
const char k_serial_id_file[] = "mnt/cfg/telemetry/serial-id";
const char k_device_model_file[] = "mnt/cfg/device-model";
const char k_firmware_file[] = "mnt/cfg/fwVersion.txt";
const char k_netlist_file[] = "mnt/database/Netlist.txt";
const char k_enabled_file[] = "mnt/cfg/telemetry-enabled";
const char k_config_file[] = "mnt/cfg/telemetry/xyte.cfg";
const char k_log_config_file[] = "mnt/cfg/telemetry/log.cfg";
// Any key will do: the client sends the key of its model, not this one.
const char k_hardware_key[] = "hw";

// Takes the settings by value and applies `adjust` only when it is set.
telemetry::CloudSettings adjusted(telemetry::CloudSettings settings,
                                  const ClientInstallation::AdjustSettings &adjust)
{
    if (adjust)
        adjust(settings);
    return settings;
}

} // namespace

ScopedTelemetryRoot::ScopedTelemetryRoot(const char *value)
{
    // The old value is saved only if the variable existed; otherwise the destructor unsets it.
    if (const char *old = std::getenv(k_root_variable))
        saved_ = old;
    if (value)
        ::setenv(k_root_variable, value, 1);
    else
        ::unsetenv(k_root_variable);
}

ScopedTelemetryRoot::~ScopedTelemetryRoot()
{
    if (saved_)
        ::setenv(k_root_variable, saved_->c_str(), 1);
    else
        ::unsetenv(k_root_variable);
}

telemetry::CloudSettings standInCloudSettings(const std::string &entryPoint, const std::string &bundleUrl,
                                              const std::string &workDir)
{
    telemetry::CloudSettings settings = telemetry::builtInCloudSettings();
    settings.entryPoint = entryPoint;
    settings.caBundleUrl = bundleUrl;
    settings.workDir = workDir;
    return settings;
}

ScopedCloudSettings::ScopedCloudSettings(const telemetry::CloudSettings &settings)
{
    telemetry::test_seam::setCloudSettings(settings);
}

ScopedCloudSettings::~ScopedCloudSettings()
{
    telemetry::test_seam::resetCloudSettings();
}

// root_ and settings_ are initialized here from dir and cloud. This works because the header
// declares dir, pki and cloud before both of them.
ClientInstallation::ClientInstallation(const AdjustSettings &adjust)
    : root_(dir.path().c_str()),
      settings_(adjusted(standInCloudSettings(cloud.entryPoint(), cloud.bundleUrl(), dir.path()), adjust))
{
}

std::string ClientInstallation::installedBundle()
{
    std::string path = dir.file(k_installed_bundle);
    if (!vexa::test::readFile(path))
        dir.write(k_installed_bundle, vexa::test::readFile(pki.caPath()).value_or(""));
    return path;
}

void ClientInstallation::installHead(const HeadUnit &head)
{
    // Each file ends with a newline, as the client reads them.
    dir.write(k_hardware_key_file, std::string(k_hardware_key) + "\n");
    dir.write(k_serial_id_file, head.serial + "\n");
    dir.write(k_device_model_file, head.model + "\n");
    if (!head.firmwareVersion.empty())
        dir.write(k_firmware_file, head.firmwareVersion + "\n");
    dir.write(k_netlist_file, head.netlist + "\n");
    dir.write(k_enabled_file, "");
    dir.write(k_etag_file, std::string(k_first_etag) + "\n");
    // Calling installedBundle here also creates the bundle copy if it does not exist yet.
    dir.write(k_config_file, "{\"reg-url\":\"" + cloud.regUrl() + "\",\"partner-id\":\"" +
                                                head.partnerId + "\",\"certificate-path\":\"" + installedBundle() +
                                                "\",\"ca-etag-path\":\"" + etagPath() + "\"}");
}

void ClientInstallation::silenceLog()
{
    dir.write(k_log_config_file, k_log_off);
}

} // namespace vexa::sim
