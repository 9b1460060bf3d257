// What the Aurel API needs of the DNS-SD client library beyond the dns_sd.h
// installed on the build host.
//
// The host's library answers the classic API but knows neither the daemon's
// version property nor connection sharing: DNSServiceGetProperty is missing
// (a fallback here answers kDNSServiceErr_Unsupported, so the version counts
// as unknown and operations run on connections of their own), and
// DNSServiceCreateConnection answers kDNSServiceErr_Unsupported. A library
// that does provide DNSServiceGetProperty takes the place of the fallback at
// link time.
//
// Include this header instead of <dns_sd.h>.

#ifndef AUREL_DNSSD_COMPAT_H
#define AUREL_DNSSD_COMPAT_H

#include <dns_sd.h>
#include <stdint.h>

// Operations started with this flag on a reference made by
// DNSServiceCreateConnection share its socket.
#ifndef AUREL_DNSSD_HAVE_SHARE_CONNECTION
static const DNSServiceFlags kDNSServiceFlagsShareConnection = 0x4000;
#endif

// Room for the longest escaped full name DNSServiceConstructFullName writes.
#ifndef kDNSServiceMaxDomainName
#define kDNSServiceMaxDomainName 1009
#endif

// The daemon's version as a 32-bit number (for example 1610100 for 161.1.100).
#ifndef kDNSServiceProperty_DaemonVersion
#define kDNSServiceProperty_DaemonVersion "DaemonVersion"

extern "C" DNSServiceErrorType DNSSD_API DNSServiceGetProperty(const char *property, void *result,
                                                               uint32_t *size);
#endif

// Socket path of the mDNS daemon of the Aurel interface; a program may point
// it elsewhere before the first DNS-SD call.
#define AUREL_DNSSD_SERVER_PATH_DEFAULT "/var/run/aurel/mdnsd"
extern const char *g_aurel_dnssd_server_path;

#endif
