// Netlist.txt, the text file that the design software downloads beside the
// project database: the unit's name, whether it is the installation's main
// unit, its command port and the table of the installation's addresses.
//
// Each line is tested for these keys, anywhere in the line and in this order;
// the first the line holds decides:
//   DRQNAME="..."            the unit's name
//   TELEMETRYNAME="..."      replaces the unit's name when present
//   MAIN=YES;                the main flag ("NO" when no line gives one)
//   SERIAL_PORT_NUMBER=n;    the unit's command port
//   [IP_ADDRESS_TABLE]       the lines after it hold addresses: {n,address}
// Every other line is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::telemetry {

struct NetlistInfo {
    std::string unitName;        // DRQNAME, or TELEMETRYNAME when one was found
    std::string mainFlag = "NO"; // MAIN
    uint16_t serialPortNumber = 0;
    std::vector<std::string> ipTable;
};

// Reads the whole text of a Netlist. Lines that carry a key but a value that
// cannot be read (a port that is no number, an address entry without its
// comma) are left out with an ERROR line; the rest of the file still counts.
NetlistInfo parseNetlistText(const std::string &text);

} // namespace vexa::telemetry
