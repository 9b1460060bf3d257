#include "dc_utils.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "aud_platform.h"
#include "aud_text.h"

// All-zero ids, used to reset an output before it is filled.
const aurel_id64 k_aurel_id64_zero = {{0}};
const aurel_device_id k_aurel_device_id_zero = {{0}};

// ---------------------------------------------------------------------------
// Ids
// ---------------------------------------------------------------------------

// Bytes of each dash-separated group of the domain id's text form (8-4-4-4-12
// digits).
static const size_t k_domain_id_groups[] = {4, 2, 2, 2, 6};

// dc_domain_id_from_string requires exactly this many characters, without the NUL.
static const size_t k_domain_id_text_length = DC_DOMAIN_ID_STRING_SIZE - 1;

int dc_domain_id_compare(const aurel_domain_id *a, const aurel_domain_id *b)
{
    return memcmp(a->data, b->data, sizeof a->data);
}

aud_error dc_domain_id_to_string(const aurel_domain_id *id, char *buffer)
{
    if (!id || !buffer) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const uint8_t *in = id->data;
    char *out = buffer;
    for (size_t group : k_domain_id_groups) {
        // out equals buffer only before the first group is written, so a dash goes in front of
        // every group but the first.
        if (out != buffer) {
            *out++ = '-';
        }
        hex_encode(in, group, out);
        in += group;
        out += 2 * group;
    }
    return AUD_SUCCESS;
}

aud_error dc_domain_id_from_string(const char *text, aurel_domain_id *id)
{
    if (!text || !id) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The bound of one more than the length lets overlong text be told apart without scanning all
    // of it.
    if (strnlen(text, k_domain_id_text_length + 1) != k_domain_id_text_length) {
        return AUD_ERR_INVALIDDATA;
    }
    aurel_domain_id parsed;
    const char *in = text;
    uint8_t *out = parsed.data;
    for (size_t group : k_domain_id_groups) {
        // The dash in front of each later group is checked and consumed here. in equals text only
        // before the first group.
        if (in != text && *in++ != '-') {
            return AUD_ERR_INVALIDDATA;
        }
        // Each group must decode to exactly its number of bytes, so a non-hex digit anywhere fails
        // the whole id.
        if (hex_decode_grouped(in, out, group, nullptr, 0) != group) {
            return AUD_ERR_INVALIDDATA;
        }
        in += 2 * group;
        out += group;
    }
    *id = parsed;
    return AUD_SUCCESS;
}

// Hex text of count bytes, with ':' after every `every` bytes (0: none).
static aud_error dc_bytes_to_hex(const uint8_t *bytes, size_t count, char *buffer, size_t every)
{
    if (!bytes || !buffer) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    hex_encode_grouped(bytes, count, buffer, ":", every);
    return AUD_SUCCESS;
}

// count bytes (at most 16) from hex text with ':' after every `every` bytes
// (0: none). The bytes change only when all of them were read; otherwise the
// answer is failure.
static aud_error dc_bytes_from_hex(const char *text, uint8_t *bytes, size_t count, size_t every, aud_error failure)
{
    if (!text || !bytes) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint8_t parsed[16];
    // With every at 0 there are no separators and a plain decode is used.
    size_t decoded = every ? hex_decode_grouped(text, parsed, count, ":", every) : hex_decode(text, parsed, count);
    if (decoded != count) {
        return failure;
    }
    memcpy(bytes, parsed, count);
    return AUD_SUCCESS;
}

aud_error dc_id128_to_hex(const aurel_id128 *id, char *buffer)
{
    // sizeof does not evaluate id, so a null id passes a null pointer on and gets
    // AUD_ERR_INVALIDPARAMETER.
    return dc_bytes_to_hex(id ? id->data : nullptr, sizeof id->data, buffer, 0);
}

aud_error dc_id128_from_hex(const char *text, aurel_id128 *id)
{
    if (!text || !id) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Exactly two digits per byte are required, with nothing shorter or longer.
    const size_t digits = 2 * sizeof id->data;
    if (strnlen(text, digits + 1) != digits) {
        return AUD_ERR_INVALIDDATA;
    }
    return dc_bytes_from_hex(text, id->data, sizeof id->data, 0, AUD_ERR_INVALIDDATA);
}

