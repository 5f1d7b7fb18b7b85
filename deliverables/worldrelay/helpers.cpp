// Helpers the worldrelay sources share: the sim id a request is meant for,
// and the episode state kept per sim.
#include "worldrelay.hpp"

namespace worldrelay {

object routing_sim_id(handle data, handle message) {
    if (object sim_id = get_truthy(data, "sim_id"_id); sim_id.is_valid()) return sim_id;
    object unique_id = getattr_or(message, "unique_id"_id, Py_None);
    if (!unique_id.is_none() && truthy(unique_id)) return unique_id;
    return py("default");
}

object episode_key(handle self, handle data, handle message) {
    // A paired relay serves one sim: all its requests share one episode state.
    object assigned = getattr(self, "assigned_sim_id"_id);
    if (!assigned.is_none() && truthy(assigned)) return assigned;
    return routing_sim_id(data, message);
}

void activate_sim(handle self, handle key) {
    object active = getattr(self, "_episode_state_sim_id"_id);
    if (active.is_none()) {
        // The first sim adopts the attributes as they are.
        setattr(self, "_episode_state_sim_id"_id, key);
        return;
    }
    if (equal(active, key)) return;
    object episodes = getattr(self, "_current_episode_by_sim"_id);
    object steps = getattr(self, "_episode_step_by_sim"_id);
    // Saved from the attributes, so a value that host code wrote there is kept.
    set_item(episodes, active, getattr(self, "_current_episode_id"_id));
    set_item(steps, active, getattr(self, "_episode_step"_id));
    setattr(self, "_current_episode_id"_id, get_or(episodes, key.ptr(), Py_None));
    object step = get(steps, key.ptr());
    setattr(self, "_episode_step"_id, step.is_valid() ? step : py(0));
    setattr(self, "_episode_state_sim_id"_id, key);
}

object step_count_of(handle self, handle key) {
    object active = getattr(self, "_episode_state_sim_id"_id);
    if (active.is_none() || equal(active, key)) return getattr(self, "_episode_step"_id);
    object step = get(getattr(self, "_episode_step_by_sim"_id), key.ptr());
    return step.is_valid() ? step : py(0);
}

}  // namespace worldrelay
