/*
 * Formats version words for the proxy's TXT record and builds the proxy entry that forwards
 * relayed bytes to a fake device. The versions are read once from a copy of the device's model
 * when the entry is made. Relays call the device itself, which is captured by reference.
 */
#include "fake_arcp_relay.h"

namespace vexa::test {

namespace {

constexpr unsigned int kMajorShift = 12;
constexpr unsigned int kMinorShift = 8;
constexpr unsigned int kMinorMask = 0xF;
constexpr unsigned int kPatchMask = 0xFF;
constexpr unsigned int kByteMask = 0xFF;

std::string versionText(unsigned int major, unsigned int minor, unsigned int patch)
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

} // namespace

std::string arcpVersionText(uint16_t version)
{
    // For example, 0x2808 gives major 2, minor 8 and patch 8, so the text is "2.8.8".
    return versionText(version >> kMajorShift, (version >> kMinorShift) & kMinorMask, version & kPatchMask);
}

std::string softwareVersionText(uint32_t version)
{
    // For example, 0x04020100 gives "4.2.1". The lowest byte is not used.
    return versionText(version >> 24, (version >> 16) & kByteMask, (version >> 8) & kByteMask);
}

ProxyArcpDevice arcpDeviceBehindProxy(FakeArcpDevice &device, std::string name, uint32_t address, uint16_t id)
{
    ArcpDeviceModel model = device.model();
    ProxyArcpDevice entry;
    entry.name = std::move(name);
    entry.address = address;
    entry.id = id;
    entry.arcpVersion = arcpVersionText(model.version);
    entry.routerVersion = softwareVersionText(model.softwareVersion);
    entry.relay = [&device](const uint8_t *bytes, size_t length) { return device.relay(bytes, length); };
    return entry;
}

} // namespace vexa::test
