// Logger: first cut, holds the record so environments can be built on it.

#include "aud_log.h"

#include <stdlib.h>

struct aud_log {
    unsigned int max_level;
};

const char *const AUD_LOGLEVEL_STRINGS[AUD_LOG_UNDEF + 1] = {
    "None", "Critical", "Error", "Warning", "Notice", "Info", "Debug", "Verbose", "Undef",
};

aud_log *aud_log_new(void)
{
    return static_cast<aud_log *>(calloc(1, sizeof(aud_log)));
}

void aud_log_free(aud_log *log)
{
    free(log);
}

void aud_log_printf(aud_log *, unsigned int, const char *, ...)
{
}

void aud_log_write(aud_log *, unsigned int, const char *)
{
}
