/*
 * Creates the single client state on the first cloudState() call and installs the real sleep.
 * resetCloudState() tears the state down in a fixed order. The enabled flag and the delay text are
 * read and written only under the mutex, because the status server's thread also uses them.
 */
#include "cloud_state.h"

#include <thread>

namespace vexa::telemetry {

bool CloudClientState::enabled() const
{
    std::lock_guard<std::mutex> lock(shared_);
    return enabled_;
}

void CloudClientState::setEnabledState(bool on)
{
    std::lock_guard<std::mutex> lock(shared_);
    enabled_ = on;
}

std::string CloudClientState::delay() const
{
    std::lock_guard<std::mutex> lock(shared_);
    return delay_;
}

void CloudClientState::setDelayText(const std::string &delay)
{
    std::lock_guard<std::mutex> lock(shared_);
    delay_ = delay;
}

namespace {

std::unique_ptr<CloudClientState> &holder()
{
    static std::unique_ptr<CloudClientState> state;
    return state;
}

void sleepFor(std::chrono::seconds duration)
{
    std::this_thread::sleep_for(duration);
}

} // namespace

CloudClientState &cloudState()
{
    auto &state = holder();
    if (!state) {
        state = std::make_unique<CloudClientState>();
        // Installed only when the state is created, so tests must replace it after the first
        // cloudState() call.
        state->sleep = sleepFor;
    }
    return *state;
}

void resetCloudState()
{
    auto &state = holder();
    if (state) {
        // The status server first: its thread may call into the state.
        state->statusServer.reset();
        // The web client goes next, then the state itself; the next cloudState() call builds a
        // fresh state with default values.
        state->webClient.reset();
    }
    state.reset();
}

} // namespace vexa::telemetry
