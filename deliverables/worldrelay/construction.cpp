// WorldRelay: its attribute table and its constructor.
#include "worldrelay.hpp"

namespace worldrelay {

// Built once, on first call, as a function-local static. The three Start::Given entries take, in
// their order here, the values construct passes to set_up: env_init, scale_via_cluster,
// assigned_sim_id. Reordering them without changing construct would store each value under the
// wrong name.
const Attributes& world_relay_attributes() {
    static const Attributes table{
        {"env_init"_name, Start::Given, "initialisation parameters handed to every simulator component"},
        {"scale_via_cluster"_name, Start::Given, "kept for host code"},
        {"assigned_sim_id"_name, Start::Given, "the sim this relay is paired with, or None"},
        {"sim_components"_name, Start::EmptyDict, "sim id -> its simulator component"},
        {"sim_done_state"_name, Start::EmptyDict, "sim id -> True while it takes no steps until its next reset"},
        {"_done_episode_by_sim"_name, Start::EmptyDict,
         "sim id -> the episode whose done step locked it, when that step named one: the lock holds its steps only"},
        {"_is_initialized"_name, Start::False, "set by init(); until then no message is handled"},
        {"_current_episode_id"_name, Start::None, "the episode of the sim last reset or stepped"},
        {"_episode_step"_name, Start::Zero, "the step counter of that sim"},
        {"_current_episode_by_sim"_name, Start::EmptyDict, "sim id -> its current episode id"},
        {"_episode_step_by_sim"_name, Start::EmptyDict, "sim id -> its step counter"},
        {"_episode_state_sim_id"_name, Start::None, "the sim the two attributes above describe"},
        kLastGeneratedEpisode,
        {"_sim_creation_locks"_name, Start::EmptyDict,
         "sim id -> the lock of its component's creation, while callers hold or wait for it"},
        {"_sim_creation_waiting"_name, Start::EmptyDict, "sim id -> how many callers hold or wait for that lock"},
    };
    return table;
}

namespace ops {

object construct(handle self, OptDict env_init, Text redis_url, Text input_topic, Text output_topic,
                 Text consumer_group, OptText consumer_name, Int processor_idle_timeout, OptText assigned_sim_id,
                 object scale_via_cluster, Int max_in_flight_messages) {
    // The stream hub is set up first. The consumer group it receives comes from paired_group with
    // the assigned sim id, not from consumer_group alone.
    init_stream_hub(self, redis_url, input_topic, output_topic, paired_group(consumer_group, assigned_sim_id),
                    consumer_name, processor_idle_timeout, max_in_flight_messages);

    // Both None and an empty mapping become a new empty dict, so the env_init attribute is a dict
    // either way.
    object env = env_init.is_none() || length(env_init) == 0 ? new_dict() : object(env_init);
    // scale_via_cluster is stored by its truthiness: 1 becomes True, an empty string False.
    world_relay_attributes().set_up(self, {env, py(truthy(scale_via_cluster)), assigned_sim_id});
    return none();
}

}  // namespace ops

}  // namespace worldrelay
