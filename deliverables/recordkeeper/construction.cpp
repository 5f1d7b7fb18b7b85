// RecordKeeper: its attribute table and its constructor.
#include "recordkeeper.hpp"

namespace recordkeeper {

// Returns the RecordKeeper attribute table: each entry gives an attribute's name, how it starts
// and what it holds. Entries marked Start::Given take their value from construct, while the other
// kinds (False, None, Zero, ZeroFloat, EmptyDict, EmptyList) need nothing from construction. The
// ten Given entries line up one to one, in order, with the ten values construct passes to set_up,
// so adding, removing or moving a Given entry needs the same change in that list.
const Attributes& record_keeper_attributes() {
    // Function-local static: built once, on the first call, and then shared by every RecordKeeper;
    // the returned reference stays valid for the rest of the process.
    static const Attributes table{
        {"output_path"_name, Start::Given, "directory of every output file; init() creates it"},
        {"skill_name"_name, Start::Given, "skill named at construction: suffix of the file names, the metadata row's"},
        {"include_raw_json"_name, Start::Given, "step rows also carry sim_data_json and skill_data_json"},
        {"run_id"_name, Start::Given, "settings.RUN_ID at construction: names the files, the rows' last run id"},
        {"training_results_topic"_name, Start::Given, "the second stream read; None or empty: not read"},
        {"total_cycles"_name, Start::Given, "cycles announced at construction: the metadata row's, the callback's"},
        {"_callback_url"_name, Start::Given, "base URL of the metrics callback, without trailing '/'; None: no call"},
        {"_job_id"_name, Start::Given, "the job the metrics callback reports"},
        {"_is_initialized"_name, Start::False, "set by init(); until then every message is skipped"},
        {"_writer"_name, Start::None, "the open step part file, only while a flush writes"},
        {"_schema"_name, Start::None, "the step dataset's schema, built by the first flush"},
        {"_cycle_writer"_name, Start::None, "the open cycle part file, only while a summary is written"},
        {"_cycle_schema"_name, Start::None, "the cycle-summary dataset's schema, built by the first summary"},
        {"_obs_dim"_name, Start::None, "observation width, fixed by the first non-empty observation"},
        {"_act_dim"_name, Start::None, "action width, fixed by the first non-empty action"},
        {"_obs_names"_name, Start::None, "normalised sensor names for the observation columns, or None"},
        {"_obs_fields"_name, Start::None, "the observation columns' names, chosen with the step schema"},
        {"_warned_obs_name_mismatch"_name, Start::False, "the one sensor-name warning has been logged"},
        {"_pending_rows"_name, Start::Given, "step rows buffered since the last flush (a RowBuffer)"},
        {"_flush_lock"_name, Start::None, "one flush at a time; made by the first drain that writes"},
        {"_output_file"_name, Start::None, "the merged step dataset, set by init()"},
        {"_cycle_output_file"_name, Start::None, "the merged cycle-summary dataset, set by init()"},
        {"_parts_dir"_name, Start::None, "directory of the step part files, set by init()"},
        {"_cycle_parts_dir"_name, Start::None, "directory of the cycle part files, set by init()"},
        {"_part_index"_name, Start::Zero, "number of the next step part file"},
        {"_cycle_part_index"_name, Start::Zero, "number of the next cycle part file"},
        {"_current_skill_name"_name, Start::Given, "skill being trained: every row's, replaced by each notice"},
        {"_cycle_indices"_name, Start::EmptyDict, "skill -> its finished training cycles"},
        {"_skill_total_cycles"_name, Start::EmptyDict, "skill -> the cycles its training-boundary notice announced"},
        {"_cycle_metadata_written"_name, Start::False, "the cycle-summary dataset's metadata row is written"},
        {"_last_cycle_average_reward"_name, Start::EmptyDict, "skill -> mean reward of its last finished cycle"},
        {"_last_cycle_episode_stats"_name, Start::EmptyDict, "skill -> episode statistics of its last cycle"},
        {"_last_cycle_steps_per_sec"_name, Start::EmptyDict, "skill -> steps per second of its last cycle"},
        {"_last_cycle_scenario_idx"_name, Start::EmptyDict, "skill -> scenario index of its last cycle"},
        {"_shutdown"_name, Start::None,
         "the shutdown under way (a task every disconnect() awaits until it ends); None when none is"},
        {"_loop_task"_name, Start::None, "the task whose start() is under way; None when none is"},
        {"_loop_ended"_name, Start::None,
         "while a start() is under way: a future done once its loop has ended (a shutdown waits for it)"},
        {"_stop_asked"_name, Start::False, "a shutdown began: a start() under way runs no loop after its start-up"},
        {"_stop_began"_name, Start::None,
         "when the stop under way began (monotonic seconds); None when none is: its waits for Redis are then bounded"},
        {"_stop_wait_left"_name, Start::None,
         "seconds of waiting for Redis the shutdown under way has left (stop_redis_wait less what it waited)"},
        {"_stop_wait_cut"_name, Start::False,
         "a wait of the stop under way was cut at its bound: Redis does not answer, no try gets more time"},
        {"_loop_cutter"_name, Start::None, "the timer that ends a loop a stop waits for at the stop's bound"},
        {"_entry_in_hand"_name, Start::None,
         "(stream, id, fingerprint, time read) of the entry being handled; a cycle part that takes it sets None"},
        {"_batch_in_flight"_name, Start::None, "the batch of rows being flushed"},
        {"_uncommitted_parts"_name, Start::EmptyList,
         "written parts (and entries handled without rows) whose entries wait for their commit, in order"},
        {"_pending_cycles"_name, Start::EmptyList,
         "(skill, average reward, cycle index, entry) of summary rows whose write failed, written at the next flush"},
        {"_parts_to_filter"_name, Start::EmptyList,
         "(part, lost entries) whose rows of entries another consumer took are still to be dropped"},
        {"_committed_rows"_name, Start::EmptyDict,
         "parts directory -> [acknowledged rows, part files] committed into it and not merged yet"},
        {"_removed_rows"_name, Start::EmptyList,
         "(parts directory, rows, part files) of acknowledged rows that went with parts removed under the historian: "
         "the stop reports them"},
        {"_reread_entries"_name, Start::Zero,
         "recorded entries whose part was removed before their commit, pending until they are read again"},
        {"_commit_marks"_name, Start::None, "the key of this historian's commit marks, set by init()"},
        {"_lost_marks_checked"_name, Start::False,
         "the marks of other historians of the group naming directories gone were looked at (once a process)"},
        {"_commit_lock"_name, Start::None, "one commit at a time; made by the first commit"},
        {"_commits_unchecked"_name, Start::None,
         "the server's refusal of the commit scripts: entries are then acknowledged unchecked"},
        {"_flush_failure"_name, Start::None, "text of the last failed flush, None once one works"},
        {"_flush_failure_told"_name, Start::None,
         "[logged at, failures not logged yet] of the failure in _flush_failure"},
        {"_own_pending_lost"_name, Start::False, "entries delivered to this consumer may have been lost on the way"},
        {"_claims_refused"_name, Start::False, "the server refused a claim: no other consumer's entry is taken over"},
        {"_failed_entries"_name, Start::EmptyDict,
         "(stream, id) of the latest entries whose handling failed (or whose acknowledgement was refused): claimed "
         "back, they are not handled again"},
        {"_next_claim_at"_name, Start::ZeroFloat, "when the next recovery round is due (monotonic seconds)"},
        {"_next_adoption_at"_name, Start::ZeroFloat, "when orphaned parts directories are looked for next"},
        {"_flush_retry_at"_name, Start::ZeroFloat, "when a failed flush is tried again"},
        {"_commit_retry_at"_name, Start::ZeroFloat, "when commits that failed are tried again"},
        {"_commit_failures"_name, Start::Zero, "commits that failed in a row"},
        {"_dropped_vectors"_name, Start::EmptyDict,
         "'obs' / 'action' -> vectors dropped whole because their width was fixed at 0 before any record had one"},
        {"_generations"_name, Start::EmptyDict,
         "stream -> (the generation of its group this historian knows, when it came to know it)"},
        {"_metrics_posts"_name, Start::EmptyList,
         "(cycle, skill, url, body, waiter) of the metrics POSTs not sent yet, in cycle order; the first is under "
         "way while _metrics_poster runs"},
        {"_metrics_poster"_name, Start::None, "the task that sends the queued metrics POSTs; None or done when idle"},
        {"_metrics_executor"_name, Start::None, "the one thread the metrics POSTs run on; made by the first"},
    };
    // Hands back the same table on every call, so set_up always works from one fixed layout.
    return table;
}

namespace ops {

// Body of RecordKeeper.__init__, in three stages whose order matters. First total_cycles is
// checked, so a bad value raises before the StreamHub base is touched. Then the base is
// initialised. Finally every attribute in the table is set at once. Python callers always get None
// back, as __init__ requires.
object construct(handle self, Text redis_url, Text input_topic, Text output_topic, Text consumer_group,
                 Text output_path, OptText skill_name, object include_raw_json, OptText training_results_topic,
                 object total_cycles, OptText callback_url, OptText job_id) {
    // Integer or None; another number is truncated, anything else refused before anything happens.
    if (!total_cycles.is_none()) {
        // Anything that is neither None nor a number stops here. The message names the rejected
        // type, for example ending in "not str" when a string is given.
        if (!is_number(total_cycles))
            raise_type_error(cat("RecordKeeper.__init__() argument 'total_cycles' must be int or None, not ",
                                 type_name_of(total_cycles)));
        // From here total_cycles holds an int. A float such as 12.9 becomes 12 before it is stored
        // as the metadata row's and the callback's cycle count.
        total_cycles = to_int(total_cycles);
    }
    // Static, so the keyword names are built once and reused by every later construction.
    static const KwNames kw{"redis_url", "input_topic", "output_topic", "consumer_group"};
    // StreamHub.__init__ is looked up in the module globals on each call and invoked unbound with
    // self, with the four connection settings passed by keyword. If it raises, no RecordKeeper
    // attribute has been set yet.
    call_kw(getattr(global("StreamHub"_id), "__init__"_id), kw, self, redis_url, input_topic, output_topic,
            consumer_group);
    // Stays None unless a non-empty URL is given. In the table, None means no metrics call is
    // made.
    object callback = none();
    // An empty callback_url is handled like an absent one and leaves callback as None.
    if (!callback_url.empty()) {
        // Every trailing '/' is removed, so "x/y//" becomes "x/y" and later paths can be appended
        // after a single '/'. A URL made only of slashes ends up as an empty string here, and that
        // empty string is stored rather than None.
        std::string url = utf8(callback_url);
        while (!url.empty() && url.back() == '/') url.pop_back();
        // The trimmed text goes back to Python as a str, and it becomes _callback_url.
        callback = py(url);
    }
    // The values fill the Given entries in table order. include_raw_json is reduced to a plain
    // bool by its truthiness. settings.RUN_ID is read now, so a later change to it does not rename
    // this instance's files. new_row_buffer() is called once per construction, so each instance
    // gets its own _pending_rows. skill_name is passed twice: once as the fixed skill_name used in
    // file names, and once as _current_skill_name, which training-boundary notices later replace.
    record_keeper_attributes().set_up(self, {output_path, skill_name, py(truthy(include_raw_json)),
                                             getattr(global("settings"_id), "RUN_ID"_id), training_results_topic,
                                             total_cycles, callback, job_id, new_row_buffer(), skill_name});
    // Returns None, as any __init__ must.
    return none();
}

}  // namespace ops

}  // namespace recordkeeper
