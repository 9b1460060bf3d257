// A connector for the reply fuzzers: every command is answered with the
// text under test, so the family callbacks parse it as a device reply.
#pragma once

#include "connector.h"

#include <string>

namespace vexa::telemetry::fuzz {

class ReplyStub : public Connector {
public:
    explicit ReplyStub(std::string reply) : Connector(ConnectorType::Tcp, "127.0.0.1", 1, 0), reply_(std::move(reply))
    {
    }
    ReturnCode sendCommand(const std::string &, std::string &reply, uint16_t = 0) override
    {
        reply = reply_;
        return ReturnCode::OK;
    }
    ReturnCode getTelemetry(TelemetryItemList &) override { return ReturnCode::OK; }
    bool isConnected() override { return true; }
    ReturnCode startTelemetry(TelemetryItemList &) override { return ReturnCode::OK; }
    void stopTelemetry() override {}
    void commitTelemetry(TelemetryItemList &) override {}

private:
    std::string reply_;
};

} // namespace vexa::telemetry::fuzz
