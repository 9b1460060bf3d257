// The one-shot multicast DNS query of the mDNS browser: a DNS question
// message for media or conmon devices (PTR), or for one instance of them
// (TXT and SRV), sent straight to the mDNS group on every enabled network.

#ifndef BROWSE_MDNS_QUERY_H
#define BROWSE_MDNS_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

enum {
    // Room of a one-shot query message.
    k_db_query_message_size = 256,
    k_db_mdns_port = 5353
};

// The group every mDNS responder listens on.
#define DB_MDNS_GROUP "224.0.0.251"

// Builds the query for kinds (0: media and conmon devices) into buffer;
// instance null asks for the PTR records of the types, otherwise for the
// TXT and SRV records of that instance. *length receives the message size.
// AUD_ERR_TRUNCATED when the questions do not fit; AUD_ERR_INVALIDPARAMETER
// for null arguments.
aud_error db_adhoc_query_build(uint32_t kinds, const char *instance, uint8_t *buffer, size_t size,
                               size_t *length);

#endif
