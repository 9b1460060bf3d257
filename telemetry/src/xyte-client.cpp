// nimbra: the telemetry client. Started and restarted by a supervisor; the
// exit code tells it why the client ended.
#include "cloud_client.h"

int main()
{
    return vexa::telemetry::runClient();
}
