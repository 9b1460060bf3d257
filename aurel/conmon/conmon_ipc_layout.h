// Offsets and sizes of the IPC message layouts, shared by the validation
// and the codecs (private to the IPC codec files).

#ifndef CONMON_IPC_LAYOUT_H
#define CONMON_IPC_LAYOUT_H

#include <stddef.h>

#include "conmon_ipc.h"

namespace conmon_ipc_layout {

const size_t k_body = CONMON_IPC_HEADER_SIZE;
const size_t k_name = CONMON_DEVICE_NAME_SIZE;
// Fields that follow the header in many messages.
const size_t k_channel_type = 10;
const size_t k_direction = 12;

// Connect request.
const size_t k_connect_keepalive = 42;
const size_t k_connect_size = 44;

// Connect response, newer layout.
const size_t k_cr_flags = 10;
const size_t k_cr_name = 12;
const size_t k_cr_dns = 44;
const size_t k_cr_device_id = 300;
const size_t k_cr_process_id = 308;
const size_t k_cr_count = 310;
const size_t k_cr_record_size = 312;
const size_t k_cr_offset = 314;
const size_t k_cr_version = 316;
const size_t k_cr_build = 320;
const size_t k_cr_records = 324;
// Connect response, older layout.
const size_t k_cr_old_device_id = 44;
const size_t k_cr_old_process_id = 52;
const size_t k_cr_old_count = 54;
const size_t k_cr_old_records = 56;

// Network records and the Networks Changed event.
const size_t k_net_record = 36;
const size_t k_net_old_record = 88;
const size_t k_networks_count = 10;
const size_t k_networks_record_size = 12;
const size_t k_networks_offset = 14;
const size_t k_networks_event_records = 16;
const size_t k_networks_event_old_records = 12;

// Register and Subscribe requests.
const size_t k_register_size = 16;
const size_t k_register_old_size = 14;
const size_t k_register_port = 14;
const size_t k_subscribe_port = 12;
const size_t k_subscribe_name = 14;
const size_t k_subscribe_old_name = 12;
const size_t k_subscribe_size = 25;      // plus the name length
const size_t k_subscribe_old_size = 23;  // plus the name length
const size_t k_remote_control_size = 12;

// Subscription lists and records.
const size_t k_sub_count = 10;
const size_t k_sub_direction = 12;
const size_t k_sub_record = 72;
const size_t k_sub_old_record = 48;
const size_t k_sub_records = 16;
const size_t k_sub_old_records = 12;

// Legacy metering addresses.
const size_t k_lm_record_count = 14;
const size_t k_lm_address_count = 16;
const size_t k_lm_records = 20;
const size_t k_lm_record = 16;
const size_t k_address_entry = 8;

// Send Message and the events that carry a conmon message.
const size_t k_sm_timeout = 12;
const size_t k_sm_target = 20;
const size_t k_sm_control_head = 52;
const size_t k_sm_monitoring_head = 12;
const size_t k_ddm_flag = 15;
const size_t k_ddm_head = 16;
const size_t k_channel_origin = 15;
const size_t k_channel_message_head = 16;
const size_t k_named_sender = 16;
const size_t k_named_channel_message_head = 48;

// Fields of a network record (newer layout).
const size_t k_nr_index = 0;
const size_t k_nr_word = 4;
const size_t k_nr_link_up = 8;
const size_t k_nr_mac = 10;
const size_t k_nr_speed = 16;
const size_t k_nr_address = 20;
const size_t k_nr_netmask = 24;
const size_t k_nr_gateway = 28;
const size_t k_nr_dns = 32;
// Fields of a network record (older layout).
const size_t k_nro_index = 64;
const size_t k_nro_mac = 68;
const size_t k_nro_link_up = 74;
const size_t k_nro_speed = 76;
const size_t k_nro_address = 80;
const size_t k_nro_netmask = 84;

// Fields of a subscription record.
const size_t k_sr_flags = 0;
const size_t k_sr_type = 2;
const size_t k_sr_name = 4;
const size_t k_sr_device_id = 36;
const size_t k_sr_process_id = 44;
const size_t k_sr_state = 46;
const size_t k_sr_number = 48;
const size_t k_sr_connection_mask = 50;
const size_t k_sr_connections = 51;
const size_t k_sr_addresses = 52;

// An address list and its entries.
const size_t k_al_count = 0;
const size_t k_al_mask = 2;
const size_t k_al_entries = 4;
const size_t k_ae_port = 4;

// Fields of a legacy metering record.
const size_t k_lr_process_id = 8;
const size_t k_lr_count = 10;
const size_t k_lr_offset = 12;

// Width of an IPv4 address on the wire.
const size_t k_ipv4 = 4;

} // namespace conmon_ipc_layout

#endif
