// levora: the metering listener. It reads no command line and leaves its
// loop only when start-up fails.

#include <stdlib.h>

#include "meter.h"

int main()
{
    exit(meter_Run());
}
