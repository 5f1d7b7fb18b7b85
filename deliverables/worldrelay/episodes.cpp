// WorldRelay: reset and step requests, the done-lock, the duplicate guards
// and the episode state kept per sim (under the key its component is
// registered under).
#include "worldrelay.hpp"

namespace worldrelay {

namespace {

// Both run without a suspension after activating the sim, so a handler that
// another request overtook while it awaited its component writes its own sim.
void record_reset(handle self, handle key, handle episode_id) {
    activate_sim(self, key);
    setattr(self, "_episode_step"_id, 0);
    setattr(self, "_current_episode_id"_id, episode_id);
    set_item(getattr(self, "_current_episode_by_sim"_id), key, episode_id);
    set_item(getattr(self, "_episode_step_by_sim"_id), key, py(0));
}

void record_step(handle self, handle key) {
    activate_sim(self, key);
    object step = plus(getattr(self, "_episode_step"_id), 1);
    setattr(self, "_episode_step"_id, step);
    set_item(getattr(self, "_episode_step_by_sim"_id), key, step);
}

object sim_step_result(handle sensors, handle reward, handle terminated, handle truncated, handle info) {
    return DictBuilder()
        .set("sim_sensors"_id, sensors)
        .set("sim_reward"_id, reward)
        .set("sim_terminated"_id, terminated)
        .set("truncated"_id, truncated)
        .set("info"_id, info)
        .done();
}

// A done-lock holds the steps of the episode whose done step set it. A step
// that names another episode is no late step of that one: a relay that
// handles a done step again after the next episode's reset (its restart
// recovered both, and the reset's reply was out already) must not lock the
// new episode. A lock set without an episode id (by a done step that named
// none, or by host code) holds every step, as does a step that names none.
bool lock_holds(handle locked_episode, handle episode_id) {
    return !locked_episode.is_valid() || !episode_id.is_valid() || equal(episode_id, locked_episode);
}

void lock_sim(handle self, handle key, handle data) {
    set_item(getattr(self, "sim_done_state"_id), key, py(true));
    object done_episodes = getattr(self, "_done_episode_by_sim"_id);
    if (object episode_id = get_truthy(data, "episode_id"_id); episode_id.is_valid())
        set_item(done_episodes, key, episode_id);
    else if (contains(done_episodes, key))
        del_item(done_episodes, key);
}

// The episode of a lock goes with it (an open lock may have been opened by
// host code, which knows nothing of it).
void forget_locked_episode(handle self, handle key) {
    object done_episodes = getattr(self, "_done_episode_by_sim"_id);
    if (contains(done_episodes, key)) del_item(done_episodes, key);
}

}  // namespace

namespace {

Task<object> reset_sim(object self, object data, object message, object component) {
    object sim_id = get_truthy(data, "sim_id"_id);
    if (!sim_id.is_valid()) {
        sim_id = call_method(component, "get_sim_id"_id);
        if (!truthy(sim_id)) sim_id = py("default");
    }
    logger.debug_text([&] { return cat("Reset request for sim_id: ", shown(sim_id)); });
    // The sim id above names the sim in log lines; the state is kept under
    // the same key as the steps', whatever the component reports.
    object key = episode_key(self, data, message);
    activate_sim(self, key);

    object episode_id = get(data, "episode_id"_id);
    if (episode_id.is_valid() && !episode_id.is_none() && equal(episode_id, getattr(self, "_current_episode_id"_id))) {
        logger.warning(kTag, "Ignoring duplicate reset for sim_id=%s episode=%s", Shown{sim_id}, Shown{episode_id});
        co_return none();
    }

    object done_state = getattr(self, "sim_done_state"_id);
    if (contains(done_state, key)) {
        logger.debug_text([&] { return cat("Clearing done state for sim_id: ", shown(sim_id)); });
        del_item(done_state, key);
    }
    forget_locked_episode(self, key);

    object scenario = get(data, "scenario"_id);
    if (scenario.is_valid() && !scenario.is_none()) {
        auto set = co_await attempt([&] { return call_method(component, "set_scenario"_id, scenario); });
        if (set)
            logger.debug(kTag, "Scenario set for sim_id=%s: %s", Shown{sim_id}, Shown{scenario});
        else  // the reset goes on with the sim's previous scenario
            logger.warning(kTag, "Failed to set scenario for sim_id=%s: %s", Shown{sim_id}, shown_error(set.error()));
    }

    auto [observation, info] = unpack<2>(co_await call_method(component, "reset"_id));

    object new_episode = episode_id.is_valid() && truthy(episode_id) ? episode_id : object();
    if (!new_episode.is_valid()) {
        object correlation_id = getattr(message, "correlation_id"_id);
        new_episode = !correlation_id.is_none() && truthy(correlation_id) ? correlation_id : new_episode_id(self);
    }
    record_reset(self, key, new_episode);
    logger.debug_text(
        [&] { return cat(kTag, "Reset completed for sim_id: ", shown(sim_id), ", episode: ", shown(new_episode)); });
    co_return sim_step_result(observation, py(0.0), py(false), py(false), info);
}

Task<object> step_sim(object self, object data, object message, object component) {
    object sim_id = call_method(component, "get_sim_id"_id);
    if (!truthy(sim_id)) {
        sim_id = get_truthy(data, "sim_id"_id);
        if (!sim_id.is_valid()) {
            object unique_id = getattr(message, "unique_id"_id);
            sim_id = !unique_id.is_none() && truthy(unique_id) ? unique_id : py("default");
        }
    }
    object key = episode_key(self, data, message);
    activate_sim(self, key);

    if (object locked = get_truthy(getattr(self, "sim_done_state"_id), key.ptr()); !locked.is_valid()) {
        forget_locked_episode(self, key);
    } else {
        object locked_episode = get(getattr(self, "_done_episode_by_sim"_id), key.ptr());
        object episode_id = get_truthy(data, "episode_id"_id);
        if (lock_holds(locked_episode, episode_id)) {
            logger.debug_text(
                [&] { return cat("Sim ", shown(sim_id), " is done, ignoring step request until reset"); });
            co_return none();
        }
        logger.debug_text([&] {
            return cat("Sim ", shown(sim_id), " is done with episode ", shown(locked_episode), ": a step of episode ",
                       shown(episode_id), " goes on");
        });
    }

    object action = get_or(data, "action"_id, Py_None);
    object done = get_or(data, "done"_id, Py_False);
    logger.debug_text([&] {
        return cat("Step request for sim ", shown(sim_id), ": action=", shown(action), ", done=", shown(done));
    });

    // A step numbered below the sim's count of executed steps in the same
    // episode has been executed already: a repeated delivery.
    object step_number = get(data, "step_number"_id);
    if (step_number.is_valid() && !step_number.is_none()) {
        object current = getattr(self, "_current_episode_id"_id);
        if (equal(get_or(data, "episode_id"_id, Py_None), current) && is_number(step_number)) {
            object counter = getattr(self, "_episode_step"_id);
            if (less(to_int(step_number), counter)) {
                logger.warning(kTag, "Ignoring duplicate step %s for sim_id=%s episode=%s (sim is at step %d)",
                               Shown{step_number}, Shown{sim_id}, Shown{current}, counter);
                co_return none();
            }
        }
    }

    if (action.is_none()) raise_value_error("action is required for step request");
    if (truthy(done)) {
        logger.debug_text([&] { return cat("Sim ", shown(sim_id), " marked as done, locking until reset"); });
        lock_sim(self, key, data);
        co_return none();
    }

    auto [sensors, reward, terminated, truncated, info] = unpack<5>(co_await call_method(component, "step"_id, action));
    record_step(self, key);
    logger.debug_text([&] {
        return cat("Step completed successfully for sim ", shown(sim_id), ", reward=", reward,
                   ", terminated=", terminated);
    });
    co_return sim_step_result(sensors, reward, terminated, truncated, info);
}

}  // namespace

namespace ops {

Task<object> handle_reset_request(object self, Dict data, object message, object component) {
    auto reset = co_await attempt(reset_sim(self, data, message, component));
    if (reset) co_return reset.value();
    std::string text = cat("Error in reset request: ", error_text(reset.error()));
    logger.error_text([&] { return text; });
    reset.error().print_traceback();
    co_return error_reply(py(text), getattr(message, "message_id"_id));
}

Task<object> handle_step_request(object self, Dict data, object message, object component) {
    auto step = co_await attempt(step_sim(self, data, message, component));
    if (step) co_return step.value();
    object text = error_text(step.error());
    logger.error_text([&] { return cat("Error in step request: ", text); });
    step.error().print_traceback();
    co_return error_reply(text, getattr(message, "message_id"_id));
}

}  // namespace ops

}  // namespace worldrelay
