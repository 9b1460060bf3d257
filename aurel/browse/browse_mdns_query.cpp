// One-shot multicast DNS queries of the mDNS browser. See browse_mdns_query.h.

#include "browse_mdns_query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aud_interface.h"
#include "aud_log.h"
#include "browse_mdns_internal.h"
#include "dns_writer.h"

namespace {

// Domain label placed after the service type, so a PTR question asks for "<service>.local" and an
// instance question for "<instance>.<service>.local".
const char k_query_domain[] = "local";

struct db_query_service {
    uint32_t kind;
    const char *service;
};

// Types a query can ask for, matched against the caller's kinds bits; their order here is the
// order of the questions in the message, media devices before conmon devices.
const db_query_service k_query_services[] = {
    {DB_QUERY_MEDIA_DEVICE, "_netaudio-arc._udp"},
    {DB_QUERY_CONMON_DEVICE, "_netaudio-cmc._udp"},
};

// Twice DNS_LABEL_MAX plus the NUL: room for a label of the longest length in which every
// character needs an escape.
enum {
    // An instance label of 63 characters, each escaped, and the NUL.
    k_escaped_instance_size = 2 * DNS_LABEL_MAX + 1
};

// An instance name is one label whatever it holds: its dots and
// backslashes are escaped so that the writer does not split it.
bool db_query_escape_instance(const char *instance, char *out, size_t size)
{
    // Each step needs room for the character, its escape when it is a dot or backslash, and the
    // NUL still to come. With size 4, "a.b" takes position 1 after 'a' and 3 after "\.", then 'b'
    // fails because 3 + 1 >= 4.
    size_t position = 0;
    for (const char *p = instance; *p; ++p) {
        bool special = *p == '.' || *p == '\\';
        if (position + (special ? 2 : 1) >= size) {
            return false;
        }
        if (special) {
            out[position++] = '\\';
        }
        out[position++] = *p;
    }
    out[position] = '\0';
    // An empty instance gives false, so no question is ever built with an empty first label.
    return position > 0;
}

// Questions are built from the caller's own texts, never cut: an instance
// name that does not make a valid label refuses the whole query.
bool db_query_add(dns_writer *writer, uint16_t type, const char *instance, const char *service)
{
    // With an instance the name has three labels (escaped instance, service, domain); without one
    // it has two and asks for the type itself.
    if (instance) {
        char escaped[k_escaped_instance_size];
        if (!db_query_escape_instance(instance, escaped, sizeof(escaped))) {
            return false;
        }
        const char *texts[] = {escaped, service, k_query_domain};
        return dns_writer_add_question_labels(writer, type, texts, 3) != 0;
    }
    const char *texts[] = {service, k_query_domain};
    return dns_writer_add_question_labels(writer, type, texts, 2) != 0;
}

// Sends message on the interface with that index; the failing step's errno
// or 0.
int db_query_send_on(const aud_interface *interface, const uint8_t *message, size_t length)
{
    // A new socket is opened for each send and closed before returning, so nothing stays bound
    // between queries.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    int one = 1;
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    // The socket is bound to the mDNS port on any address; SO_REUSEPORT, set before bind, lets it
    // share the port with another socket already bound there.
    local.sin_port = htons(k_db_mdns_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    struct ip_mreqn request;
    memset(&request, 0, sizeof(request));
    // Only the interface index is filled in, so IP_MULTICAST_IF picks the outgoing interface by
    // index.
    request.imr_ifindex = (int)interface->index;
    struct sockaddr_in group;
    memset(&group, 0, sizeof(group));
    group.sin_family = AF_INET;
    group.sin_port = htons(k_db_mdns_port);
    inet_pton(AF_INET, DB_MDNS_GROUP, &group.sin_addr);
    // The chained || stops at the first failing step; a send that writes fewer bytes than length
    // also counts as a failure.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
        bind(fd, (const struct sockaddr *)&local, sizeof(local)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request)) != 0 ||
        sendto(fd, message, length, 0, (const struct sockaddr *)&group, sizeof(group)) != (ssize_t)length) {
        // A failing step may leave errno at 0 (a short send, for example), so EIO stands in to
        // keep the result nonzero.
        error = errno ? errno : EIO;
    }
    close(fd);
    return error;
}

