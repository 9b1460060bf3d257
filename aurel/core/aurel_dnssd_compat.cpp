// Fallbacks for what the host's DNS-SD client library lacks.

#include "aurel_dnssd_compat.h"

const char *g_aurel_dnssd_server_path = AUREL_DNSSD_SERVER_PATH_DEFAULT;

// Weak, so that a client library that knows the property replaces it.
extern "C" __attribute__((weak)) DNSServiceErrorType DNSSD_API DNSServiceGetProperty(const char *property,
                                                                                     void *result, uint32_t *size)
{
    (void)property;
    (void)result;
    (void)size;
    return kDNSServiceErr_Unsupported;
}
