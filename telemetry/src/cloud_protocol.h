// The client side of the cloud service's REST protocol: registration of the
// head and its children, events, telemetry of the head and batches of
// children, and cloud commands with the log dump. Every request goes through
// the process's web client (cloudState().webClient); all of it runs on the
// main thread.
#pragma once

#include "device.h"
#include "device_manager.h"
#include "json_document.h"

#include <string>

namespace vexa::telemetry {

// Registers the device (the child form when it has the child flag, which
// needs the head as parent). 0 registered, -1 otherwise; the device's cloud
// identity changes only when the reply gives a usable one.
int register_device(Device &device, const Device *parent, DeviceManager &deviceManager);

// Posts the device's queued events one by one; posted events leave the
// queue, failed ones stay. 0 when nothing was queued or all went out.
int send_events(Device &device);

// Adds the device's telemetry body to `doc` (a child under its xyte id, the
// head at the root). 0, or -1 for an unregistered device or a body that did
// not fit.
int append_telemetry(Device &device, JsonDocument &doc);

// Posts `doc` as the head's telemetry or (childBatch) as its children's
// batch, and acts on the reply. 0, or non-zero when the post or its reply
// failed.
int send_telemetrics(Device &device, JsonDocument &doc, bool childBatch);

// Fetches the waiting command, acknowledges a pending one and carries out
// "dump". 0, or non-zero when a request failed.
int processCommand(Device &device, std::string hubUrl);

} // namespace vexa::telemetry