aud_error send_on_interfaces(db_adhoc_browse *browser, const uint8_t *message, size_t length)
{
    static const char *const func = "send_on_interfaces";
    aud_log *log = browser->env ? browser->env->log : NULL;
    aud_interface *interfaces = NULL;
    unsigned count = 0;
    // The interface list is freed on the error path as well as on success.
    aud_error result = aud_interfaces_get(browser->env, &interfaces, &count);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: failed to get interface list: %s (%d)", func,
                       aud_error_get_description(result), result);
        aud_interfaces_free(interfaces);
        return result;
    }
    // Only enabled configured networks (bit n of network_mask) are used; each one sends on every
    // interface whose index equals its configured index.
    for (unsigned n = 0; n < browser->num_networks; ++n) {
        if (!(browser->network_mask & (1u << n))) {
            continue;
        }
        for (unsigned i = 0; i < count; ++i) {
            if (interfaces[i].index != browser->interface_index[n]) {
                continue;
            }
            int error = db_query_send_on(&interfaces[i], message, length);
            // A failed send is logged and the loop goes on, so one bad interface does not stop the
            // others.
            if (error != 0) {
                aud_log_printf(log, AUD_LOG_ERROR, "%s: send on interface %u (#%u) failed: %s (%d)", func,
                               (unsigned)interfaces[i].index, n, strerror(error), error);
            }
        }
    }
    aud_interfaces_free(interfaces);
    // Once the interface list has been fetched the result is AUD_SUCCESS, whatever the individual
    // sends returned.
    return AUD_SUCCESS;
}

aud_error db_query_send(db_adhoc_browse *browser, uint32_t kinds, const char *instance)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint8_t message[k_db_query_message_size];
    size_t length = 0;
    // The message is built into a stack buffer of k_db_query_message_size bytes; a build failure
    // is returned and nothing is sent.
    aud_error result = db_adhoc_query_build(kinds, instance, message, sizeof(message), &length);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return send_on_interfaces(browser, message, length);
}

}  // namespace

aud_error db_adhoc_query_build(uint32_t kinds, const char *instance, uint8_t *buffer, size_t size, size_t *length)
{
    if (!buffer || !length) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Zero kinds means both entries of k_query_services.
    if (kinds == 0) {
        kinds = DB_QUERY_MEDIA_DEVICE | DB_QUERY_CONMON_DEVICE;
    }
    dns_writer writer;
    aud_error result = dns_writer_init(&writer, buffer, size);
    if (result != AUD_SUCCESS) {
        return result;
    }
    for (const db_query_service &entry : k_query_services) {
        if (!(kinds & entry.kind)) {
            continue;
        }
        // With instance "Box" and kinds 0 the questions are, in order: TXT and SRV of
        // Box._netaudio-arc._udp.local, then TXT and SRV of Box._netaudio-cmc._udp.local. Without
        // an instance there are two PTR questions.
        bool written = instance ? db_query_add(&writer, DNS_TYPE_TXT, instance, entry.service) &&
                                      db_query_add(&writer, DNS_TYPE_SRV, instance, entry.service)
                                : db_query_add(&writer, DNS_TYPE_PTR, NULL, entry.service);
        if (!written) {
            // Any refused question, whether it did not fit or had a bad instance, ends the build;
            // *length is then left as it was.
            return AUD_ERR_TRUNCATED;
        }
    }
    *length = writer.position;
    return AUD_SUCCESS;
}

aud_error db_adhoc_browse_query(db_adhoc_browse *browser, uint32_t kinds)
{
    return db_query_send(browser, kinds, NULL);
}

aud_error db_adhoc_browse_query_instance(db_adhoc_browse *browser, uint32_t kinds, const char *instance)
{
    // A null instance is refused here because db_query_send would otherwise turn the call into a
    // PTR query.
    if (!instance) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return db_query_send(browser, kinds, instance);
}
