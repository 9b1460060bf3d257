// Intrusive doubly linked list.

#include "aud_list.h"

#include <stddef.h>

// Resets only the list header. Nodes that were linked keep their list pointer to this record, so
// unlink them first; otherwise they look linked to a list that no longer holds them.
void aud_list_init(aud_list *list)
{
    if (!list) {
        return;
    }
    list->count = 0;
    list->head = nullptr;
    list->tail = nullptr;
}

// Must run before a node's first insert. Every insert calls aud_list_remove, which trusts
// node->list, so garbage in that field would make remove rewrite a list the node was never in.
void aud_list_node_init(aud_list_node *node, void *owner)
{
    if (!node) {
        return;
    }
    node->owner = owner;
    node->list = nullptr;
    node->next = nullptr;
    node->prev = nullptr;
}

// The node's own list pointer names the list to update, so no list argument is needed. A null prev
// marks the head and a null next marks the tail, and that is how head and tail get repaired.
// Clearing the node's links leaves it ready to insert again.
void aud_list_remove(aud_list_node *node)
{
    if (!node || !node->list) {
        return;
    }
    aud_list *list = node->list;
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    list->count--;
    node->list = nullptr;
    node->next = nullptr;
    node->prev = nullptr;
}

void aud_list_push_front(aud_list *list, aud_list_node *node)
{
    if (!list || !node) {
        return;
    }
    // Unlinking first keeps the counts right when a node moves between lists or within this one.
    // For example, pushing the current head to the front removes it and adds it back, leaving the
    // count unchanged.
    aud_list_remove(node);
    node->list = list;
    node->prev = nullptr;
    node->next = list->head;
    if (list->head) {
        list->head->prev = node;
    } else {
        list->tail = node;
    }
    list->head = node;
    list->count++;
}

void aud_list_push_back(aud_list *list, aud_list_node *node)
{
    if (!list || !node) {
        return;
    }
    aud_list_remove(node);
    node->list = list;
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    list->count++;
}

void aud_list_insert_before(aud_list_node *position, aud_list_node *node)
{
    if (!position || !node || position == node || !position->list) {
        return;
    }
    // The node is unlinked before position's neighbours are read, so when node sits right beside
    // position, the links read here are already repaired. Inserting a node next to itself is
    // refused above, because unlinking it would leave position unlinked.
    aud_list_remove(node);
    aud_list *list = position->list;
    node->list = list;
    node->next = position;
    node->prev = position->prev;
    if (position->prev) {
        position->prev->next = node;
    } else {
        list->head = node;
    }
    position->prev = node;
    list->count++;
}

void aud_list_insert_after(aud_list_node *position, aud_list_node *node)
{
    if (!position || !node || position == node || !position->list) {
        return;
    }
    // This follows the same order as aud_list_insert_before: unlink first, then read
    // position->next, so an adjacent node is handled correctly.
    aud_list_remove(node);
    aud_list *list = position->list;
    node->list = list;
    node->prev = position;
    node->next = position->next;
    if (position->next) {
        position->next->prev = node;
    } else {
        list->tail = node;
    }
    position->next = node;
    list->count++;
}

// Checks only local consistency: the node's list, its head and tail status, and that both
// neighbours point back at it. It cannot see a wrong count or a cycle; aud_list_check finds those.
// The first failing test, in the order below, decides the result.
int aud_list_check_node(const aud_list_node *node)
{
    if (!node) {
        return AUD_LIST_NULL;
    }
    const aud_list *list = node->list;
    if (!list) {
        return AUD_LIST_NOT_LINKED;
    }
    if (node->prev && node->prev->list != list) {
        return AUD_LIST_PREV_IN_OTHER_LIST;
    }
    // A node has no prev exactly when it is its list's head. A mismatch either way is a fault, for
    // example prev null while head points at another node.
    if ((node->prev == nullptr) != (list->head == node)) {
        return AUD_LIST_BAD_HEAD;
    }
    if ((node->next == nullptr) != (list->tail == node)) {
        return AUD_LIST_BAD_TAIL;
    }
    if (node->prev && node->prev->next != node) {
        return AUD_LIST_BAD_PREV_LINK;
    }
    if (node->next && node->next->prev != node) {
        return AUD_LIST_BAD_NEXT_LINK;
    }
    return AUD_LIST_OK;
}

int aud_list_check(const aud_list *list, const aud_list_node **bad_node)
{
    if (bad_node) {
        *bad_node = nullptr;
    }
    if (!list) {
        return AUD_LIST_NULL;
    }
    // An empty list has both ends null and a non-empty list has both set; one without the other is
    // reported before any node is walked.
    if ((list->head == nullptr) != (list->tail == nullptr)) {
        return AUD_LIST_HEAD_TAIL_MISMATCH;
    }
    uint32_t found = 0;
    for (const aud_list_node *node = list->head; node; node = node->next) {
        // A node reached from this list's head whose list pointer names another list is reported
        // as not linked. aud_list_check_node would otherwise compare that node against the other
        // list.
        int result = node->list == list ? aud_list_check_node(node) : AUD_LIST_NOT_LINKED;
        if (result != AUD_LIST_OK) {
            if (bad_node) {
                *bad_node = node;
            }
            return result;
        }
        // A cycle would walk forever; more nodes than counted is already wrong.
        if (++found > list->count) {
            return AUD_LIST_BAD_COUNT;
        }
    }
    return found == list->count ? AUD_LIST_OK : AUD_LIST_BAD_COUNT;
}
