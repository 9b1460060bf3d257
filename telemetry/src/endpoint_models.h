// The endpoints of an installation: expanders and loudspeakers that the
// project names by their title and that DNS-SD finds by their instance name.
// Their command port is fixed.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::telemetry {

constexpr uint16_t k_endpointPort = 49494;

// VQ-2KL, VQ-6KL, VQ-JT or HQV30Z.
bool isEndpointModel(const std::string &model);

} // namespace vexa::telemetry
