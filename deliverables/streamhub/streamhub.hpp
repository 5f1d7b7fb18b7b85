// What the streamhub sources share: the module's names, its log tag, the
// attribute tables, the shared helpers and the operations by source file.
#pragma once

#include <korva/toolkit.hpp>

namespace streamhub {

using namespace korva;

inline constexpr const char* kModule = "korva_core.networking.streamhub";
inline constexpr Tag kTag{"[StreamHub] "};

// Names the module binds when it loads (looked up in its dictionary when
// used): asyncio, time, threading, uuid, traceback, the Redis library's
// errors (bind_redis_errors), BaseModel, JsonEncoder, redis_util, logger, and
// its classes EventMessage, ProcessorInstance and StreamHub.
extern Logger logger;

// The instance attributes of StreamHub and of ProcessorInstance
// (construction.cpp).
const Attributes& stream_hub_attributes();
const Attributes& processor_instance_attributes();

// Wall-clock seconds as Python's time.time() gives them.
double wall_clock();

// JSON text of a payload, as json.dumps(payload, cls=JsonEncoder), UTF-8 bytes.
object encode_payload(handle data);

// A stream entry's fields in their order: data (as encode_payload writes it),
// timestamp (now), then the ids that are not empty, as UTF-8 with each lone
// surrogate written as its escape ("\udc80").
object entry_fields(handle data, handle correlation_id, handle unique_id);

// The decimal text of a timestamp as bytes ("1700000000.5", "12.0").
object timestamp_bytes(double t);

// A Redis URL as it may be shown: every password it may carry, in any form a
// user types, replaced by "***" ("***" for anything that is not printable
// text); a text with `url` hidden wherever it quotes it, and each of its
// secrets where it stands as a whole (anywhere once it has 8 characters).
std::string redacted_url(handle url);
std::string redacted_text(std::string_view text, handle url);
// False only for printable text that carries nothing redacted_url hides.
bool may_carry_secret(handle url);
// True when a '/', '?' or '#' comes before the URL's last '@': the client
// then takes a piece of what may be a password for the host, port or path,
// and its errors may quote that piece.
bool reads_two_ways(handle url);
// The error of a failed connection to `url` as a node shows and raises it:
// for a URL that may carry a secret, an error of the same class raised from
// None (nothing chained to it), with the URL hidden wherever its text quotes
// it, or the client's text withheld for a URL that reads two ways; `error`
// itself for any other URL.
CaughtError shown_connection_error(const CaughtError& error, handle url);

// Marks recovery: the next read starts a claim round at the head of the
// group's pending list.
void mark_recovery(handle self);

// Handled messages that are not acknowledged (`_unacknowledged`, at most
// kMostHandledKept, the oldest going first): after a lost connection (or a
// loop error before the batch's acknowledgement) they are kept to be
// acknowledged again, and recovery, which this marks, hands them back to be
// acknowledged without being handled; after the server refused their
// acknowledgement, with the refusal's text, and claims skip them.
inline constexpr Py_ssize_t kMostHandledKept = 100'000;
void note_unacknowledged(handle self, handle message_ids);
void note_refused(handle self, handle message_ids, handle refusal);

// Which entries of the input stream are answered already: a reply on the
// node's output stream names the entry it answers as its "message_id". A
// node whose replies may name something else (a reply it passes on unchanged
// keeps its own "message_id") has a method `_reply_name(data, message_id)`:
// the name of the reply to an entry (its data and id), which it also gives
// for a reply (its data and "message_id"); `names` (reply_names) holds the
// asked-about ids whose replies are named otherwise than by the id. A
// scan (new_reply_scan) reads the output forward once, from the first id of
// the oldest asked-about entry's millisecond, and keeps what it read for the
// next question; asked in the input's order (as a claim round asks), it
// forgets the names below the oldest id asked about, so it holds about the
// replies between that entry and the output's end. An id is unanswered once
// the reading reached the output's end as it stands then without its name;
// with `max_pages` (0: no bound) pages read, what is still open is undecided
// and a later question goes on from there. Raises what the server answers.
struct RepliesFound {
    object answered, unanswered, undecided;  // lists of ids
};
object new_reply_scan();
Task<RepliesFound> look_for_replies(object self, object client, object scan, object ids, long long max_pages,
                                    object names = object());
// Of claimed entries ((id, fields) pairs), the ids whose replies the node's
// `_reply_name` names otherwise, with those names (a dict); None when the node
// has no such method.
object reply_names(handle self, handle entries);
// The same for kept replies (`_unpublished_replies`: id -> (reply, ...)); a
// reply passed on unchanged carries its entry's data, so it is named alike.
object kept_reply_names(handle self, handle kept);

// The lines that tell what recovery did: told at once, unless one of the
// same kind was told less than `read_error_report_interval` seconds ago; then
// the count is added to the next one's, told at the latest when the round
// ends (tell_recovery_untold).
enum class RecoveryLine { Recovered = 0, Answered = 1 };
void tell_recovery(handle self, RecoveryLine line, long long count);
void tell_recovery_untold(handle self);

// Clears a processor record's run flag: its loop ends after the read under
// way (1 ms) and the entry in hand. Any thread.
void ask_processor_to_end(handle processor);
// The counts in which the failures of a node's processors are told as one
// (the kReadFailure* rows, and a lock for the processors' threads).
object new_failure_counts();

// EventMessage: a typed record made with the typed-record library; once it
// is bound, whether records may be assembled without validation (helpers.cpp).
object make_event_message_class();
void check_event_message_assembly();

// Operations, by source file.
namespace ops {
// construction.cpp
object construct(handle self, Text redis_url, Text input_topic, Text output_topic, Text consumer_group,
                 OptText consumer_name, Int processor_idle_timeout, Int max_in_flight_messages);
object construct_processor_instance(handle self, Text unique_id, Text consumer_name);
// connection.cpp
Task<object> connect(object self, Int max_retries, Real base_delay);
Task<object> disconnect(object self);
Task<object> create_consumer_group(object self);
Task<object> aenter(object self);
Task<object> aexit(object self, object exc_type, object exc_val, object exc_tb);
Task<object> publish_message(object self, Dict data, OptText correlation_id, OptText unique_id);
Task<object> acknowledge_message(object self, Text message_id);
Task<object> acknowledge_messages(object self, List message_ids);
// reading.cpp
Task<object> reclaim_pending_entries(object self, Int count);
Task<object> discard_pending_entries(object self, Text topic, Text consumer_group);
Task<object> drain_pending_entries(object self);
Task<object> read_messages(object self, Int count, Int block);
// loop.cpp
Task<object> process_message(object self, object message);
Task<object> start(object self);
Task<object> stop(object self);
// A message whose reply a task of the node publishes later: the loop leaves
// it pending, and claims do not hand it back, until _publish_answer has
// published its reply (or the reply is kept for the server's return) and
// acknowledged it; _answer_dropped gives it up, pending, to the next claim
// round (of this process, or of the next one should this one stop or die).
object answer_later(handle self, object message);
Task<object> publish_answer(object self, object message, object reply);
object answer_dropped(handle self, object message);
// processors.cpp
object detect_new_unique_id(handle self, object message);
// The node's stop of its processors and its clean-up thread: every processor
// asked to end, each stopped through _stop_processor on a thread of its own
// (their joins overlap) and the clean-up thread joined, all waited for
// without blocking the event loop and within one join bound (5 s); the
// processors whose handler has not returned by then are named in a warning.
Task<void> stop_processors(object self);
Task<object> create_processor_for_unique_id(object self, Text unique_id);
// Makes again, through `_create_processor_for_unique_id`, the processors whose
// groups the server records as there: a node before this one stopped or was
// killed with entries of their ids unanswered in them.
Task<void> resume_processors(object self);
object run_processor(handle self, object processor);
Task<object> processor_main_loop(object self, object processor);
object cleanup_idle_processors(handle self);
object stop_processor(handle self, Text unique_id);
object start_cleanup_thread(handle self);
object get_processor_stats(handle self);
Task<object> process_message_in_thread(object self, object event_msg, object processor);
Task<object> publish_message_in_thread(object self, Dict data, OptText correlation_id, object redis_client);
}  // namespace ops

// An EventMessage from an entry decoded by the reading rule (its payload
// checked to be a JSON object first).
object make_event_message(const DecodedEntry& entry);

}  // namespace streamhub
