// The browse object's record, shared by its own files. Not for other
// modules.

#ifndef BROWSE_INTERNAL_H
#define BROWSE_INTERNAL_H

#include "browse.h"
#include "browse_dm.h"
#include "browse_mdns.h"
#include "sap_browse.h"

struct db_browse {
    aud_env *env;
    int running;
    uint8_t domain_id[DB_BROWSE_DOMAIN_ID_SIZE];
    uint32_t domain_policy;
    uint32_t access_policy;
    ddm_lookup_client *device_lookup;
    ddm_sdp_lookup_client *sdp_lookup;
    dapi_component *component;
    db_browse_config config;
    int config_given;
    uint32_t types;
    db_browse_tree *tree;
    unsigned type_count;
    unsigned socket_budget;  // 0: not set
    int accept_zero_port;
    unsigned start_delay;
    int delay_next_start;
    int id_filter_set;
    aurel_id64 id_filter;
    uint32_t lookup_option;
    db_domain_browse *domain_browse;
    db_adhoc_browse *adhoc_browse;
    db_domain_sdp_browse *domain_sdp_browse;
    db_sap_browse *sap_browse;
    // Why the SAP listener the policy asked for could not be made at the
    // last configuration; 0 when it was made or not asked for.
    aud_error sap_error;
    void *context;
    db_browse_restarted_fn restarted;
    db_browse_domain_change_fn domain_change;
};

// The browse object a tree record belongs to (through its tree's owner).
db_browse *db_browse_of_tree(const db_browse_tree *tree);

#endif
