// StreamHub and ProcessorInstance: their attribute tables and their
// constructors.
#include "streamhub.hpp"

namespace streamhub {

// Built once, on the first call, into a function-local static that every StreamHub shares. C++
// runs that first initialisation only once even when threads race, and the returned reference
// stays valid for the rest of the program.
const Attributes& stream_hub_attributes() {
    // Each row names an attribute, how it starts and what it holds. The seven Start::Given rows
    // come in the same order as the values construct passes to set_up, redis_url through
    // processor_idle_timeout, so a Given row added or moved here needs the matching change there.
    // The other rows start as their kind says: None, False, Zero, an empty dict, set or list, or a
    // re-entrant lock. _processor_failures starts as None here only because construct replaces it
    // right after set_up.
    static const Attributes table{
        {"redis_url"_name, Start::Given, "URL of the Redis server"},
        {"input_topic"_name, Start::Given, "the stream the node reads through its consumer group"},
        {"output_topic"_name, Start::Given, "the stream replies are appended to"},
        {"consumer_group"_name, Start::Given, "the node's consumer group on input_topic"},
        {"consumer_name"_name, Start::Given, "the node's consumer within the group"},
        {"max_in_flight_messages"_name, Start::Given, "soft cap on handlers running at once, kept for subclasses"},
        {"redis_client"_name, Start::None, "the node's Redis client, set by connect()"},
        {"_is_running"_name, Start::False, "run flag of the loop, the clean-up thread and the processors"},
        {"_recover_pending"_name, Start::False, "the next read first claims the group's unacknowledged entries"},
        {"processor_idle_timeout"_name, Start::Given, "seconds a per-id processor may stay idle"},
        {"processors"_name, Start::EmptyDict, "unique id -> its ProcessorInstance"},
        {"processor_lock"_name, Start::ThreadRLock, "guards processors and unique_ids across threads"},
        {"unique_ids"_name, Start::EmptySet, "unique ids already seen"},
        {"_cleanup_thread"_name, Start::None, "the idle clean-up thread once started"},
        {"_cleanup_wakeup"_name, Start::None, "ends the clean-up thread's wait at once when set"},
        {"_processors_left_running"_name, Start::EmptyDict,
         "unique id -> the ProcessorInstance a stop left running in its handler, until its thread ends"},
        {"_processor_triggers"_name, Start::EmptyDict,
         "unique id -> id of the entry that _detect_new_unique_id reported it for, until its processor is created"},
        {"_processor_group_starts"_name, Start::EmptyDict,
         "consumer name of a processor not reading yet -> (the entry id its group starts after, the id of the "
         "entry it was made for or None, the hand-over of the processor of its id it follows or None)"},
        {"_processor_endings"_name, Start::EmptyDict,
         "consumer name of a processor -> the hand-over of its stop: [its loop has ended, a stop let its id go, "
         "it has settled (removed or kept its group), it went on, it was stopped for being idle]"},
        {"_retired_groups"_name, Start::EmptyDict,
         "unique id -> the last entry its removed group had delivered: its next processor starts after it"},
        {"_sweeping"_name, Start::EmptySet, "unique ids the idle clean-up is stopping"},
        {"_processor_failures"_name, Start::None,
         "the failures of the processors' loops, told as one: their counts (the _read_failure* rows) and a lock"},
        kReadFailures,
        kReadFailuresLogged,
        kReadFailureLoggedAt,
        kReadFailureText,
        kWritesRefused,
        kWritesRefusedTold,
        kWritesRefusedToldAt,
        kWriteRefusalText,
        kWriteRefusalKinds,
        {"_unpublished_replies"_name, Start::EmptyDict,
         "message id -> (reply, correlation id, routing id) whose publish met a lost connection or a refusal"},
        {"_stop_requests"_name, Start::Zero,
         "stop() calls so far: a start that one came during (connecting) ends without serving"},
        {"_start_stops"_name, Start::None,
         "_stop_requests when the start connecting now began, or None: a stop since ends its retries"},
        {"_handling_batch"_name, Start::False,
         "the loop is handling a batch (its handlers may create processors): a stop waits for it, briefly"},
        {"_answering"_name, Start::EmptySet,
         "ids of messages a task of the node answers later (_answer_later): left pending, and not claimed back, "
         "until their reply is out"},
        {"_replies_refused"_name, Start::Zero,
         "replies the server refused in a row (it takes no writes for now, or not from this user): the loop waits "
         "before each next read"},
        {"_unacknowledged"_name, Start::EmptyDict,
         "id of a handled message that is not acknowledged -> None (acknowledged again) or the text of the "
         "server's refusal (not tried again)"},
        {"_ack_refusal"_name, Start::None,
         "[text, when logged, batches and messages not told yet] of the acknowledgements the server refused"},
        {"_answer_scan"_name, Start::None,
         "what the claim round under way read of the output: the ids its replies name, from the oldest claimed "
         "entry's millisecond on"},
        {"_claim_cursor"_name, Start::None,
         "where the claim round under way goes on; \"\" once its last page was handed out"},
        {"_claim_split"_name, Start::None,
         "[first id of the newest part, where the older entries go on] of the claim round under way, taken in "
         "two passes; [] for a round of one pass, None before its first page"},
        {"_claim_held"_name, Start::EmptyList,
         "claimed entries the round is still reading the output for, before they go to the loop or are "
         "acknowledged"},
        {"_recovery_told"_name, Start::None,
         "[count not told yet, when last told] for each of the recovery lines that are summarised"},
        kReadMarks,
    };
    return table;
}

// The same once-built static pattern for ProcessorInstance. Its two Given rows, unique_id then
// consumer_name, line up with the values construct_processor_instance passes.
const Attributes& processor_instance_attributes() {
    static const Attributes table{
        {"unique_id"_name, Start::Given, "the routing id the processor serves"},
        {"consumer_name"_name, Start::Given, "its consumer in its own group"},
        {"is_running"_name, Start::False, "run flag of its loop"},
        {"message_count"_name, Start::Zero, "messages it has handled"},
        {"last_activity"_name, Start::None, "wall-clock time of its last handled message"},
        {"thread"_name, Start::None, "its thread"},
    };
    return table;
}

namespace ops {

// Fills a new StreamHub from its arguments. The table does all the setting, so this only picks the
// consumer name and adds the failure counts. The argument order differs from the table's:
// processor_idle_timeout is taken before max_in_flight_messages but handed to set_up after it.
object construct(handle self, Text redis_url, Text input_topic, Text output_topic, Text consumer_group,
                 OptText consumer_name, Int processor_idle_timeout, Int max_in_flight_messages) {
    // The given name is kept unless it is empty. For example, a nameless node whose object sits at
    // address 140234 becomes "consumer-140234", the address printed as a number.
    object name = consumer_name;
    // Unique among live nodes of this process: their identity numbers differ.
    if (consumer_name.empty())
        name = py(cat("consumer-", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(self.ptr()))));
    // The list follows the Given rows' order, not the parameters' order: name fills the
    // consumer_name slot, and max_in_flight_messages comes before processor_idle_timeout.
    stream_hub_attributes().set_up(self, {redis_url, input_topic, output_topic, consumer_group, name,
                                          max_in_flight_messages, processor_idle_timeout});
    // Done after set_up, which left this row None, because each node needs its own counts object,
    // made here, rather than a value written into the shared table.
    setattr(self, "_processor_failures"_id, new_failure_counts());
    // None, as Python expects of an initialiser.
    return none();
}

// Sets up a ProcessorInstance: the two given values land on unique_id and consumer_name, and the
// rest take their table starts. So it begins stopped, with no thread, no handled messages and no
// activity time.
object construct_processor_instance(handle self, Text unique_id, Text consumer_name) {
    processor_instance_attributes().set_up(self, {unique_id, consumer_name});
    return none();
}

}  // namespace ops

}  // namespace streamhub
