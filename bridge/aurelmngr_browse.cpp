// The browse object and the device list report (request 0x0F).
//
// The bridge asks for media channels alone, which starts no source browser,
// so the tree stays empty and the report sends the single empty entry; the
// report still walks whatever tree there is.

#include "aurelmngr_internal.h"

#include "sshndlr_send.h"

namespace {

// The most sockets the browse object may use, set before it starts.
const unsigned k_aurelmngr_browse_sockets = 22;

} // namespace

// Builds the media-channel browse object, sets its socket limit, its three callbacks and the
// record as its context, then starts it with a default-initialised config. The first failing
// step's error is returned, and after a failed creation or any later failed step, context->browse
// is left null.
aud_error aurelmngr_OpenBrowse(aurelmngr_Context *context)
{
    db_browse_config config;
    db_browse_config_init(&config);
    aud_error result = db_browse_new(context->env, DB_BROWSE_TYPE_MEDIA_CHANNEL, &context->browse);
    if (result != AUD_SUCCESS) {
        // A failed creation must not leave a stale handle for aurelmngr_CloseBrowse or
        // aurelmngr_ReportDeviceList to use.
        context->browse = NULL;
        return result;
    }
    result = db_browse_set_max_sockets(context->browse, k_aurelmngr_browse_sockets);
    if (result == AUD_SUCCESS)
        result = db_browse_set_node_changed_callback(context->browse, aurelmngr_OnBrowseNodeChanged);
    if (result == AUD_SUCCESS)
        result = db_browse_set_tree_changed_callback(context->browse, aurelmngr_OnBrowseTreeChanged);
    if (result == AUD_SUCCESS)
        result = db_browse_set_restarted_callback(context->browse, aurelmngr_OnBrowseRestarted);
    if (result == AUD_SUCCESS)
        result = db_browse_set_context(context->browse, context);
    if (result == AUD_SUCCESS)
        result = db_browse_start_config(context->browse, &config);
    // Tears down the half-configured object so that no failure leaves it running.
    if (result != AUD_SUCCESS)
        aurelmngr_CloseBrowse(context);
    return result;
}

void aurelmngr_CloseBrowse(aurelmngr_Context *context)
{
    // The browse is stopped before it is deleted; the pointer is nulled either way, so a second
    // call finds nothing to do.
    if (context->browse) {
        (void)db_browse_stop(context->browse);
        db_browse_delete(context->browse);
    }
    context->browse = NULL;
}

void aurelmngr_OnBrowseNodeChanged(db_browse *browse, const db_browse_node_event *node, int event)
{
    (void)browse;
    (void)node;
    (void)event;
}

void aurelmngr_OnBrowseTreeChanged(db_browse *browse)
{
    (void)browse;
}

// Only raises a flag in the record; a browse with no context set is ignored.
void aurelmngr_OnBrowseRestarted(db_browse *browse)
{
    aurelmngr_Context *context = (aurelmngr_Context *)db_browse_get_context(browse);
    if (context)
        context->browse_restarted = 1;
}

// Returns -1 when there is no browse object or no tree, else 0. An empty tree sends one entry of
// all zeros. Otherwise each device sends its 1-based index, the total and its channel count and
// name: with 3 devices the entries are (1,3,…), (2,3,…) and (3,3,…). A null device is skipped,
// leaving a gap in the numbering.
int aurelmngr_ReportDeviceList(void)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    db_browse_tree *tree = context->browse ? db_browse_get_tree(context->browse) : NULL;
    if (!tree)
        return -1;
    unsigned int count = db_browse_tree_get_num_devices(tree);
    if (count == 0) {
        sshndlr_SendDeviceListEntry(0, 0, 0, NULL);
        return 0;
    }
    for (unsigned int i = 0; i < count; i++) {
        const db_browse_device *device = db_browse_tree_get_device(tree, i);
        if (!device)
            continue;
        sshndlr_SendDeviceListEntry((uint8_t)(i + 1), (uint8_t)count,
                                    (uint8_t)db_browse_device_get_num_channels(device),
                                    db_browse_device_get_name(device));
    }
    return 0;
}
