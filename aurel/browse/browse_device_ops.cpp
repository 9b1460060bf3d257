// Device-level mDNS operations of the browse object: they start from a tree
// record and reach the mDNS browser through the record's tree and its
// owner.

#include "browse_internal.h"
#include "browse_model.h"

namespace {

// Walks from the device to its tree, then to the browse object that owns the tree, then to that
// object's mDNS browser. A null at any step gives NULL, which the calls below turn into
// AUD_ERR_NOTSUPPORTED, or into 0 for the resolving queries.
db_adhoc_browse *db_browse_device_mdns(const db_browse_device *device)
{
    db_browse *browse = device ? db_browse_of_tree(db_browse_device_get_tree(device)) : NULL;
    return browse ? browse->adhoc_browse : NULL;
}

}  // namespace

aud_error db_browse_device_reconfirm(const db_browse_device *device, uint32_t types, int with_channels)
{
    if (!device) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_adhoc_browse *browser = db_browse_device_mdns(device);
    if (!browser) {
        return AUD_ERR_NOTSUPPORTED;
    }
    return db_adhoc_browse_reconfirm_device(browser, device, types, with_channels);
}

aud_error db_browse_channel_reconfirm(const db_browse_channel *channel, int with_labels)
{
    if (!channel) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A channel reaches the mDNS browser through its device, so a channel whose device has no
    // owning browse object reports not supported.
    db_adhoc_browse *browser = db_browse_device_mdns(db_browse_channel_get_device(channel));
    if (!browser) {
        return AUD_ERR_NOTSUPPORTED;
    }
    return db_adhoc_browse_reconfirm_channel(browser, channel, with_labels);
}

aud_error db_browse_label_reconfirm(const db_browse_label *label)
{
    if (!label) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A label climbs two levels, from label to channel to device, before the same lookup.
    db_adhoc_browse *browser =
        db_browse_device_mdns(db_browse_channel_get_device(db_browse_label_get_channel(label)));
    if (!browser) {
        return AUD_ERR_NOTSUPPORTED;
    }
    return db_adhoc_browse_reconfirm_label(browser, label);
}

aud_error db_browse_device_reresolve(const db_browse_device *device, uint32_t types)
{
    if (!device) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_adhoc_browse *browser = db_browse_device_mdns(device);
    if (!browser) {
        return AUD_ERR_NOTSUPPORTED;
    }
    return db_adhoc_browse_reresolve_device_on_network(browser, device, types);
}

uint32_t db_browse_device_get_resolving(const db_browse_device *device)
{
    db_adhoc_browse *browser = db_browse_device_mdns(device);
    if (!browser) {
        return 0;
    }
    // A null device is not checked here: the helper returns NULL for it, so the result is 0. A
    // nonzero result is the mDNS browser's answer for the device's name over the device service
    // types.
    return db_adhoc_browse_is_resolving(browser, db_browse_device_get_name(device), DB_BROWSE_TYPES_DEVICES);
}

int db_browse_device_is_resolving(const db_browse_device *device)
{
    // Collapses that value to 1 or 0.
    return db_browse_device_get_resolving(device) != 0 ? 1 : 0;
}
