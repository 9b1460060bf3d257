#include "netlist.h"

#include "logging.h"

#include <limits>
#include <optional>

namespace vexa::telemetry {

namespace {

constexpr char k_unitNameKey[] = "DRQNAME=";
constexpr char k_telemetryNameKey[] = "TELEMETRYNAME=";
constexpr char k_mainKey[] = "MAIN=";
constexpr char k_serialPortKey[] = "SERIAL_PORT_NUMBER=";
constexpr char k_ipTableKey[] = "[IP_ADDRESS_TABLE]";

bool contains(const std::string &line, const char *key)
{
    return line.find(key) != std::string::npos;
}

// The text between the first and the last double quotation mark; with a
// single mark the text after it, with none the whole line.
std::string quotedValue(const std::string &line)
{
    const size_t first = line.find('"');
    if (first == std::string::npos) {
        return line;
    }
    const size_t last = line.rfind('"');
    if (last == first) {
        return line.substr(first + 1);
    }
    return line.substr(first + 1, last - first - 1);
}

// The text after the first '=' up to the last ';' behind it, or to the end
// of the line when no ';' follows the '='.
std::string assignedValue(const std::string &line)
{
    const size_t equals = line.find('=');
    const size_t start = equals + 1;
    const size_t end = line.rfind(';');
    if (end == std::string::npos || end < start) {
        return line.substr(start);
    }
    return line.substr(start, end - start);
}

// A port written in decimal digits only; nothing for anything else, and for
// numbers that do not fit a port (they would otherwise wrap to some other
// device's port).
std::optional<uint16_t> portNumber(const std::string &text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > std::numeric_limits<uint16_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(value);
}

} // namespace

NetlistInfo parseNetlistText(const std::string &text)
{
    NetlistInfo info;
    std::string telemetryName;
    bool haveTelemetryName = false;
    bool inIpTable = false;

    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Files saved on a PC end their lines with CR LF; the CR is part of
        // the line end, not of the value.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }

        if (contains(line, k_unitNameKey)) {
            info.unitName = quotedValue(line);
        } else if (contains(line, k_telemetryNameKey)) {
            telemetryName = quotedValue(line);
            haveTelemetryName = true;
        } else if (contains(line, k_mainKey)) {
            info.mainFlag = assignedValue(line);
        } else if (contains(line, k_serialPortKey)) {
            const std::string value = assignedValue(line);
            const std::optional<uint16_t> port = portNumber(value);
            if (port) {
                info.serialPortNumber = *port;
            } else {
                TLOG_ERROR << "Netlist SERIAL_PORT_NUMBER is not a port number: '" << value << "'";
            }
        } else if (contains(line, k_ipTableKey)) {
            inIpTable = true;
        } else if (inIpTable && contains(line, "{") && contains(line, "}")) {
            const size_t comma = line.find(',');
            const size_t close = line.rfind('}');
            if (comma == std::string::npos || comma > close) {
                TLOG_ERROR << "Netlist address entry without its address: '" << line << "'";
            } else {
                info.ipTable.push_back(line.substr(comma + 1, close - comma - 1));
            }
        }
    }

    if (haveTelemetryName) {
        TLOG_DEBUG << "Found TELEMETRYNAME: replacing '" << info.unitName << "' with '" << telemetryName
                   << "' for DRQNAME";
        info.unitName = telemetryName;
    }
    return info;
}

} // namespace vexa::telemetry
