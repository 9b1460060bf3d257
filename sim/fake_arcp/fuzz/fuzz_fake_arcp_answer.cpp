// Fuzzes the fake ARCP device's reading of requests: every body it answers
// or applies (range and typed queries, name items, sized arrays, property
// arrays, flow records and slot tables) on a device with channels of two
// kinds, labels and flows. The first byte picks the opcode among those the
// device answers, so that every reader is reached; the header's length and
// status are made those of a request for the bytes that follow.
#include "fake_arcp_answers.h"
#include "fake_arcp_model.h"

#include <cstring>
#include <vector>

namespace {

const uint16_t k_opcodes[] = {
    0x0000, 0x1000, 0x1001, 0x1002, 0x1003, 0x1100, 0x1101, 0x1102, 0x1601, 0x1602, 0x1F11, 0x2000,
    0x2010, 0x2011, 0x2013, 0x2020, 0x2021, 0x2030, 0x2032, 0x2033, 0x2200, 0x2201, 0x2202, 0x2400,
    0x2438, 0x2600, 0x2601, 0x2602, 0x3000, 0x3001, 0x3010, 0x3014, 0x3030, 0x3200, 0x3201, 0x3202,
    0x3240, 0x3241, 0x3300, 0x3400, 0x3401, 0x3600, 0x3602, 0x4000, 0x4012, 0x4100, 0x3410,
};
constexpr size_t k_header_size = 10;

vexa::test::ArcpDeviceModel fuzz_model()
{
    using namespace vexa::test;
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.addChannels(kArcpKindVideo, 2, 2);
    model.displayGroups = {"one", "two"};
    model.labels[0] = {1, "lead"};
    ArcpTxFlow tx;
    tx.id = 1;
    tx.slots = {1, 0, 3};
    model.txFlows.push_back(tx);
    ArcpRxFlow rx;
    rx.id = 2;
    rx.device = "peer";
    rx.slots = {{1, 2}, {3}};
    model.rxFlows.push_back(rx);
    model.pageSize = 3;
    return model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + k_header_size) {
        return 0;
    }
    uint16_t opcode = k_opcodes[data[0] % (sizeof(k_opcodes) / sizeof(k_opcodes[0]))];
    std::vector<uint8_t> request(data + 1, data + size);
    uint16_t length = static_cast<uint16_t>(request.size() > 0xFFFF ? 0xFFFF : request.size());
    request[2] = static_cast<uint8_t>(length >> 8);
    request[3] = static_cast<uint8_t>(length);
    request[6] = static_cast<uint8_t>(opcode >> 8);
    request[7] = static_cast<uint8_t>(opcode);
    request[8] = 0;
    request[9] = 0;
    vexa::test::ArcpDeviceModel model = fuzz_model();
    std::vector<uint8_t> answer = vexa::test::fakeArcpAnswer(model, request.data(), request.size());
    // An answer is a whole packet whose header states its length.
    if (!answer.empty() && (answer.size() < k_header_size || static_cast<size_t>(answer[2] << 8 | answer[3]) != answer.size())) {
        __builtin_trap();
    }
    return 0;
}
