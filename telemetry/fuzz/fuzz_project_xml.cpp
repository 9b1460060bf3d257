// The project XML is unpacked from a downloaded file: any bytes. Loading it
// the way the device manager does and reading every setting and node must
// neither crash nor read past the document.
#include "fuzz_quiet_log.h"
#include "project_xml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(data, size, k_projectParseOptions)) {
        return 0;
    }
    projectGatewayAddress(doc);
    const std::string mask = projectSubnetMask(doc);
    if (mask.size() > 15) {
        std::abort();
    }
    for (const auto &nodes : {projectParentNodes(doc), projectChildNodes(doc)}) {
        for (const ProjectNode &node : nodes) {
            if (node.serialPortNumber < 0 || node.serialPortNumber > 65535) {
                std::abort();
            }
            parseFirmwareVersion(node.firmwareVersion);
        }
    }
    return 0;
}
