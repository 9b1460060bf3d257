// Browsing through the domain manager: in a managed Aurel domain the
// devices and AES67 sessions come from the DDM's lookups instead of mDNS
// and SAP.
//
// The device browser keeps one device lookup open and enters the devices of
// its updates into the browse tree on network 0; the SDP browser keeps one
// SDP lookup open and enters the sessions. Both open their lookup only
// while the component is connected to the DDM and the domain is a managed
// one, and follow the component's DDM connection events.
//
// Ownership: the browse object makes and deletes both browsers; the lookup
// clients and the tree are the browse object's. Single-threaded.

#ifndef BROWSE_DM_H
#define BROWSE_DM_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "browse.h"
#include "browse_dm_sdp_lookup.h"
#include "ddm_lookup.h"

typedef struct db_domain_browse db_domain_browse;
typedef struct db_domain_sdp_browse db_domain_sdp_browse;

enum db_domain_browse_state {
    DB_DOMAIN_BROWSE_STOPPED = 0,
    DB_DOMAIN_BROWSE_STARTED = 1,
    DB_DOMAIN_BROWSE_LOOKUP_OPEN = 2
};

// 1 when the browse object's domain is a managed one reached through a
// connected DDM.
int db_domain_browse_domain_usable(const db_browse *browse);

aud_error db_domain_browse_new(aud_env *env, db_browse *browse, uint32_t types, ddm_lookup_client *client,
                               db_browse_tree *tree, db_domain_browse **out);
aud_error db_domain_browse_start(db_domain_browse *browser, const db_browse_config *config);
aud_error db_domain_browse_stop(db_domain_browse *browser, int notify);
void db_domain_browse_delete(db_domain_browse *browser, int notify);
aud_error db_domain_browse_on_ddm_change(db_domain_browse *browser);
aud_error db_domain_browse_set_id_filter(db_domain_browse *browser, const aurel_id64 *id);
int db_domain_browse_get_state(const db_domain_browse *browser);
// The id of the open lookup; 0 when none is open.
uint32_t db_domain_browse_get_lookup_id(const db_domain_browse *browser);
void db_domain_browse_device_updated(void *context, const ddm_device_record *record, uint32_t lookup_id);
void db_domain_browse_device_lookup_closed(void *context, int reason, uint16_t status);

aud_error db_domain_sdp_browse_new(aud_env *env, db_browse *browse, uint32_t types, ddm_sdp_lookup_client *client,
                                   db_browse_tree *tree, db_domain_sdp_browse **out);
aud_error db_domain_sdp_browse_start(db_domain_sdp_browse *browser, const db_browse_config *config);
aud_error db_domain_sdp_browse_stop(db_domain_sdp_browse *browser, int notify);
void db_domain_sdp_browse_delete(db_domain_sdp_browse *browser, int notify);
aud_error db_domain_sdp_browse_on_ddm_change(db_domain_sdp_browse *browser);
int db_domain_sdp_browse_get_state(const db_domain_sdp_browse *browser);
uint32_t db_domain_sdp_browse_get_lookup_id(const db_domain_sdp_browse *browser);
void db_domain_sdp_browse_sdp_updated(void *context, const ddm_sdp_record *record, uint32_t lookup_id);
void db_domain_sdp_browse_sdp_lookup_closed(void *context, int reason);

#endif
