// Browse configuration defaults and read-set helpers. See browse_types.h.

#include "browse_types.h"

#include <string.h>

namespace {

// The values are given in db_browse_config's field order, as listed in the header's comment on
// db_browse_config_init.
const db_browse_config k_default_config = {1, {0, 0}, 0xFFFFFFFFu, 1, 30, 0};

bool db_fdset_fits(int fd)
{
    return fd >= 0 && fd < AUD_FDSET_SIZE;
}

uint32_t db_fdset_bit(int fd)
{
    // The bit within its word; with 32-bit words, fd 37 is bit 5 (mask 0x20) of word 1.
    return 1u << ((unsigned)fd % AUD_FDSET_WORD_BITS);
}

}  // namespace

void db_browse_config_init(db_browse_config *config)
{
    if (config) {
        *config = k_default_config;
    }
}

int db_fdset_add(db_fdset *set, int fd)
{
    if (!set || !db_fdset_fits(fd)) {
        return 0;
    }
    set->bits[fd / AUD_FDSET_WORD_BITS] |= db_fdset_bit(fd);
    // nfds only grows here; clearing a descriptor never lowers it.
    if (set->nfds < fd + 1) {
        set->nfds = fd + 1;
    }
    return 1;
}

int db_fdset_is_set(const db_fdset *set, int fd)
{
    // A descriptor at or past nfds reads as unset without the bits being checked.
    if (!set || !db_fdset_fits(fd) || fd >= set->nfds) {
        return 0;
    }
    return (set->bits[fd / AUD_FDSET_WORD_BITS] & db_fdset_bit(fd)) != 0;
}

void db_fdset_clear(db_fdset *set, int fd)
{
    if (set && db_fdset_fits(fd)) {
        set->bits[fd / AUD_FDSET_WORD_BITS] &= ~db_fdset_bit(fd);
    }
}

void db_fdset_zero(db_fdset *set)
{
    if (set) {
        memset(set, 0, sizeof(*set));
    }
}
