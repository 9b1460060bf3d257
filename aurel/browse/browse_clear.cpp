// Clearing one half of the browse tree: each source browser owns either
// devices or sessions and must not take the other's away when it stops.

#include "browse_model_internal.h"
#include "browse_types.h"

namespace {

// Runs with the tree's node callback withheld unless notify is set.
class db_browse_quiet_scope {
public:
    db_browse_quiet_scope(db_browse_tree *tree, int notify) : tree_(tree), saved_(tree->node_changed)
    {
        if (!notify) {
            tree_->node_changed = NULL;
        }
    }
    ~db_browse_quiet_scope() { tree_->node_changed = saved_; }
    db_browse_quiet_scope(const db_browse_quiet_scope &) = delete;
    db_browse_quiet_scope &operator=(const db_browse_quiet_scope &) = delete;

private:
    db_browse_tree *tree_;
    db_browse_node_changed_fn saved_;
};

}  // namespace

void db_browse_clear_devices(db_browse_tree *tree, int notify)
{
    if (!tree) {
        return;
    }
    db_browse_quiet_scope scope(tree, notify);
    while (tree->num_devices > 0) {
        db_browse_tree_remove_device_at(tree, 0);
    }
}

void db_browse_clear_sessions(db_browse_tree *tree, int notify)
{
    if (!tree) {
        return;
    }
    db_browse_quiet_scope scope(tree, notify);
    while (tree->num_sessions > 0) {
        const db_browse_session *session = db_browse_tree_get_session_item(tree, 0);
        int changed = 0;
        if (db_browse_tree_remove_session(tree, session->key, session->name, &changed) != AUD_SUCCESS) {
            // Names are unique per key, so this cannot happen; never spin.
            break;
        }
    }
}
