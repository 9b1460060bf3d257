// Intrusive doubly linked list.
//
// A record links itself into a list through an aud_list_node embedded in
// it; a record may embed several nodes to sit in several lists. The list
// never allocates or frees: the records' owner does. Each node's owner
// pointer leads a walker from the node back to its record.

#ifndef AUD_LIST_H
#define AUD_LIST_H

#include <stdint.h>

typedef struct aud_list aud_list;
typedef struct aud_list_node aud_list_node;

struct aud_list_node {
    void *owner;
    aud_list *list; // null when not linked
    aud_list_node *next;
    aud_list_node *prev;
};

struct aud_list {
    uint32_t count;
    aud_list_node *head;
    aud_list_node *tail;
};

// Empties a list record (does not touch nodes that were in it).
void aud_list_init(aud_list *list);

// Prepares a node for its record: unlinked, owned by owner.
void aud_list_node_init(aud_list_node *node, void *owner);

// Unlinks node from its list; nothing when it is not linked.
void aud_list_remove(aud_list_node *node);

// Each insert first unlinks the node from whatever list holds it.
void aud_list_push_front(aud_list *list, aud_list_node *node);
void aud_list_push_back(aud_list *list, aud_list_node *node);
// Position must be linked; node joins position's list.
void aud_list_insert_before(aud_list_node *position, aud_list_node *node);
void aud_list_insert_after(aud_list_node *position, aud_list_node *node);

// Results of the consistency checks.
enum aud_list_check_result {
    AUD_LIST_OK = 0,
    AUD_LIST_NULL = 1,
    AUD_LIST_HEAD_TAIL_MISMATCH = 2,
    AUD_LIST_NOT_LINKED = 3,
    AUD_LIST_PREV_IN_OTHER_LIST = 4,
    AUD_LIST_BAD_HEAD = 5,
    AUD_LIST_BAD_TAIL = 6,
    AUD_LIST_BAD_PREV_LINK = 7,
    AUD_LIST_BAD_NEXT_LINK = 8,
    AUD_LIST_BAD_COUNT = 9
};

// 0 when node is consistent with its neighbours, else a code above.
int aud_list_check_node(const aud_list_node *node);

// 0 when the whole list is consistent; otherwise the code, with the first
// bad node in *bad_node (when bad_node is not null) for node faults.
int aud_list_check(const aud_list *list, const aud_list_node **bad_node);

#endif
