// The SAP listener: joins the SAP group on one interface, enters every
// announced AES67 session into the browse tree (key 0, named by the key
// text of its message identifier hash), removes it on a deletion or one
// hour after its first announcement, and keeps a list of what it entered.
//
// The list follows the tree: an entry exists only while the tree holds its
// session. A session the tree keeps from another source instead (the domain
// manager's, at an equal or higher version) is not listed, so the next
// announcement offers it again.
//
// Ownership: the browse object makes and deletes the listener; the tree
// stays the browse object's. With an event loop in the environment the
// socket and the expiry timer run on it; without one the application's
// select loop adds the socket (db_sap_browse_get_socket) and calls
// db_sap_browse_process.

#ifndef SAP_BROWSE_H
#define SAP_BROWSE_H

#include <stddef.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_utime.h"
#include "browse_model.h"

typedef struct db_sap_browse db_sap_browse;

// Seconds after its first announcement that a session is dropped.
#define DB_SAP_SESSION_LIFETIME 3600

// A clock for the listener's arrival and expiry times.
typedef aud_error (*db_sap_clock)(void *context, aud_utime *now);

// AUD_ERR_NOMEMORY; AUD_ERR_INVALIDPARAMETER for a NULL env, tree or out.
aud_error db_sap_browse_new(aud_env *env, db_browse_tree *tree, db_sap_browse **out);
// Stops and frees; NULL is harmless.
void db_sap_browse_delete(db_sap_browse *listener);

// Binds UDP port 9875 (address and port shared) and joins group on the
// interface of that index. AUD_ERR_INVALIDPARAMETER for index 0 or a group
// that is no IPv4 multicast address, AUD_ERR_NODEV when no interface has
// the index, AUD_ERR_INVALIDSTATE when already open, else the failing
// step's error. On any failure the socket is closed again.
aud_error db_sap_browse_open(db_sap_browse *listener, uint32_t interface_index, const char *group);

// Reads one datagram when one waits, then checks for expired sessions.
// next_timeout (optional, absolute) is lowered to the next expiry time when
// it is zero or later. AUD_ERR_INVALIDDATA for a packet that was dropped,
// the receive error, else 0.
aud_error db_sap_browse_process(db_sap_browse *listener, aud_utime *next_timeout);

// Applies one SAP packet to the list and the tree. AUD_ERR_INVALIDDATA for
// a header that fails its checks, the SDP parser's or the tree's error.
aud_error db_sap_browse_handle_packet(db_sap_browse *listener, const uint8_t *packet, size_t length);

// Removes every session announced DB_SAP_SESSION_LIFETIME seconds ago or
// earlier and arms the timer (lowers next_timeout as process does) for the
// next one due.
void db_sap_browse_expire(db_sap_browse *listener, aud_utime *next_timeout);

// Closes the socket, cancels the timer and removes every listed session
// from the tree; the removals are always reported through the tree's
// callbacks, whatever notify says.
aud_error db_sap_browse_stop(db_sap_browse *listener, int notify);

// The socket, or -1 while closed.
int db_sap_browse_get_socket(const db_sap_browse *listener);
// Sessions listed.
unsigned int db_sap_browse_get_num_sessions(const db_sap_browse *listener);
// Replaces the wall clock (NULL restores it).
void db_sap_browse_set_clock(db_sap_browse *listener, db_sap_clock clock, void *context);

#endif
