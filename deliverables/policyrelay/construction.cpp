// PolicyRelay: its attribute table, with what the per-agent reset of an agent
// switch does with each attribute, and its constructor.
#include "policyrelay.hpp"

namespace policyrelay {

// Declares, once, every attribute a PolicyRelay carries: its starting value, what it is for, and
// for some a Reset rule that _reset_per_agent_state applies when the relay switches agents. The
// attributes cover the component registry, the per-unique-id episode and step counters and locks,
// the model-update lock and barrier, and the locked schema and spaces. construct derives the
// consumer group, initialises the stream hub with it, and then lets this table create every
// attribute on the instance. The Start::Given entries take the four values construct passes, in
// table order. Entries without a Reset rule live as long as the relay.
const Attributes& policy_relay_attributes() {
    // Reset: what `_reset_per_agent_state` does when the relay switches to
    // another agent; the rest lives as long as the relay.
    static const Attributes table{
        {"context"_name, Start::Given, "the agent context being served; replaced by an agent switch"},
        {"agent_processor_component_cls"_name, Start::Given, "the agent component class, one instance per unique id"},
        {"assigned_sim_id"_name, Start::Given, "the sim this relay is paired with, or None"},
        {"context_factory"_name, Start::Given, "builds the agent context of an agent name, or None"},
        {"agent_processors"_name, Start::EmptyDict, "unique id -> agent component (the schema probe included)",
         Reset::Renew},
        {"_is_initialized"_name, Start::False, "set by init(); until then no message is handled"},
        {"_current_episode_by_unique"_name, Start::EmptyDict, "unique id -> its current episode id", Reset::Clear},
        {"_episode_step_by_unique"_name, Start::EmptyDict, "unique id -> steps of its current episode", Reset::Clear},
        {"_processing_locks"_name, Start::EmptyDict, "unique id -> the lock serialising its episode messages",
         Reset::Clear},
        {"_model_update_lock"_name, Start::AsyncLock, "held by a model update or an agent switch for its whole run"},
        {"_is_updating_model"_name, Start::False, "the update barrier is up"},
        {"_active_processing_count"_name, Start::Zero, "episode messages admitted past the barrier, not yet done"},
        {"_active_processing_cond"_name, Start::AsyncCondition, "guards the two attributes above"},
        {"_awaiting_first_step_after_model_update"_name, Start::False, "the next step is the first after an update",
         Reset::Renew},
        {"_last_model_update_uri"_name, Start::None, "the last model URI applied; new components load it",
         Reset::Renew},
        {"_shared_observation_schema_bundle"_name, Start::None, "the schema bundle handed to every component",
         Reset::Renew},
        {"_schema_sync_attempts"_name, Start::Zero, "schema synchronisations so far", Reset::Renew},
        {"_discovered_vantorium_sensor_space"_name, Start::None, "the perceptor-augmented sensor space", Reset::Renew},
        {"_received_perceptor_names"_name, Start::EmptySet, "perceptors named in the sensor-space replies so far",
         Reset::Renew},
        {"_remote_filter_keys_cache"_name, Start::None, "the observation keys a remote teacher declared", Reset::Renew},
        {"_discovered_space_is_final"_name, Start::False, "a resolved sensor space was handed over", Reset::Renew},
        {"_schema_ready"_name, Start::AsyncEvent, "set once the training observation schema is locked: the step gate",
         Reset::Clear},
        {"_locked_observation_flat_shape"_name, Start::None, "flat shape of the locked observation space",
         Reset::Renew},
        {"_locked_training_observation_space"_name, Start::None, "the locked training observation space", Reset::Renew},
        {"_locked_action_space"_name, Start::None, "the locked action space", Reset::Renew},
        {"_policy_less_logged_unique_ids"_name, Start::EmptySet, "unique ids told of having no policy yet",
         Reset::Renew},
        {"_background_tasks"_name, Start::EmptySet, "schema-information responders, kept until they end"},
        {"_stop_requested"_name, Start::False,
         "set by stop(): no schema-information responder starts until the loop "
         "runs again"},
        kLastGeneratedEpisode,
    };
    // The table is a function-local static const, built on the first call and shared by every
    // relay. Per-instance values exist only on the object set_up fills.
    return table;
}

namespace ops {

// Acts as the constructor body and always returns None.
object construct(handle self, object context, object agent_processor_component_cls, Text redis_url, Text input_topic,
                 Text output_topic, Text consumer_group, OptText consumer_name, Int processor_idle_timeout,
                 Int max_in_flight_messages, OptText assigned_sim_id, object context_factory) {
    // The group used from here on is paired_group's result rather than consumer_group itself. It
    // is what both the log and the stream hub receive.
    object group = paired_group(consumer_group, assigned_sim_id);
    // The pairing is logged only when assigned_sim_id is non-empty text.
    if (is_nonempty_text(assigned_sim_id))
        logger.debug(kTag, "Assigned to sim '%s', consumer group: %s", assigned_sim_id, group);
    // The stream hub is set up first and the relay's own attributes after it.
    init_stream_hub(self, redis_url, input_topic, output_topic, group, consumer_name, processor_idle_timeout,
                    max_in_flight_messages);
    // These four values fill the Start::Given entries in table order: context,
    // agent_processor_component_cls, assigned_sim_id, context_factory.
    policy_relay_attributes().set_up(self, {context, agent_processor_component_cls, assigned_sim_id, context_factory});
    return none();
}

}  // namespace ops

}  // namespace policyrelay
