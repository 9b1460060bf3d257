// Browse tree: SDP sessions from SAP and from the domain manager.
//
// One origin (session id and address) stands for one stream, whoever
// announced it: of two sessions of an origin the higher version stays, and
// at equal versions the domain manager's (key 1) over SAP's (key 0).

#include <stdlib.h>
#include <string.h>

#include "browse_model.h"
#include "browse_model_internal.h"

namespace {

// Two null names count as equal and a null never equals a text, so a lookup with a null name finds
// only a session stored without one (db_browse_session_make leaves name NULL when given none).
bool db_browse_session_names_equal(const char *a, const char *b)
{
    if (!a || !b) {
        return a == b;
    }
    return strcmp(a, b) == 0;
}

// Linear scan for the first session whose key and name both match, or -1. The key keeps the
// sources apart: one name under key 0 and under key 1 gives two separate sessions.
int32_t db_browse_tree_find_session_index(const db_browse_tree *tree, uint32_t key, const char *name)
{
    for (uint32_t i = 0; i < tree->num_sessions; i++) {
        const db_browse_session *item = tree->sessions[i];
        if (item->key == key && db_browse_session_names_equal(item->name, name)) {
            return (int32_t)i;
        }
    }
    return -1;
}

// The record takes sdp as it is, without a copy, and db_browse_session_free later frees it with
// the record. The name is copied with its terminator, so "ab" gives name_size 3. On NULL the
// caller still holds sdp.
db_browse_session *db_browse_session_make(uint32_t key, const char *name, sdp_object *sdp)
{
    db_browse_session *item = (db_browse_session *)calloc(1, sizeof *item);
    if (!item) {
        return NULL;
    }
    if (name) {
        size_t size = strlen(name) + 1;
        item->name = (char *)malloc(size);
        if (!item->name) {
            free(item);
            return NULL;
        }
        memcpy(item->name, name, size);
        item->name_size = size;
    }
    item->key = key;
    item->sdp = sdp;
    return item;
}

// The removal is reported while the record is still whole, then the array closes up in order and
// the record is freed with its SDP object.
void db_browse_tree_remove_session_at(db_browse_tree *tree, uint32_t index)
{
    db_browse_session *item = tree->sessions[index];
    db_browse_tree_report(tree, DB_BROWSE_NODE_SESSION, item, DB_BROWSE_NODE_REMOVED);
    db_browse_array_remove((void **)tree->sessions, tree->num_sessions, index);
    tree->num_sessions--;
    db_browse_session_free(item);
}

// The version is not part of an origin's identity, so two versions of one stream share an origin
// and compete.
bool db_browse_session_same_origin(const sdp_session *a, const sdp_session *b)
{
    return a->origin_session_id == b->origin_session_id && a->origin_address == b->origin_address;
}

}  // namespace

// Frees the record, its name and the SDP object it holds; NULL does nothing.
void db_browse_session_free(db_browse_session *session)
{
    if (!session) {
        return;
    }
    free(session->name);
    sdp_object_free(session->sdp);
    free(session);
}

