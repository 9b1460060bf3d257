// The conmon message head: 24 big-endian bytes in front of every control,
// status, metering, serial and vendor message body, on the UDP channels,
// inside local IPC messages and inside DDM messages.
//
// The head is read in place from received bytes; every field is read
// byte-wise, so a head may lie at any alignment.

#ifndef CONMON_MESSAGE_HEAD_H
#define CONMON_MESSAGE_HEAD_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

#define CONMON_DEVICE_ID_SIZE 8
#define CONMON_VENDOR_ID_SIZE 8
#define CONMON_MESSAGE_HEAD_SIZE 24
// Largest body: a head and a full body fill the 1472 bytes a channel receives.
#define CONMON_MESSAGE_MAX_BODY_SIZE 1448
#define CONMON_MESSAGE_MAX_SIZE (CONMON_MESSAGE_HEAD_SIZE + CONMON_MESSAGE_MAX_BODY_SIZE)

typedef struct conmon_message_head {
    uint8_t message_class[2];
    uint8_t total_size[2];  // head plus body
    uint8_t seqnum[2];
    uint8_t source_process_id[2];
    uint8_t source_device_id[CONMON_DEVICE_ID_SIZE];
    uint8_t vendor_id[CONMON_VENDOR_ID_SIZE];
} conmon_message_head;

// One conmon endpoint (a process on a device): device id, then the process
// id in host order.
typedef struct conmon_instance_id {
    uint8_t device_id[CONMON_DEVICE_ID_SIZE];
    uint16_t process_id;
} conmon_instance_id;

// The 8 bytes "Lumivane": the vendor id of the Aurel interface's own bodies.
extern const uint8_t *const CONMON_VENDOR_ID_LUMIVANE;

uint16_t conmon_message_head_get_class(const conmon_message_head *head);
uint16_t conmon_message_head_get_total_size(const conmon_message_head *head);
// Total size minus the head; 0 for a total size below the head's own 24
// bytes, so that a forged size never turns into a huge body length.
uint16_t conmon_message_head_get_body_size(const conmon_message_head *head);
uint16_t conmon_message_head_get_seqnum(const conmon_message_head *head);
uint16_t conmon_message_head_get_source_process_id(const conmon_message_head *head);
const uint8_t *conmon_message_head_get_source_device_id(const conmon_message_head *head);
const uint8_t *conmon_message_head_get_vendor_id(const conmon_message_head *head);
void conmon_message_head_get_instance_id(const conmon_message_head *head, conmon_instance_id *id);

// Writers for building a head; multi-byte values are stored big-endian.
void conmon_message_head_set_class(conmon_message_head *head, uint16_t message_class);
void conmon_message_head_set_total_size(conmon_message_head *head, uint16_t total_size);
void conmon_message_head_set_seqnum(conmon_message_head *head, uint16_t seqnum);
void conmon_message_head_set_instance_id(conmon_message_head *head, const conmon_instance_id *id);
void conmon_message_head_set_vendor_id(conmon_message_head *head, const uint8_t *vendor_id);

// 1 when a and b name the same endpoint (all 10 bytes).
int conmon_instance_id_equals(const conmon_instance_id *a, const conmon_instance_id *b);

#endif
