// Reconfirmation and re-resolution of what the mDNS browser has seen: asks
// the daemon to check the adverts behind a device, channel or label again,
// or resolves a device's adverts once more, on every network where the
// record is present.

#include <stdio.h>
#include <string.h>

#include "aud_log.h"
#include "aud_text.h"
#include "browse_mdns_internal.h"
#include "browse_model.h"
#include "dns_writer.h"

namespace {

// The domain is written as a bare label in the PTR rdata, but with its trailing dot when the
// record's full name is built.
const char k_reconfirm_domain[] = "local";
const char k_reconfirm_record_domain[] = "local.";

// The rdata bound adds up a length byte plus up to 63 bytes for the instance and for the type, 4
// bytes for the protocol, 5 bytes for "local", and the root byte.
enum {
    // Presence words of a record: the configured networks and the others.
    k_presence_words = DB_BROWSE_MAX_NETWORKS + 1,
    // Wire name {instance, type, proto, domain}: length bytes and the root.
    k_reconfirm_rdata_size = 1 + 63 + 1 + 63 + 1 + 4 + 1 + 5 + 1,
    // channel@device: 63 characters and the NUL.
    k_channel_instance_size = 64,
    // Types that can be resolved again: media, conmon, safe and upgrade mode.
    k_reresolve_types = 0x1d
};

// Device types in the order they are reconfirmed.
const unsigned k_device_rows[] = {DB_INDEX_MEDIA_DEVICE, DB_INDEX_CONMON_DEVICE, DB_INDEX_SAFE_MODE_DEVICE,
                                  DB_INDEX_UPGRADE_MODE_DEVICE, DB_INDEX_VIA_DEVICE};

// The interface index presence word n is acted on with: a configured
// network's, or the localhost one for the other-networks word.
uint32_t db_reconfirm_interface(const db_adhoc_browse *browser, unsigned word)
{
    // Words below DB_BROWSE_MAX_NETWORKS that lie beyond num_networks have no interface and give
    // 0. The last word uses the interface of the network just after the configured ones.
    if (word < DB_BROWSE_MAX_NETWORKS) {
        return word < browser->num_networks ? browser->interface_index[word] : 0;
    }
    return db_adhoc_browse_network_interface(browser, browser->num_networks);
}

// Whether presence word n names a network this browser acts on.
bool db_reconfirm_word_used(const db_adhoc_browse *browser, unsigned word)
{
    // Unconfigured network words are skipped, but the other-networks word is always in use.
    return word < browser->num_networks || word == k_db_adhoc_other_network;
}

// No bounds check is done here: db_adhoc_browse_reconfirm limits each label to DNS_LABEL_MAX
// before writing, so the rdata buffer holds them all.
size_t db_reconfirm_put_label(uint8_t *out, size_t position, const char *label)
{
    size_t length = strlen(label);
    out[position] = (uint8_t)length;
    memcpy(out + position + 1, label, length);
    return position + 1 + length;
}

aud_error db_reconfirm_instance_on_networks(db_adhoc_browse *browser, const char *instance, uint32_t presence[],
                                            uint32_t bit)
{
    // Words are visited in index order and the first failure stops the walk, so networks after a
    // failing one are not reconfirmed.
    for (unsigned word = 0; word < k_presence_words; ++word) {
        if (!db_reconfirm_word_used(browser, word) || !(presence[word] & bit)) {
            continue;
        }
        uint32_t interface_index = db_reconfirm_interface(browser, word);
        // A word that has the bit set but no interface index cannot be acted on, so it is an error
        // rather than a skip.
        if (interface_index == 0) {
            return AUD_ERR_INVALIDSTATE;
        }
        // Channel and label instances are reconfirmed as media-channel PTRs over UDP (tcp 0).
        aud_error result = db_adhoc_browse_reconfirm(browser, instance, DB_INDEX_INFOS[DB_INDEX_MEDIA_CHANNEL].short_type,
                                                     0, interface_index);
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    return AUD_SUCCESS;
}

bool db_reconfirm_channel_instance(const char *name, const char *device, char out[k_channel_instance_size])
{
    int written = snprintf(out, k_channel_instance_size, "%s@%s", name, device);
    // The text is "name@device"; output that reaches 64 characters is refused instead of being
    // cut, and the same test catches a snprintf error.
    return written > 0 && written < k_channel_instance_size;
}

}  // namespace

aud_error db_adhoc_browse_reconfirm(db_adhoc_browse *browser, const char *instance, const char *short_type, int tcp,
                                    uint32_t interface_index)
{
    if (!browser || !instance || !short_type) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const char *proto = tcp ? "_tcp" : "_udp";
    size_t instance_length = strlen(instance);
    size_t type_length = strlen(short_type);
    // Instance and type must each form one non-empty DNS label.
    if (instance_length == 0 || instance_length > DNS_LABEL_MAX || type_length == 0 ||
        type_length > DNS_LABEL_MAX) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    char type[k_db_adhoc_service_type_size];
    // The type is "<short_type>.<proto>", for example "_netaudio-arc._udp". It must fit in 50
    // bytes, so a short type longer than 44 characters is refused even when it is a valid label.
    if (aud_strlcpy(type, short_type, sizeof(type)) >= sizeof(type) ||
        aud_strlcat_many(type, sizeof(type), ".", proto, (const char *)NULL) >= sizeof(type)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    char record_name[kDNSServiceMaxDomainName];
    // With no service name this gives the type's own name under "local.", which is the owner of
    // the PTR being reconfirmed.
    if (DNSServiceConstructFullName(record_name, NULL, type, k_reconfirm_record_domain) != 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint8_t rdata[k_reconfirm_rdata_size];
    // The rdata is the instance's name in wire form with no compression. For "Box" and
    // "_netaudio-arc" it is 3 Box 13 _netaudio-arc 4 _udp 5 local 0, which is 30 bytes.
    size_t length = db_reconfirm_put_label(rdata, 0, instance);
    length = db_reconfirm_put_label(rdata, length, short_type);
    length = db_reconfirm_put_label(rdata, length, proto);
    length = db_reconfirm_put_label(rdata, length, k_reconfirm_domain);
    rdata[length++] = 0;
    aud_log_printf(browser->env ? browser->env->log : NULL, AUD_LOG_DEBUG, "%s: reconfirming PTR '%s'->'%s.%s.%s.%s.'\n",
                   "db_adhoc_browse_reconfirm", record_name, instance, short_type, proto, k_reconfirm_domain);
    // Flags are 0 and the record is in class IN; any daemon error is reported as
    // AUD_ERR_DNSSDFAIL.
    DNSServiceErrorType error = DNSServiceReconfirmRecord(0, interface_index, record_name, kDNSServiceType_PTR,
                                                          kDNSServiceClass_IN, (uint16_t)length, rdata);
    return error == kDNSServiceErr_NoError ? AUD_SUCCESS : AUD_ERR_DNSSDFAIL;
}

aud_error db_adhoc_browse_reconfirm_device(db_adhoc_browse *browser, const db_browse_device *device, uint32_t types,
                                           int with_channels)
{
    if (!browser || !device) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const char *name = db_browse_device_get_name(device);
    // Each network word is handled on its own; types, when nonzero, narrows the reconfirmation to
    // those bits.
    for (unsigned word = 0; word < k_presence_words; ++word) {
        if (!db_reconfirm_word_used(browser, word)) {
            continue;
        }
        uint32_t presence = db_browse_device_get_network_presence(device, word);
        if (types) {
            presence &= types;
        }
        if (!presence) {
            continue;
        }
        uint32_t interface_index = db_reconfirm_interface(browser, word);
        // Row r is reconfirmed when bit 1<<r of the masked presence word is set, in the order of
        // k_device_rows.
        for (unsigned row : k_device_rows) {
            if (!(presence & (1u << row))) {
                continue;
            }
            // The interface is checked only once a row actually needs reconfirming, so a word
            // holding no device row never fails for lack of an interface.
            if (interface_index == 0) {
                return AUD_ERR_INVALIDSTATE;
            }
            const db_index_info *info = &DB_INDEX_INFOS[row];
            aud_error result = db_adhoc_browse_reconfirm(browser, name, info->short_type, info->tcp, interface_index);
            if (result != AUD_SUCCESS) {
                return result;
            }
        }
    }
    // Channels are handled after every device row, and each one brings its labels with it; the
    // first failure ends the call.
    if (with_channels) {
        unsigned count = db_browse_device_get_num_channels(device);
        for (unsigned i = 0; i < count; ++i) {
            aud_error result = db_adhoc_browse_reconfirm_channel(browser, db_browse_device_get_channel(device, i), 1);
            if (result != AUD_SUCCESS) {
                return result;
            }
        }
    }
    return AUD_SUCCESS;
}

aud_error db_adhoc_browse_reconfirm_channel(db_adhoc_browse *browser, const db_browse_channel *channel,
                                            int with_labels)
{
    if (!browser || !channel) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const char *device = db_browse_device_get_name(db_browse_channel_get_device(channel));
    char instance[k_channel_instance_size];
    if (!db_reconfirm_channel_instance(db_browse_channel_get_name(channel), device, instance)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint32_t presence[k_presence_words];
    for (unsigned word = 0; word < k_presence_words; ++word) {
        presence[word] = db_browse_channel_get_network_presence(channel, word);
    }
    // Presence is read for every word, including words of networks that are not configured;
    // db_reconfirm_instance_on_networks skips the unused ones.
    aud_error result = db_reconfirm_instance_on_networks(browser, instance, presence, DB_BROWSE_TYPE_MEDIA_CHANNEL);
    if (result != AUD_SUCCESS || !with_labels) {
        return result;
    }
    // Labels are handled only after their channel succeeded.
    unsigned count = db_browse_channel_get_num_labels(channel);
    for (unsigned i = 0; i < count; ++i) {
        result = db_adhoc_browse_reconfirm_label(browser, db_browse_channel_get_label(channel, i));
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    return AUD_SUCCESS;
}

aud_error db_adhoc_browse_reconfirm_label(db_adhoc_browse *browser, const db_browse_label *label)
{
    if (!browser || !label) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const db_browse_channel *channel = db_browse_label_get_channel(label);
    const char *device = db_browse_device_get_name(db_browse_channel_get_device(channel));
    char instance[k_channel_instance_size];
    if (!db_reconfirm_channel_instance(db_browse_label_get_name(label), device, instance)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint32_t presence[k_presence_words];
    for (unsigned word = 0; word < k_presence_words; ++word) {
        presence[word] = db_browse_label_get_network_presence(label, word);
    }
    return db_reconfirm_instance_on_networks(browser, instance, presence, DB_BROWSE_TYPE_MEDIA_CHANNEL);
}

aud_error db_adhoc_browse_reresolve_device_on_network(db_adhoc_browse *browser, const db_browse_device *device,
                                                      uint32_t types)
{
    if (!browser || !device) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Types outside the re-resolvable mask, via devices among them, are refused before any work is
    // done.
    if (types & ~(uint32_t)k_reresolve_types) {
        return AUD_ERR_NOTSUPPORTED;
    }
    const char *name = db_browse_device_get_name(device);
    aud_error result = AUD_SUCCESS;
    // Only configured networks are walked; the other-networks word is never re-resolved.
    for (unsigned network = 0; network < browser->num_networks; ++network) {
        uint32_t presence = db_browse_device_get_network_presence(device, network) & k_reresolve_types;
        if (types) {
            presence &= types;
        }
        for (unsigned row = 0; row < DB_INDEX_COUNT; ++row) {
            if (!(presence & (1u << row))) {
                continue;
            }
            aud_log_printf(browser->env ? browser->env->log : NULL, AUD_LOG_DEBUG,
                           "%s: Re-resolving device %s on network. Type: %s", "db_adhoc_browse_reresolve_device_on_network",
                           name, DB_INDEX_INFOS[row].display_name);
            // The log line comes before this check, so types already queued or active are logged
            // but not queued a second time.
            if (db_adhoc_browse_find_resolve(browser, network, row, name)) {
                continue;
            }
            // A failed acquisition is remembered as AUD_ERR_NOMEMORY while the remaining types and
            // networks are still tried.
            if (db_adhoc_browse_acquire_resolve(browser, network, row, name) != AUD_SUCCESS) {
                result = AUD_ERR_NOMEMORY;
                continue;
            }
            // db_resolve_resolve is called after each record is acquired, not once at the end.
            db_resolve_resolve(browser);
        }
    }
    return result;
}
