// The Aurel manager's private record and the operations its files share.
// Only the manager's own sources (and its tests) include this header.

#ifndef AURELMNGR_INTERNAL_H
#define AURELMNGR_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "app_util.h"
#include "aurel_domain_handler.h"
#include "aurelmngr.h"
#include "browse.h"
#include "browse_model.h"
#include "conmon_client.h"
#include "conmon_lumivane.h"
#include "dapi.h"
#include "dr_device.h"
#include "dr_devices.h"
#include "dr_rxchannel.h"

// The conmon client's name, also in the switchless build.
#define AURELMNGR_CLIENT_NAME "tarvos"
#define AURELMNGR_PROXY_PATH "/var/run/aurel/millau_proxy"
// The registrations and queries sent at each tick until each succeeded.
#define AURELMNGR_PERIODIC_SLOTS 8
// The largest conmon body; every body the manager builds lives in one buffer
// of this size.
#define AURELMNGR_BODY_SIZE CONMON_LUMIVANE_MAX_BODY_SIZE
#define AURELMNGR_DOMAIN_NAME_SIZE (k_aurel_domain_name_size + 1)

// Slots of the periodic requests, in the order they are sent.
enum aurelmngr_PeriodicSlot {
    AURELMNGR_SLOT_STATUS_LOCAL = 0,
    AURELMNGR_SLOT_STATUS_REMOTE = 1,
    AURELMNGR_SLOT_METERING_LOCAL = 2,
    AURELMNGR_SLOT_QUERY_E1 = 3,
    AURELMNGR_SLOT_QUERY_VERSIONS = 4,
    AURELMNGR_SLOT_QUERY_C0 = 5,
    AURELMNGR_SLOT_QUERY_INTERFACES = 6,
    AURELMNGR_SLOT_QUERY_14 = 7,
};

// A request slot holds null (to be sent), the handle of the request in
// flight, or this marker (done), whose address no request handle takes.
extern conmon_request aurelmngr_RequestDone;
#define AURELMNGR_REQUEST_DONE (&aurelmngr_RequestDone)

// The 0x0060 versions status as last received.
typedef struct aurelmngr_VersionsCache {
    util_VersionBytes first;
    uint32_t first_value;
    util_VersionBytes second;
    uint32_t second_value;
    uint8_t model_id[CONMON_LUMIVANE_ID_SIZE];
    uint32_t capabilities;
} aurelmngr_VersionsCache;

// The 0x00C0 status as last received.
typedef struct aurelmngr_C0Cache {
    char name[AURELMNGR_NAME_SIZE];
    util_VersionBytes third;
    util_VersionBytes first;
    uint32_t first_value;
    util_VersionBytes second;
    uint32_t second_value;
    uint8_t id[CONMON_LUMIVANE_ID_SIZE];
    uint32_t extra_value;
} aurelmngr_C0Cache;

struct aurelmngr_Context {
    // Aurel API handles; all null while the manager holds no objects.
    dapi *api;
    aud_env *env;
    aud_runtime *runtime;
    aurel_domain_handler *domain_handler;
    dr_devices *devices;
    dr_device *local_device;
    db_browse *browse;
    conmon_client *client;
    // The runtime the main loop drives, as aurelmngr_RunOnce last recorded.
    aud_runtime *loop_runtime;

    // Request handles.
    conmon_request *on_demand;
    conmon_request *periodic[AURELMNGR_PERIODIC_SLOTS];
    dr_request *routing_query;
    aud_error result;
    int waiting;
    // The report of a wait for the conmon server, at open or after the
    // link was lost.
    util_WaitReport conmon_wait;
    // The report of the open's wait for the local device's answers.
    util_WaitReport device_wait;

    // Caches filled from status messages.
    aurelmngr_VersionsCache versions;
    aurelmngr_C0Cache c0;
    uint16_t mode;

    // The local device.
    uint16_t tx_count;
    uint16_t rx_count;
    dr_txchannel **tx_channels;
    dr_rxchannel **rx_channels;
    uint16_t max_txflows;
    uint16_t max_rxflows;
    char device_name[AURELMNGR_NAME_SIZE];

    // Domain.
    uint8_t domain_id[AURELMNGR_DOMAIN_ID_SIZE];
    char domain_name[AURELMNGR_DOMAIN_NAME_SIZE];
    uint8_t ddm_connected;

    uint8_t body[AURELMNGR_BODY_SIZE];
    uint8_t pending_reply;

    aud_utime next_tick;
    uint32_t tick_count;
    uint32_t metering_count;
    int browse_restarted;
    // Set after a rename whose reopen failed: the tick tries again.
    int reopen_pending;

    // The handlers' setting; it outlives every close and reopen.
    uint8_t metering_flag;
};

// The one record (zero at start, metering off).
aurelmngr_Context *aurelmngr_GetContext(void);

