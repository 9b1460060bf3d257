// Wire names from the network: conversions and splits must stay within the
// bytes they are given and report pointers and overruns.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dns_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[1024];
    dns_name_from_wire(data, size, text, sizeof(text));

    const uint8_t *labels[DNS_NAME_LABELS_MAX];
    size_t count = 0;
    if (dns_wire_name_split(data, size, labels, DNS_NAME_LABELS_MAX, &count) == AUD_SUCCESS) {
        uint8_t message[512];
        dns_writer writer;
        mdns_dict dict;
        dns_writer_init(&writer, message, sizeof(message));
        mdns_dict_init(&writer, &dict);
        writer.section = DNS_SECTION_ANSWER;
        dns_writer_mark mark;
        if (mdns_writer_begin_answer(&writer, &mark, labels, count, DNS_TYPE_PTR, 120)) {
            mdns_writer_put_ptr(&writer, &mark, labels, count);
            dns_writer_end_record(&writer, &mark);
        }
    }
    dns_label_vector vector;
    if (dns_label_vector_from_wire(&vector, data, size) == AUD_SUCCESS) {
        dns_label_vector_to_text(&vector, text, sizeof(text));
    }

    // The same bytes as an escaped text name.
    std::vector<char> name(data, data + size);
    name.push_back('\0');
    uint8_t wire[DNS_WIRE_NAME_MAX] = {0};
    dns_name_to_wire(wire, sizeof(wire), name.data());
    dns_wire_name_from_text(name.data(), wire, sizeof(wire), NULL, &vector);
    dns_name_compare(name.data(), "device._netaudio-arc._udp.local");
    dns_name_is_local(name.data());
    return 0;
}
