// Places a fake ARCP device behind the fake domain-manager proxy, for tests
// of routing through the domain manager: relays (DDM 0x2004) to the domain
// address reach the device, which records and answers them as requests from
// its socket (scripts included), and device lookups by name find it with
// its versions in the ARCP service's TXT record.
#pragma once

#include <cstdint>
#include <string>

#include "fake_arcp_device.h"
#include "fake_millau_proxy.h"

namespace vexa::test {

// The device must outlive the proxy's use of the entry (remove it with
// FakeMillauProxy::removeArcpDevices before the device goes).
ProxyArcpDevice arcpDeviceBehindProxy(FakeArcpDevice &device, std::string name, uint32_t address, uint16_t id);

// "major.minor.patch" of an ARCP version word and of a software version
// word (major, minor, patch in its first three bytes), as a TXT record
// carries them.
std::string arcpVersionText(uint16_t version);
std::string softwareVersionText(uint32_t version);

} // namespace vexa::test
