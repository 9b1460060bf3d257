// The routing device's mirror of its transmit labels and display groups.
//
// Labels are a fixed pool of the device: each has an id (1-based, its
// number within the audio kind of the model) and is carried by at most one
// transmit channel at a time; a label without a channel is free and has no
// name. Display groups are named groups that channels belong to. Both
// tables are made while the device is QUERYING, point at the model's
// records, and are freed with the device or when its model is replaced.

#ifndef DR_TXLABEL_H
#define DR_TXLABEL_H

#include <stdint.h>

#include "aud_error.h"
#include "dgcp_packet.h"
#include "dr_device.h"
#include "dr_model.h"

typedef struct dr_txlabel_entry {
    dr_txlabel *label;       // the model's record: id and name
    uint32_t stale;          // 1: to be queried
    dr_txchannel *channel;   // the carrying channel, NULL when free
} dr_txlabel_entry;

typedef struct dr_display_group_entry {
    dr_display_group *group;
    uint32_t stale;
} dr_display_group_entry;

typedef struct dr_label_info {
    dr_txchannel *channel;
    uint16_t id;
    char name[k_dr_name_size];
} dr_label_info;

// What an update did: changed is set to 1 on a change (never cleared); the
// entry stays stale when keep_stale is non-zero and it changed or was stale.
typedef struct dr_label_update {
    int changed;
    int keep_stale;
} dr_label_update;

// ---- Label table ----

aud_error dr_device_labels_new(dr_device *device);
void dr_device_labels_free(dr_device *device);
aud_error dr_device_label_update(dr_device *device, dr_txlabel_entry *entry, dr_txchannel *channel,
                                 const char *name, dr_label_update *out);
aud_error dr_device_label_set(dr_device *device, uint16_t id, dr_txchannel *channel, const char *name,
                              dr_label_update *out);
aud_error dr_device_label_set_on_channel(dr_device *device, uint16_t id, uint16_t channel_number,
                                         const char *name, dr_label_update *out);
aud_error dr_device_label_clear(dr_device *device, uint16_t id, dr_label_update *out);
void dr_device_labels_release_channel(dr_device *device, const dr_txchannel *channel);
dr_txlabel_entry *dr_device_label_find(const dr_model *model, dr_txlabel_entry *table, uint16_t count,
                                       const char *name);
uint16_t dr_device_label_id_by_name(const dr_device *device, const char *name);
dr_txchannel *dr_device_label_channel_by_name(const dr_device *device, const char *name, uint16_t *id);
// Fills up to *count items; *count becomes the number of assigned labels.
aud_error dr_device_get_labels(const dr_device *device, uint16_t *count, dr_label_info *items);
// The same for the labels of one channel; 3 for NULL arguments.
aud_error dr_txchannel_list_labels(const dr_txchannel *channel, uint16_t *count, dr_label_info *items);
aud_error dr_device_get_label(const dr_device *device, uint16_t id, dr_label_info *out);
uint16_t dr_device_get_num_labels(const dr_device *device);
int dr_device_labels_mark_stale(dr_device *device);
aud_error dr_device_label_mark_stale(dr_device *device, uint16_t id);
// 0x2011 freeing the label on the device.
aud_error dr_device_delete_label(dr_device *device, dr_request_callback callback, dr_request **out, uint16_t id);

// ---- Display groups ----

aud_error dr_device_display_groups_new(dr_device *device);
void dr_device_display_groups_free(dr_device *device);
// item: {.., BE16 group id at 2, .., BE16 name offset at 6} of packet.
aud_error dr_device_display_group_update(dr_display_group_entry *entry, const uint8_t *item,
                                         const dgcp_header *packet, int *changed);
int dr_device_display_group_is_stale(const dr_device *device, uint16_t id);
int dr_device_display_groups_mark_stale(dr_device *device);
const char *dr_device_get_display_group_name(const dr_device *device, uint16_t id);

#endif