int dc_id_char_is_valid(char c)
{
    // The cast keeps bytes above 0x7F from reaching isalnum as negative values.
    return isalnum((unsigned char)c) || c == '_' || c == '-';
}

// Bytes up to the last non-zero one.
static size_t dc_id64_significant(const aurel_id64 *id)
{
    // Trailing zero bytes are dropped. For the bytes 'a', 'b', 0, 0, 0, 0, 0, 0 the answer is 2.
    size_t length = sizeof id->data;
    while (length > 0 && id->data[length - 1] == 0) {
        length--;
    }
    return length;
}

char *dc_id64_format(const aurel_id64 *id, char *buffer, int force_hex)
{
    if (!id || !buffer) {
        return nullptr;
    }
    size_t length = dc_id64_significant(id);
    // An all-zero id has no significant bytes and is written as "_00".
    if (length == 0) {
        strcpy(buffer, "_00");
        return buffer;
    }
    // A text form starting with '_' would read back as hex, so such ids and any with a byte
    // outside dc_id_char_is_valid are written as '_' plus hex. For example, bytes 0x01, 0x02
    // followed by zeros give "_0102".
    bool text = !force_hex && id->data[0] != '_';
    for (size_t i = 0; text && i < length; i++) {
        text = dc_id_char_is_valid((char)id->data[i]);
    }
    if (text) {
        memcpy(buffer, id->data, length);
        buffer[length] = '\0';
    } else {
        buffer[0] = '_';
        hex_encode(id->data, length, buffer + 1);
    }
    return buffer;
}

char *dc_id64_to_string(const aurel_id64 *id, char *buffer)
{
    return dc_id64_format(id, buffer, 0);
}

int dc_id64_from_string_n(const char *text, size_t length, aurel_id64 *id, unsigned int modes)
{
    if (!id) {
        return 0;
    }
    *id = k_aurel_id64_zero;
    if (!text) {
        return 0;
    }
    // length is bounded by both the caller's limit and the NUL. With TEXT_ONLY a leading '_' is
    // copied as text.
    length = strnlen(text, length);
    if (length == 0) {
        return 0;
    }
    bool hex = text[0] == '_' && !(modes & DC_ID64_PARSE_TEXT_ONLY);
    if (!hex) {
        // Text form: up to 8 bytes are copied as they stand, so "ab" gives 'a', 'b' and six zeros.
        if ((modes & DC_ID64_PARSE_HEX_ONLY) || length > sizeof id->data) {
            return 0;
        }
        memcpy(id->data, text, length);
        return 1;
    }
    size_t digits = length - 1;
    // Hex form: "_" alone, an odd number of digits, or more than two digits per byte is refused.
    // "_0102" decodes to two bytes with the rest left zero.
    if (digits == 0 || digits % 2 != 0 || digits > 2 * sizeof id->data) {
        return 0;
    }
    // Exactly the pairs within length are read: the text need not end there.
    if (hex_decode_grouped(text + 1, id->data, digits / 2, nullptr, 0) != digits / 2) {
        *id = k_aurel_id64_zero;
        return 0;
    }
    return 1;
}

int dc_id64_from_string(const char *text, aurel_id64 *id)
{
    // (size_t)-1 leaves the NUL as the only limit, with both forms allowed.
    return dc_id64_from_string_n(text, (size_t)-1, id, 0);
}

aud_error dc_id64_to_hex(const aurel_id64 *id, char *buffer)
{
    return dc_bytes_to_hex(id ? id->data : nullptr, sizeof id->data, buffer, 0);
}

aud_error dc_id64_from_hex(const char *text, aurel_id64 *id)
{
    if (!text || !id) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Leading blanks and an optional "0x" or "0X" are skipped. Then all 8 bytes must decode.
    text = text_skip_space(text);
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    aurel_id64 parsed;
    if (hex_decode_grouped(text, parsed.data, sizeof parsed.data, nullptr, 0) != sizeof parsed.data) {
        return AUD_ERR_INVALIDDATA;
    }
    *id = parsed;
    return AUD_SUCCESS;
}

