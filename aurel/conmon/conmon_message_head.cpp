// Conmon message head accessors.

#include "conmon_message_head.h"

#include <string.h>

namespace {

// Eight bytes with no terminating NUL, exactly the size of a vendor_id field; callers reach it
// through CONMON_VENDOR_ID_LUMIVANE.
const uint8_t k_vendor_id_lumivane[CONMON_VENDOR_ID_SIZE] = {'L', 'u', 'm', 'i', 'v', 'a', 'n', 'e'};

// The first byte is the high one, so the bytes 0x01 0x02 read as 0x0102 (258), whatever the host
// byte order.
uint16_t conmon_head_read_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

// Inverse of the reader: 258 is stored as 0x01 then 0x02.
void conmon_head_write_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

} // namespace

const uint8_t *const CONMON_VENDOR_ID_LUMIVANE = k_vendor_id_lumivane;

uint16_t conmon_message_head_get_class(const conmon_message_head *head)
{
    return conmon_head_read_be16(head->message_class);
}

uint16_t conmon_message_head_get_total_size(const conmon_message_head *head)
{
    return conmon_head_read_be16(head->total_size);
}

uint16_t conmon_message_head_get_body_size(const conmon_message_head *head)
{
    uint16_t total = conmon_message_head_get_total_size(head);
    // Example: a total of 100 gives a body of 76; a total of 20 gives 0 instead of wrapping to
    // 65532.
    return total < CONMON_MESSAGE_HEAD_SIZE ? 0 : (uint16_t)(total - CONMON_MESSAGE_HEAD_SIZE);
}

uint16_t conmon_message_head_get_seqnum(const conmon_message_head *head)
{
    return conmon_head_read_be16(head->seqnum);
}

uint16_t conmon_message_head_get_source_process_id(const conmon_message_head *head)
{
    return conmon_head_read_be16(head->source_process_id);
}

const uint8_t *conmon_message_head_get_source_device_id(const conmon_message_head *head)
{
    return head->source_device_id;
}

const uint8_t *conmon_message_head_get_vendor_id(const conmon_message_head *head)
{
    return head->vendor_id;
}

// The device id is copied as raw bytes and the process id converted to host order, so the result
// can be compared with conmon_instance_id_equals or stored as a message cache key.
void conmon_message_head_get_instance_id(const conmon_message_head *head, conmon_instance_id *id)
{
    memcpy(id->device_id, head->source_device_id, CONMON_DEVICE_ID_SIZE);
    id->process_id = conmon_message_head_get_source_process_id(head);
}

void conmon_message_head_set_class(conmon_message_head *head, uint16_t message_class)
{
    conmon_head_write_be16(head->message_class, message_class);
}

void conmon_message_head_set_total_size(conmon_message_head *head, uint16_t total_size)
{
    conmon_head_write_be16(head->total_size, total_size);
}

void conmon_message_head_set_seqnum(conmon_message_head *head, uint16_t seqnum)
{
    conmon_head_write_be16(head->seqnum, seqnum);
}

void conmon_message_head_set_instance_id(conmon_message_head *head, const conmon_instance_id *id)
{
    memcpy(head->source_device_id, id->device_id, CONMON_DEVICE_ID_SIZE);
    // The process id goes back to big-endian, so setting an id and reading it with
    // conmon_message_head_get_instance_id gives the same value.
    conmon_head_write_be16(head->source_process_id, id->process_id);
}

void conmon_message_head_set_vendor_id(conmon_message_head *head, const uint8_t *vendor_id)
{
    memcpy(head->vendor_id, vendor_id, CONMON_VENDOR_ID_SIZE);
}

int conmon_instance_id_equals(const conmon_instance_id *a, const conmon_instance_id *b)
{
    // Fields are compared one by one rather than the whole struct, so any padding bytes after
    // process_id never affect the result.
    return memcmp(a->device_id, b->device_id, CONMON_DEVICE_ID_SIZE) == 0 && a->process_id == b->process_id;
}