// ---- Lifecycle (aurelmngr_lifecycle.cpp) ----
// Forgets every request handle: each open starts with empty slots.
void aurelmngr_ResetRequests(aurelmngr_Context *context);
// 1 s without running the Aurel API, between connect and query attempts.
void aurelmngr_Pause(void);

// ---- Local device (aurelmngr_device.cpp) ----
aud_error aurelmngr_OpenLocalDevice(aurelmngr_Context *context);
void aurelmngr_CloseRouting(aurelmngr_Context *context);
void aurelmngr_RefreshChannelCounts(aurelmngr_Context *context);
void aurelmngr_OnDeviceChanged(dr_device *device, dr_device_changes changes);
void aurelmngr_OnRoutingResponse(dr_device *device, dr_request *request, aud_error result);

// ---- Browse (aurelmngr_browse.cpp) ----
aud_error aurelmngr_OpenBrowse(aurelmngr_Context *context);
void aurelmngr_CloseBrowse(aurelmngr_Context *context);
void aurelmngr_OnBrowseNodeChanged(db_browse *browse, const db_browse_node_event *node, int event);
void aurelmngr_OnBrowseTreeChanged(db_browse *browse);
void aurelmngr_OnBrowseRestarted(db_browse *browse);

// ---- Conmon client, its connection and the periodic requests
// (aurelmngr_conmon.cpp) ----
aud_error aurelmngr_OpenConmon(aurelmngr_Context *context);
// Says why the link to the conmon server is down, between the client's
// attempts: the first time at once, then at most every 10 s.
void aurelmngr_ReportConmonWait(aurelmngr_Context *context);
void aurelmngr_CloseConmon(aurelmngr_Context *context);
void aurelmngr_SendPendingRequests(aurelmngr_Context *context);
void aurelmngr_OnConmonResponse(conmon_client *client, conmon_request *request, aud_error result);
void aurelmngr_OnConmonConnectionState(conmon_client *client, int unused);
void aurelmngr_OnConmonNetworksChanged(conmon_client *client);
void aurelmngr_OnConmonDeviceNameChanged(conmon_client *client);

// ---- Control bodies (aurelmngr_bodies.cpp) ----
// The shared body buffer, cleared, so that a body never carries bytes of an
// earlier message in the fields its builder leaves alone.
uint8_t *aurelmngr_StartBody(aurelmngr_Context *context);
// Builds the control body of a periodic query slot (AURELMNGR_SLOT_QUERY_*)
// in the shared buffer; its size, 0 for a slot that is no control message.
size_t aurelmngr_BuildQueryBody(aurelmngr_Context *context, int slot);
// A head-only query of a status type.
size_t aurelmngr_BuildHeadBody(aurelmngr_Context *context, uint16_t type, uint32_t head_value);
// The interface configuration of address (network order) with netmask, or
// the dynamic one for address 0.
size_t aurelmngr_BuildInterfaceConfigBody(aurelmngr_Context *context, uint16_t interface_index, uint32_t address,
                                          uint32_t netmask);
size_t aurelmngr_BuildGpioControlBody(aurelmngr_Context *context, uint32_t mask, uint32_t value);
// Sends the shared body as a control message to target (null: the local
// device) with the response in handle.
aud_error aurelmngr_SendControl(aurelmngr_Context *context, const char *target, size_t length,
                                const conmon_ipc_timeout *timeout, conmon_request **handle);

// ---- Status and metering messages (aurelmngr_status.cpp) ----
void aurelmngr_OnStatusMessage(conmon_client *client, uint16_t channel_type, int direction,
                               const conmon_message_head *head, const uint8_t *body);
void aurelmngr_OnMeteringMessage(conmon_client *client, uint16_t channel_type, int direction,
                                 const conmon_message_head *head, const uint8_t *body);
void aurelmngr_HandleStatus11(aurelmngr_Context *context, const uint8_t *body, size_t length);
void aurelmngr_HandleStatus14(aurelmngr_Context *context, const uint8_t *body, size_t length);
void aurelmngr_HandleStatus86(aurelmngr_Context *context, const uint8_t *body, size_t length);

// ---- Domain (aurelmngr_domain.cpp) ----
void aurelmngr_OnDomainEvent(const aurel_domain_handler_event *event);
void aurelmngr_PrintDomainEvent(aurelmngr_Context *context, const aurel_domain_handler_event *event);
char *aurelmngr_FormatDomain(const aurel_domain_handler_current_domain *domain, char *buffer, size_t size);
void aurelmngr_UpdateDdmState(aurelmngr_Context *context, aurel_domain_handler *handler);

// ---- Routing (aurelmngr_rename.cpp) ----
void dr_on_response(dr_device *device, dr_request *request, aud_error result);

#endif
