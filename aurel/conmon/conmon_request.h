// A request slot of a conmon client. Its address is the request handle
// given to callers and to response callbacks.

#ifndef CONMON_REQUEST_H
#define CONMON_REQUEST_H

#include <stdint.h>

#include "aud_error.h"

typedef struct conmon_client conmon_client;
typedef struct conmon_request conmon_request;

typedef void (*conmon_request_callback)(conmon_client *client, conmon_request *request, aud_error result);

enum conmon_request_kind {
    CONMON_REQUEST_KIND_DDM = 0,
    CONMON_REQUEST_KIND_LOCAL = 1
};

struct conmon_request {
    uint32_t in_use;
    uint32_t kind;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t ddm_request_id;
    conmon_request_callback callback;
    uint32_t context;
};

#endif
