// The setter body shared by the C-style records of the core: a NULL record
// is refused with AUD_ERR_INVALIDPARAMETER, anything else takes the value.

#ifndef AUD_RECORD_H
#define AUD_RECORD_H

#include "aud_error.h"

template <typename T>
struct aud_record_value {
    typedef T type;
};

template <typename Record, typename Field>
aud_error aud_record_set(Record *record, Field Record::*field, typename aud_record_value<Field>::type value)
{
    if (!record) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    record->*field = value;
    return AUD_SUCCESS;
}

#endif