// On any error sdp still belongs to the caller. On success it is either held by the tree (*stored
// 1) or already freed (*stored 0), so the caller must not touch it after success.
aud_error db_browse_tree_add_session_stored(db_browse_tree *tree, uint32_t key, const char *name, sdp_object *sdp,
                                            int *changed, int *stored)
{
    if (stored) {
        *stored = 0;
    }
    if (!tree || !name || !sdp) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const sdp_session *offered = &sdp->session;

    // Made before anything is removed, so that running out of memory
    // leaves the tree as it was.
    db_browse_session *item = db_browse_session_make(key, name, sdp);
    if (!item) {
        return AUD_ERR_NOMEMORY;
    }
    // Two independent lookups: the entry under the same key and name, and the first entry of the
    // same origin under any key.
    int32_t same_name = db_browse_tree_find_session_index(tree, key, name);
    int32_t same_origin = -1;
    for (uint32_t i = 0; i < tree->num_sessions; i++) {
        if (db_browse_session_same_origin(&tree->sessions[i]->sdp->session, offered)) {
            same_origin = (int32_t)i;
            break;
        }
    }

    if (same_origin < 0) {
        // Space is reserved before the same-name entry goes, so a failed reserve leaves the tree
        // unchanged.
        aud_error result = db_browse_array_reserve((void ***)&tree->sessions, tree->num_sessions,
                                                   &tree->session_capacity, k_db_browse_initial_sessions);
        if (result != AUD_SUCCESS) {
            // Detached so that freeing the record leaves the caller's object alone.
            item->sdp = NULL;
            db_browse_session_free(item);
            return result;
        }
        if (same_name >= 0) {
            db_browse_tree_remove_session_at(tree, (uint32_t)same_name);
            db_browse_set_changed_flag(changed);
        }
        // New sessions go to the end, so sessions stay in the order they were first stored.
        tree->sessions[tree->num_sessions++] = item;
        db_browse_tree_report(tree, DB_BROWSE_NODE_SESSION, item, DB_BROWSE_NODE_ADDED);
        db_browse_set_changed_flag(changed);
        if (stored) {
            *stored = 1;
        }
        return AUD_SUCCESS;
    }

    const db_browse_session *holder = tree->sessions[same_origin];
    const sdp_session *held = &holder->sdp->session;
    // Example: held version 5 from SAP (key 0). Offered version 5 with key 1 wins, offered version
    // 5 with key 0 loses, and offered version 4 loses whatever the key.
    bool offered_wins = offered->origin_session_version > held->origin_session_version
                     || (offered->origin_session_version == held->origin_session_version && key > holder->key);

    // The offered name no longer describes the stream it described before:
    // that entry goes whoever wins.
    if (same_name >= 0 && same_name != same_origin) {
        db_browse_tree_remove_session_at(tree, (uint32_t)same_name);
        db_browse_set_changed_flag(changed);
        // Removing an earlier entry shifts the origin's holder down one place: same_name 1 and
        // same_origin 3 leave the holder at 2.
        if (same_name < same_origin) {
            same_origin--;
        }
    }

    if (!offered_wins) {
        // The caller gave the object up; nobody else would free it.
        db_browse_session_free(item);
        return AUD_SUCCESS;
    }
    // The winner replaces the holder at the same index and brings its own key and name, which may
    // differ from the holder's.
    db_browse_session *old = tree->sessions[same_origin];
    tree->sessions[same_origin] = item;
    // Compared before the old record is freed. Any replacement sets *changed, but a CHANGED report
    // goes out only when the compare is nonzero.
    bool text_differs = sdp_object_compare(old->sdp, sdp) != 0;
    db_browse_session_free(old);
    db_browse_set_changed_flag(changed);
    if (text_differs) {
        db_browse_tree_report(tree, DB_BROWSE_NODE_SESSION, item, DB_BROWSE_NODE_CHANGED);
    }
    if (stored) {
        *stored = 1;
    }
    return AUD_SUCCESS;
}

aud_error db_browse_tree_add_session(db_browse_tree *tree, uint32_t key, const char *name, sdp_object *sdp,
                                     int *changed)
{
    return db_browse_tree_add_session_stored(tree, key, name, sdp, changed, NULL);
}

aud_error db_browse_tree_remove_session(db_browse_tree *tree, uint32_t key, const char *name, int *changed)
{
    if (!tree) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    int32_t index = db_browse_tree_find_session_index(tree, key, name);
    if (index < 0) {
        // *changed is left alone when nothing matched.
        return DB_BROWSE_ERR_NO_SESSION;
    }
    db_browse_tree_remove_session_at(tree, (uint32_t)index);
    db_browse_set_changed_flag(changed);
    return AUD_SUCCESS;
}

const db_browse_session *db_browse_tree_find_session(const db_browse_tree *tree, uint32_t key, const char *name)
{
    if (!tree) {
        return NULL;
    }
    int32_t index = db_browse_tree_find_session_index(tree, key, name);
    // The record stays valid only until the tree removes or replaces it.
    return index < 0 ? NULL : tree->sessions[index];
}

unsigned int db_browse_tree_get_num_sessions(const db_browse_tree *tree)
{
    return tree ? tree->num_sessions : 0;
}

const db_browse_session *db_browse_tree_get_session_item(const db_browse_tree *tree, unsigned int index)
{
    if (!tree || index >= tree->num_sessions) {
        return NULL;
    }
    return tree->sessions[index];
}

const sdp_session *db_browse_tree_get_session(const db_browse_tree *tree, unsigned int index)
{
    const db_browse_session *item = db_browse_tree_get_session_item(tree, index);
    return item ? &item->sdp->session : NULL;
}
