/*
 * Exact, case-sensitive match of a model name against the four endpoint models; any other text,
 * empty included, gives false.
 */
#include "endpoint_models.h"

namespace vexa::telemetry {

namespace {

const char *const k_endpointModels[] = {"VQ-2KL", "VQ-6KL", "VQ-JT", "HQV30Z"};

} // namespace

bool isEndpointModel(const std::string &model)
{
    for (const char *known : k_endpointModels) {
        if (model == known) {
            return true;
        }
    }
    return false;
}

} // namespace vexa::telemetry
