// Clearing one half of the browse tree: each source browser owns either
// devices or sessions and must not take the other's away when it stops.

#include "browse_model_internal.h"
#include "browse_types.h"

namespace {

// The tree's node callback is withheld while a half is cleared unless
// notify is set. A plain save and restore, not a scope object: the C-style
// API needs no unwinding, and the programs then need no C++ runtime.
db_browse_node_changed_fn db_browse_quiet(db_browse_tree *tree, int notify)
{
    db_browse_node_changed_fn saved = tree->node_changed;
    if (!notify) {
        tree->node_changed = NULL;
    }
    return saved;
}

}  // namespace

void db_browse_clear_devices(db_browse_tree *tree, int notify)
{
    if (!tree) {
        return;
    }
    db_browse_node_changed_fn saved = db_browse_quiet(tree, notify);
    while (tree->num_devices > 0) {
        db_browse_tree_remove_device_at(tree, 0);
    }
    tree->node_changed = saved;
}

void db_browse_clear_sessions(db_browse_tree *tree, int notify)
{
    if (!tree) {
        return;
    }
    db_browse_node_changed_fn saved = db_browse_quiet(tree, notify);
    while (tree->num_sessions > 0) {
        const db_browse_session *session = db_browse_tree_get_session_item(tree, 0);
        int changed = 0;
        if (db_browse_tree_remove_session(tree, session->key, session->name, &changed) != AUD_SUCCESS) {
            // Names are unique per key, so this cannot happen; never spin.
            break;
        }
    }
    tree->node_changed = saved;
}