char *dc_id64_to_printable(const aurel_id64 *id, char *buffer, size_t size)
{
    if (!id || !buffer || size == 0) {
        return nullptr;
    }
    size_t i = 0;
    // Stops at 8 bytes or at size - 1 characters, whichever comes first, so there is always room
    // for the NUL. With size 4, three characters are written. Non-printable bytes become '.'.
    for (; i < sizeof id->data && i + 1 < size; i++) {
        buffer[i] = isprint(id->data[i]) ? (char)id->data[i] : '.';
    }
    buffer[i] = '\0';
    return buffer;
}

aud_error dc_id64_from_text(aurel_id64 *field, const char *text)
{
    if (!field || !text) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The bound of one more than the field tells an exactly full text apart from a longer one. An
    // 8-byte text fills the field with no NUL, and a longer one keeps its first 8 bytes and
    // reports AUD_ERR_TRUNCATED.
    size_t length = strnlen(text, sizeof field->data + 1);
    *field = k_aurel_id64_zero;
    memcpy(field->data, text, length < sizeof field->data ? length : sizeof field->data);
    return length > sizeof field->data ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

char *dc_instance_id_to_string(const aurel_instance_id *id, char *buffer)
{
    if (!id || !buffer) {
        return nullptr;
    }
    const uint8_t *d = id->device_id.data;
    // Written as sixteen hex digits of the device id, a ':' and the process id in decimal.
    snprintf(buffer, DC_INSTANCE_ID_STRING_SIZE, "%02x%02x%02x%02x%02x%02x%02x%02x:%d", d[0], d[1], d[2],
             d[3], d[4], d[5], d[6], d[7], id->process_id);
    return buffer;
}

int dc_instance_id_from_string(const char *text, aurel_instance_id *id)
{
    if (!text || !id) {
        return 0;
    }
    unsigned int d[8];
    int process = 0;
    // All nine conversions must succeed. The id is written only after the process id is also known
    // to fit 16 bits.
    if (sscanf(text, "%02x%02x%02x%02x%02x%02x%02x%02x:%d", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
               &d[6], &d[7], &process) != 9) {
        return 0;
    }
    if (process < 0 || process > UINT16_MAX) {
        return 0;
    }
    for (size_t i = 0; i < 8; i++) {
        id->device_id.data[i] = (uint8_t)d[i];
    }
    id->process_id = (uint16_t)process;
    return 1;
}

// File name of this source for the version parser's diagnostics.
static const char *dc_source_name(void)
{
    const char *slash = strrchr(__FILE__, '/');
    // Without a '/' the whole file name is used.
    return slash ? slash + 1 : __FILE__;
}

aud_error dc_version_parse(const char *text, aurel_version *out, unsigned int *parts)
{
    // Limits of major, minor and bugfix, in that order.
    static const uint32_t k_part_max[] = {UINT8_MAX, UINT8_MAX, UINT16_MAX};
    static const unsigned int k_part_count = sizeof k_part_max / sizeof k_part_max[0];
    uint32_t values[k_part_count] = {0, 0, 0};
    unsigned int count = 0;
    bool fits = true;
    // A null text reads as having no digits and fails with AUD_ERR_INVALIDDATA.
    const char *p = text ? text : "";
    // Each part must start with a digit: the number parser alone would skip
    // blanks and take a sign.
    while (count < k_part_count && isdigit((unsigned char)*p)) {
        char *end = nullptr;
        if (text_parse_u32(p, &values[count], &end, 10, k_part_max[count], 0) != AUD_SUCCESS) {
            // A part over its limit does not stop the scan, but makes the answer AUD_ERR_RANGE.
            fits = false;
        }
        count++;
        p = end;
        // A part ends the scan unless a '.' and a digit follow it. "4.12.300" gives three parts,
        // while "4.x" gives one part with minor and bugfix left 0.
        if (*p != '.' || !isdigit((unsigned char)p[1])) {
            break;
        }
        p++;
    }
    // The count is reported even on failure, so a caller can tell a short version from one with a
    // part too large.
    if (parts) {
        *parts = count;
    }
    if (count == 0) {
        return AUD_ERR_INVALIDDATA;
    }
    if (!fits) {
        return AUD_ERR_RANGE;
    }
    if (out) {
        out->major = (uint8_t)values[0];
        out->minor = (uint8_t)values[1];
        out->bugfix = (uint16_t)values[2];
    }
    return AUD_SUCCESS;
}

int dc_version_from_string(const char *text, aurel_version *out)
{
    if (!text || !out) {
        printf("%s:%i - No buffer.\n", dc_source_name(), __LINE__);
        return 0;
    }
    static const unsigned int k_version_parts = 3;
    unsigned int parts = 0;
    aurel_version parsed;
    aud_error result = dc_version_parse(text, &parsed, &parts);
    // Exactly three parts are required, so "1.2" fails here even though it parses. The count is
    // checked before the result, so a three-part version with a part over its limit reaches the
    // second message.
    if (parts != k_version_parts) {
        printf("%s:%i - sscanf(%s) failed.\n", dc_source_name(), __LINE__, text);
        return 0;
    }
    if (result != AUD_SUCCESS) {
        printf("%s:%i - not 8-8-16 bits.\n", dc_source_name(), __LINE__);
        return 0;
    }
    *out = parsed;
    return 1;
}

aud_error dc_id64_to_hex_text(const aurel_id64 *id, char *buffer)
{
    return dc_id64_to_hex(id, buffer);
}

aud_error dc_id64_to_hex_text_separated(const aurel_id64 *id, char *buffer)
{
    // A ':' goes after every two bytes.
    return dc_bytes_to_hex(id ? id->data : nullptr, sizeof id->data, buffer, 2);
}

aud_error dc_id64_from_hex_text(const char *text, aurel_id64 *id)
{
    // Text that does not give all 8 bytes reports AUD_ERR_TRUNCATED in this unseparated form,
    // while the ':'-separated form below reports AUD_ERR_INVALIDDATA.
    return dc_bytes_from_hex(text, id ? id->data : nullptr, sizeof id->data, 0, AUD_ERR_TRUNCATED);
}

aud_error dc_id64_from_hex_text_separated(const char *text, aurel_id64 *id)
{
    return dc_bytes_from_hex(text, id ? id->data : nullptr, sizeof id->data, 2, AUD_ERR_INVALIDDATA);
}

static const size_t k_mac_size = 6;

aud_error dc_mac_to_hex_text(const uint8_t *mac, char *buffer)
{
    return dc_bytes_to_hex(mac, k_mac_size, buffer, 0);
}

aud_error dc_mac_to_hex_text_separated(const uint8_t *mac, char *buffer)
{
    // A ':' goes after every byte of the six.
    return dc_bytes_to_hex(mac, k_mac_size, buffer, 1);
}

aud_error dc_mac_from_hex_text(const char *text, uint8_t *mac)
{
    return dc_bytes_from_hex(text, mac, k_mac_size, 0, AUD_ERR_TRUNCATED);
}

aud_error dc_mac_from_hex_text_separated(const char *text, uint8_t *mac)
{
    return dc_bytes_from_hex(text, mac, k_mac_size, 1, AUD_ERR_INVALIDDATA);
}

void mac48_to_eui64(uint8_t *eui64, const uint8_t *mac)
{
    // FF FE is put between the first three and the last three bytes, so 00:11:22:33:44:55 becomes
    // 00:11:22:FF:FE:33:44:55. The first byte is copied unchanged.
    eui64[0] = mac[0];
    eui64[1] = mac[1];
    eui64[2] = mac[2];
    eui64[3] = 0xFF;
    eui64[4] = 0xFE;
    eui64[5] = mac[3];
    eui64[6] = mac[4];
    eui64[7] = mac[5];
}

bool eui64_to_mac48(uint8_t *mac, const uint8_t *eui64)
{
    // The six bytes are written in every case. The answer is true only when bytes 3 and 4 are FF
    // FE, the pattern mac48_to_eui64 inserts.
    mac[0] = eui64[0];
    mac[1] = eui64[1];
    mac[2] = eui64[2];
    mac[3] = eui64[5];
    mac[4] = eui64[6];
    mac[5] = eui64[7];
    return eui64[3] == 0xFF && eui64[4] == 0xFE;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// Characters that would break the "channel@device.domain" addressing.
static bool dc_name_char_is_reserved(char c)
{
    return c == '.' || c == '=' || c == '@';
}

aud_error dc_name_copy_opts(char *field, const char *name, unsigned int options)
{
    if (!field) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t field_size = (options & DC_NAME_COPY_DEVICE_FIELD) ? DC_DEVICE_NAME_FIELD_SIZE : DC_NAME_FIELD_SIZE;
    // A device field skips the reserved character check just as DC_NAME_COPY_NO_CHECK does.
    bool check = !(options & (DC_NAME_COPY_NO_CHECK | DC_NAME_COPY_DEVICE_FIELD));
    // A null name empties the field and counts as success.
    if (!name) {
        field[0] = '\0';
        return AUD_SUCCESS;
    }
    aud_error result = AUD_SUCCESS;
    size_t length = strlen(name);
    if (check) {
        for (const char *c = name; *c; c++) {
            if (dc_name_char_is_reserved(*c)) {
                result = AUD_ERR_INVALIDDATA;
                break;
            }
        }
    }
    // Reserved characters are judged first, so a long name holding a '.' is AUD_ERR_INVALIDDATA
    // and is never stored cut. A name of exactly field_size characters is stored as field_size - 1
    // characters and reports AUD_ERR_TRUNCATED.
    if (result == AUD_SUCCESS && length >= field_size) {
        result = AUD_ERR_TRUNCATED;
        if (options & DC_NAME_COPY_TRUNCATE) {
            // The cut name keeps its NUL: a full field without one would be
            // read past its end by every string function.
            aud_strlcpy(field, name, field_size);
            return result;
        }
    }
    // Without DC_NAME_COPY_CLEAR_ON_FAILURE a refused name leaves the field exactly as it was.
    if (result != AUD_SUCCESS) {
        if (options & DC_NAME_COPY_CLEAR_ON_FAILURE) {
            field[0] = '\0';
        }
        return result;
    }
    // The + 1 also copies the NUL.
    memcpy(field, name, length + 1);
    return AUD_SUCCESS;
}

aud_error dc_name_copy(char *field, const char *name)
{
    // Checked for reserved characters, stored cut when too long, and emptied when refused.
    return dc_name_copy_opts(field, name, DC_NAME_COPY_CLEAR_ON_FAILURE | DC_NAME_COPY_TRUNCATE);
}

aud_error dc_device_name_copy(char *field, const char *name)
{
    return dc_name_copy_opts(field, name,
                             DC_NAME_COPY_DEVICE_FIELD | DC_NAME_COPY_CLEAR_ON_FAILURE | DC_NAME_COPY_TRUNCATE);
}

int dc_name_update(char *field, const char *name)
{
    // A null or empty name empties the field. It reports a change only when the field held
    // something.
    if (!name || !name[0]) {
        if (!field[0]) {
            return 0;
        }
        field[0] = '\0';
        return 1;
    }
    // Compare with what the field would hold: a name too long for it is
    // stored cut, and the same long name again must not count as a change.
    char stored[DC_NAME_FIELD_SIZE];
    aud_strlcpy(stored, name, sizeof stored);
    // Names equal without case count as no change, and the field keeps its old spelling. So "VOX"
    // over "Vox" returns 0. The field must be DC_NAME_FIELD_SIZE bytes, because that is the length
    // the name is cut to. Reserved characters are not checked here.
    if (strcasecmp(field, stored) == 0) {
        return 0;
    }
    memcpy(field, stored, strlen(stored) + 1);
    return 1;
}

static const size_t k_channel_name_max_length = DC_NAME_FIELD_SIZE - 1;
static const size_t k_device_name_max_length = DC_DEVICE_NAME_MAX_LENGTH;

int dc_device_name_is_valid(const char *name)
{
    if (!name) {
        return 0;
    }
    size_t length = strnlen(name, k_device_name_max_length + 1);
    if (length == 0 || length > k_device_name_max_length) {
        return 0;
    }
    for (size_t i = 0; i < length; i++) {
        // Letters and digits are allowed anywhere, and '-' only inside. "a-b" and "a" pass; "-ab"
        // and "ab-" fail.
        bool edge = i == 0 || i == length - 1;
        if (!isalnum((unsigned char)name[i]) && (edge || name[i] != '-')) {
            return 0;
        }
    }
    return 1;
}

int dc_channel_name_is_valid(const char *name)
{
    if (!name) {
        return 0;
    }
    // Any character except the reserved ones is allowed, from one character up to a full channel
    // name field without its NUL.
    size_t length = strnlen(name, k_channel_name_max_length + 1);
    if (length == 0 || length > k_channel_name_max_length) {
        return 0;
    }
    for (size_t i = 0; i < length; i++) {
        if (dc_name_char_is_reserved(name[i])) {
            return 0;
        }
    }
    return 1;
}

int dc_string_equal_nocase(const char *a, const char *b)
{
    // Two nulls are equal and a single null is not.
    if (a == b) {
        return 1;
    }
    if (!a || !b) {
        return 0;
    }
    return strcasecmp(a, b) == 0;
}

const char *dc_parse_channel_at_device(const char *text, char *name, char *device)
{
    if (!text || !name || !device) {
        return nullptr;
    }
    const char *at = strchr(text, '@');
    if (!at) {
        return nullptr;
    }
    // The channel part may not be empty, longer than a channel name, or contain a '.'.
    size_t name_length = (size_t)(at - text);
    if (name_length == 0 || name_length > k_channel_name_max_length || memchr(text, '.', name_length)) {
        return nullptr;
    }
    const char *device_start = at + 1;
    // The device part runs from the '@' to the first '.' or the end, and may not be empty, too
    // long, or contain another '@'. The name and device buffers must hold the maximum lengths plus
    // a NUL, and they are untouched on failure.
    const char *device_end = device_start + strcspn(device_start, ".");
    size_t device_length = (size_t)(device_end - device_start);
    if (device_length == 0 || device_length > k_device_name_max_length ||
        memchr(device_start, '@', device_length)) {
        return nullptr;
    }
    memcpy(name, text, name_length);
    name[name_length] = '\0';
    memcpy(device, device_start, device_length);
    device[device_length] = '\0';
    return *device_end == '.' ? device_end + 1 : device_end;
}

aud_error dc_default_device_name(char *buffer, size_t *size)
{
    if (!buffer || !size || *size == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Host names are at most 255 characters.
    char host[256];
    size_t host_size = sizeof host;
    if (aud_get_host_name(host, &host_size) == AUD_SUCCESS) {
        // Judge the name the caller would receive: cut to the buffer it may
        // end in a '-' and no longer be a valid device name.
        if (*size < sizeof host) {
            // The cut comes before the validity check. With *size 5, "studio-a" becomes "stud",
            // which is valid. With *size 8 it becomes "studio-", which ends in '-' and falls back
            // to the platform default.
            host[*size - 1] = '\0';
        }
        text_cut_at_unescaped_dot(host);
        if (dc_device_name_is_valid(host)) {
            // Report what the caller received, not what the name would need.
            *size = aud_strlcpy(buffer, host, *size) + 1;
            return AUD_SUCCESS;
        }
    }
    return aud_get_default_device_name(buffer, size);
}

const char *dc_access_policy_to_string(int policy)
{
    static const char *const k_names[] = {"UNDEF", "NO_ACCESS", "READ_ONLY", "READ_WRITE"};
    if (policy < 0 || policy >= (int)(sizeof k_names / sizeof k_names[0])) {
        return "???";
    }
    return k_names[policy];
}

const char *dc_connection_state_to_string(int state)
{
    static const char *const k_names[] = {"NONE",      "DISCONNECTED",  "RESOLVING", "CONNECTING",
                                          "CONNECTED", "DISCONNECTING", "ERROR"};
    if (state < 0 || state >= (int)(sizeof k_names / sizeof k_names[0])) {
        return "?";
    }
    return k_names[state];
}

// ---------------------------------------------------------------------------
// Flag sets
// ---------------------------------------------------------------------------

static size_t dc_flags_count(const dc_flags *set)
{
    // Every offset into bits is derived from this clamped value, never from the raw count.
    return set->count > DC_FLAGS_MAX_BYTES ? DC_FLAGS_MAX_BYTES : set->count;
}

static uint8_t *dc_flags_supported(dc_flags *set)
{
    return set->bits;
}

static uint8_t *dc_flags_enabled(dc_flags *set)
{
    // The enabled bytes start right after the supported ones, count bytes into bits.
    return set->bits + dc_flags_count(set);
}

// Byte i of a set's arrays, zero beyond its length.
static uint8_t dc_flags_supported_byte(const dc_flags *set, size_t i)
{
    return i < dc_flags_count(set) ? set->bits[i] : 0;
}

static uint8_t dc_flags_enabled_byte(const dc_flags *set, size_t i)
{
    return i < dc_flags_count(set) ? set->bits[dc_flags_count(set) + i] : 0;
}

void dc_flags_init(dc_flags *set)
{
    memset(set, 0, sizeof *set);
    // Zeroed first, so nothing is enabled. Only the listed supported bytes are set.
    set->count = DC_FLAGS_DEFAULT_BYTES;
    const uint8_t supported[DC_FLAGS_DEFAULT_BYTES] = {0xFF, 0xFF, 0xFF, 0x0F};
    memcpy(dc_flags_supported(set), supported, sizeof supported);
}

int dc_flags_is_supported(const dc_flags *set, unsigned int bit)
{
    // Bit 10 reads byte 1 at shift 2. Bits past the set's bytes read as unsupported.
    return (dc_flags_supported_byte(set, bit / 8) >> (bit % 8)) & 1;
}

int dc_flags_is_enabled(const dc_flags *set, unsigned int bit)
{
    // A bit counts as enabled only while it is also supported.
    return dc_flags_is_supported(set, bit) && ((dc_flags_enabled_byte(set, bit / 8) >> (bit % 8)) & 1);
}

void dc_flags_enable(dc_flags *set, unsigned int bit)
{
    // An unsupported bit is ignored. Because supported bits lie within count, the index stays
    // inside the enabled bytes.
    if (dc_flags_is_supported(set, bit)) {
        dc_flags_enabled(set)[bit / 8] |= (uint8_t)(1u << (bit % 8));
    }
}

void dc_flags_disable(dc_flags *set, unsigned int bit)
{
    if (dc_flags_is_supported(set, bit)) {
        dc_flags_enabled(set)[bit / 8] &= (uint8_t)~(1u << (bit % 8));
    }
}

int dc_flags_equal(const dc_flags *a, const dc_flags *b)
{
    // Only bits both supported and enabled are compared, and missing bytes of the shorter set read
    // as zero. So extra bytes that are enabled but unsupported do not make two sets differ.
    size_t longest = dc_flags_count(a) > dc_flags_count(b) ? dc_flags_count(a) : dc_flags_count(b);
    for (size_t i = 0; i < longest; i++) {
        uint8_t on_a = dc_flags_supported_byte(a, i) & dc_flags_enabled_byte(a, i);
        uint8_t on_b = dc_flags_supported_byte(b, i) & dc_flags_enabled_byte(b, i);
        if (on_a != on_b) {
            return 0;
        }
    }
    return 1;
}

typedef uint8_t (*dc_flags_byte_op)(uint8_t, uint8_t);

// Fills destination byte by byte from op over two sources; reports
// AUD_ERR_TRUNCATED when a result bit falls beyond the destination.
static aud_error dc_flags_combine(dc_flags *destination, const dc_flags *a, const dc_flags *b,
                                  dc_flags_byte_op op)
{
    // The sources may be the destination itself: read everything first.
    dc_flags result;
    memset(&result, 0, sizeof result);
    // The result keeps the destination's length. Bytes past it are dropped, and AUD_ERR_TRUNCATED
    // reports that one of them held a set bit.
    result.count = (uint16_t)dc_flags_count(destination);
    size_t longest = dc_flags_count(a) > dc_flags_count(b) ? dc_flags_count(a) : dc_flags_count(b);
    aud_error outcome = AUD_SUCCESS;
    for (size_t i = 0; i < longest; i++) {
        uint8_t supported = op(dc_flags_supported_byte(a, i), dc_flags_supported_byte(b, i));
        uint8_t enabled = op(dc_flags_enabled_byte(a, i), dc_flags_enabled_byte(b, i));
        if (i < result.count) {
            dc_flags_supported(&result)[i] = supported;
            dc_flags_enabled(&result)[i] = enabled;
        } else if (supported || enabled) {
            outcome = AUD_ERR_TRUNCATED;
        }
    }
    // Only the bits are copied. Since result.count equals the destination's count, both arrays
    // land at the offsets the destination already uses.
    memcpy(destination->bits, result.bits, sizeof result.bits);
    return outcome;
}

static uint8_t dc_flags_byte_source(uint8_t a, uint8_t)
{
    // Copying passes the source twice and keeps only the first operand.
    return a;
}

static uint8_t dc_flags_byte_and(uint8_t a, uint8_t b)
{
    return a & b;
}

static uint8_t dc_flags_byte_or(uint8_t a, uint8_t b)
{
    return a | b;
}

aud_error dc_flags_copy(dc_flags *destination, const dc_flags *source)
{
    if (!destination || !source) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return dc_flags_combine(destination, source, source, dc_flags_byte_source);
}

aud_error dc_flags_and(dc_flags *destination, const dc_flags *a, const dc_flags *b)
{
    if (!destination || !a || !b) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return dc_flags_combine(destination, a, b, dc_flags_byte_and);
}

aud_error dc_flags_or(dc_flags *destination, const dc_flags *a, const dc_flags *b)
{
    if (!destination || !a || !b) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return dc_flags_combine(destination, a, b, dc_flags_byte_or);
}

static void dc_flags_word_to_hex(const uint8_t *bytes, size_t count, char *out)
{
    uint32_t word = 0;
    for (size_t i = 0; i < count && i < 4; i++) {
        // The first up to four bytes are read as a little-endian word, so bytes 01 02 print as
        // "00000201". out needs 9 characters.
        word |= (uint32_t)bytes[i] << (8 * i);
    }
    snprintf(out, 9, "%08x", word);
}

aud_error dc_flags_to_hex(const dc_flags *set, char *supported, char *enabled)
{
    if (!set || !supported || !enabled) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t count = dc_flags_count(set);
    dc_flags_word_to_hex(set->bits, count, supported);
    dc_flags_word_to_hex(set->bits + count, count, enabled);
    // Both strings are written, but bytes past the fourth do not appear in them, which
    // AUD_ERR_TRUNCATED reports.
    return count > 4 ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Id bit sets
// ---------------------------------------------------------------------------

unsigned int dc_id_set_list(const dc_id_sets *sets, unsigned int selector, uint16_t *values,
                            unsigned int max)
{
    // Set bits are written in ascending order up to max, but the full count is returned, so a call
    // with null values sizes the array. For the set {3, 40} with max 1, values[0] is 3 and the
    // answer is 2.
    if (!sets || selector >= DC_ID_SET_COUNT) {
        return 0;
    }
    unsigned int total = 0;
    for (unsigned int bit = 0; bit < DC_ID_SET_BITS; bit++) {
        // Bit 40 is in word 1 at shift 8.
        if ((sets->words[selector][bit / 32] >> (bit % 32)) & 1) {
            if (values && total < max) {
                values[total] = (uint16_t)bit;
            }
            total++;
        }
    }
    return total;
}

size_t dc_id_set_to_string(const dc_id_sets *sets, unsigned int selector, char *buffer, size_t size)
{
    aud_text_buffer text;
    aud_text_buffer_init(&text, buffer, (uint32_t)size);
    aud_text_buffer_append(&text, "[");
    // A null set or a selector out of range prints "[]"; otherwise each set bit follows a space,
    // as in "[ 3 40]".
    if (sets && selector < DC_ID_SET_COUNT) {
        for (unsigned int bit = 0; bit < DC_ID_SET_BITS; bit++) {
            if ((sets->words[selector][bit / 32] >> (bit % 32)) & 1) {
                aud_text_buffer_printf(&text, " %u", bit);
            }
        }
    }
    aud_text_buffer_append(&text, "]");
    return text.length;
}
