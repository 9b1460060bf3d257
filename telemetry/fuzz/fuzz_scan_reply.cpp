// Scan answers and name answers come from any host on the network. The input
// is split into the answer, the sender's address text and the name answer;
// each reader must refuse what it cannot read without crashing or reading
// past its input.
#include "fuzz_quiet_log.h"
#include "scan_reply.h"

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
    const char *bytes = reinterpret_cast<const char *>(data);
    // The datagram as the discoverer reads it: up to 128 bytes, text to the
    // first NUL.
    const size_t datagramSize = size < 128 ? size : 128;
    const std::string datagram = scanDatagramText(bytes, datagramSize);
    const std::string rest(bytes + datagramSize, size - datagramSize);
    const size_t cut = rest.find('\n');
    const std::string ip = rest.substr(0, cut);
    const std::string answer = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    ScanAnswer scan;
    if (parseScanReply(datagram, ip, scan) == ReturnCode::OK &&
        scan.model.size() + scan.macAddress.size() > datagram.size() + 8) {
        std::abort();
    }
    const std::string name = unquoteName(nameFromQueryAnswer(answer));
    if (name.size() > answer.size()) {
        std::abort();
    }
    const std::string broadcast = directedBroadcastAddress(datagram, ip);
    if (broadcast.size() > 15) {
        std::abort();
    }
    return 0;
}
