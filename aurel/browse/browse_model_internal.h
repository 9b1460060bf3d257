// What the browse tree's files share: presence words, node reports and the
// freeing of records. Not for users of the tree.

#ifndef BROWSE_MODEL_INTERNAL_H
#define BROWSE_MODEL_INTERNAL_H

#include "browse_model.h"

// Initial capacities; every array doubles when full.
enum {
    k_db_browse_initial_devices = 8,
    k_db_browse_initial_sessions = 8,
    k_db_browse_initial_channels = 2,
    k_db_browse_initial_labels = 1
};

// The presence word a network index selects: its own below the configured
// number of networks, else the other-networks word.
unsigned int db_browse_tree_presence_slot(const db_browse_tree *tree, unsigned int network);

// The OR of the three network words.
uint32_t db_browse_presence_aggregate(const uint32_t words[DB_BROWSE_NUM_PRESENCE]);

// Sets *changed (when given) to 1.
inline void db_browse_set_changed_flag(int *changed)
{
    if (changed) {
        *changed = 1;
    }
}

// Calls the node-changed callback, when one is set.
void db_browse_tree_report(db_browse_tree *tree, uint32_t kind, void *record, int event);

// Makes room for one more pointer in an array of capacity *capacity
// holding count entries (initial when the array is empty). 0 or
// AUD_ERR_NOMEMORY, in which case the array is as it was.
aud_error db_browse_array_reserve(void ***array, uint32_t count, uint32_t *capacity, uint32_t initial);
// Opens a hole at index in an array of count entries and puts item there.
void db_browse_array_insert(void **array, uint32_t count, uint32_t index, void *item);
// Closes the hole at index.
void db_browse_array_remove(void **array, uint32_t count, uint32_t index);

// Device lookup by exact name; *index (optional) gets its position.
db_browse_device *db_browse_tree_find_device_at(const db_browse_tree *tree, const char *name, uint32_t *index);
// Removes the device at index from the tree: reported as removed, then
// freed with its channels and labels.
void db_browse_tree_remove_device_at(db_browse_tree *tree, uint32_t index);
// Finds the device (case-insensitively) or inserts a new one; *added tells
// which. AUD_ERR_INVALIDPARAMETER for a name of 32 characters or more.
aud_error db_browse_tree_get_or_add_device(db_browse_tree *tree, const char *name, db_browse_device **out,
                                           int *added);
// Removes the device when it has neither presence nor channels left.
void db_browse_tree_remove_device_if_empty(db_browse_tree *tree, db_browse_device *device);

void db_browse_channel_free(db_browse_channel *channel);
void db_browse_session_free(db_browse_session *session);

#endif
