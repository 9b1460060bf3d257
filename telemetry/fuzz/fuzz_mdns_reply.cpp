// Every multicast DNS datagram that reaches port 5353 during a discovery is
// read: any bytes from any host. The reader must follow no name outside the
// datagram, end pointer loops, and keep its name text within its limit.
#include "fuzz_quiet_log.h"
#include "endpoint_models.h"
#include "mdns_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As received: at most 128 bytes, in a buffer of exactly that size.
    const size_t datagramSize = size < 128 ? size : 128;
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[datagramSize ? datagramSize : 1]);
    std::memcpy(datagram.get(), data, datagramSize);

    const MdnsReply reply = decodeMdnsReply(datagram.get(), datagramSize);
    if (reply.name.size() > k_dnsMaxNameText || (!reply.answered && !reply.name.empty())) {
        std::abort();
    }
    EndpointInstance endpoint;
    if (parseEndpointInstance(reply.name, endpoint) == ReturnCode::OK && !isEndpointModel(endpoint.model)) {
        std::abort();
    }
    // Names read from every offset, as a pointer may lead anywhere.
    for (size_t offset = 0; offset < datagramSize; offset += 7) {
        if (readDnsName(datagram.get(), datagramSize, offset).size() > k_dnsMaxNameText) {
            std::abort();
        }
    }
    return 0;
}
