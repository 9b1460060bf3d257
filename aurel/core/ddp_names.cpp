// Names of DDP values for messages, and the checks of rate values.

#include "ddp_internal.h"

// Names and value checks

const char *ddp_routing_direction_to_string(unsigned direction)
{
    static const char *const names[] = {"TO", "FROM", "RETURN_FROM", "RETURNED_VIA"};
    // Directions 0 to 3 index the table; any other value gives "?".
    return direction < 4 ? names[direction] : "?";
}

const char *ddp_address_type_to_string(unsigned address_type)
{
    switch (address_type) {
    case DDP_ADDRESS_TYPE_NULL:
        return "NULL";
    case DDP_ADDRESS_TYPE_INDEX:
        return "INDEX";
    case DDP_ADDRESS_TYPE_ID:
        return "ID";
    case DDP_ADDRESS_TYPE_NAME:
        return "NAME";
    case DDP_ADDRESS_TYPE_CUSTOM:
        return "CUSTOM";
    case DDP_ADDRESS_TYPE_SOCKADDR:
        return "SOCKADDR";
    case DDP_ADDRESS_TYPE_DDP_ADDR:
        return "DDP_ADDR";
    // Unlisted address types give "Unknown", while the other converters here give "?".
    default:
        return "Unknown";
    }
}

const char *ddp_status_to_string(unsigned status)
{
    static const char *const names[] = {
        "NO_ERROR",           "ERROR_OTHER",         "ERROR_UNSUPPORTED_OPCODE",
        "ERROR_UNSUPPORTED_VERSION", "ERROR_INVALID_FORMAT", "ERROR_INVALID_DATA",
        "ERROR_PERMISSION_DENIED",   "ERROR_REBOOT_REQUIRED", "ERROR_NOT_READY",
    };
    // The bound comes from the array size, so statuses 0 to 8 have names and 9 or above give "?".
    return status < sizeof(names) / sizeof(names[0]) ? names[status] : "?";
}

const char *ddp_packet_kind_to_string(unsigned kind)
{
    switch (kind) {
    case DDP_PACKET_KIND_NONE:
        return "None";
    case DDP_PACKET_KIND_REQUEST:
        return "Request";
    case DDP_PACKET_KIND_RESPONSE:
        return "Response";
    default:
        return "?";
    }
}

bool ddp_bit_rate_is_valid(uint32_t rate)
{
    static const uint32_t rates[] = {
        46875,   48828,   93750,    97656,    187500,   195312,   375000,   390625,
        750000,  781250,  1500000,  1562500,  3000000,  3125000,  5000000,  6250000,
        7500000, 10000000, 12500000, 15000000, 20000000, 25000000, 30000000,
    };
    // Only an exact match counts; a rate between two listed values is invalid.
    for (uint32_t r : rates) {
        if (r == rate)
            return true;
    }
    return false;
}

bool ddp_baud_rate_is_valid(uint32_t rate)
{
    static const uint32_t rates[] = {9600, 19200, 38400, 57600, 115200};
    // As with bit rates, only one of the five listed baud rates is accepted.
    for (uint32_t r : rates) {
        if (r == rate)
            return true;
    }
    return false;
}
