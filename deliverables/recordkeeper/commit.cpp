// RecordKeeper: commits. A row counts only while this historian holds its
// entry: a written part (or entries handled without rows) is committed by one
// script on the server, which checks every entry against the group's pending
// list, acknowledges those the historian holds, marks the part committed with
// the entries it found taken over by another consumer (whose rows then leave
// the part), and keeps each consumer's newest committed entry in the stream's
// ledger. The same script commits the parts of a historian that is gone, for
// it; a lost group is made again by a script that starts it after every
// consumer's newest committed entry.
#include "recordkeeper.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace recordkeeper {

// -------------------------------------------------------- fingerprints --

namespace {

// SHA-1 (FIPS 180-4), the digest the server's scripts have at hand.
class Sha1 {
  public:
    void update(std::string_view bytes) {
        for (char c : bytes) {
            block_[used_++] = static_cast<std::uint8_t>(c);
            if (used_ == 64) compress();
        }
        length_ += bytes.size();
    }
    std::array<std::uint8_t, 20> digest() {
        const std::uint64_t bits = length_ * 8;
        block_[used_++] = 0x80;
        if (used_ > 56) {
            while (used_ < 64) block_[used_++] = 0;
            compress();
        }
        while (used_ < 56) block_[used_++] = 0;
        for (int i = 7; i >= 0; --i) block_[used_++] = static_cast<std::uint8_t>(bits >> (8 * i));
        compress();
        std::array<std::uint8_t, 20> out;
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * j));
        return out;
    }

  private:
    static std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
    void compress() {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
                   (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        used_ = 0;
    }

    std::uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::uint8_t block_[64] = {};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

std::string entry_fingerprint(std::string_view data, std::string_view timestamp) {
    Sha1 sha;
    sha.update(data);
    sha.update("\n");
    sha.update(timestamp);
    const auto digest = sha.digest();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < kFingerprintLength / 2; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::string fingerprint_of_fields(handle fields) {
    if (!fields.is_valid() || fields.is_none()) return entry_fingerprint("", "");
    auto [data, timestamp] = entry_data_and_timestamp(fields);
    return entry_fingerprint(data, timestamp);
}

// --------------------------------------------------------- the scripts --

namespace {

// Stream ids compared in the scripts as the server orders them.
constexpr const char* kIdOrder = R"lua(
local function id_parts(id)
  local ms, seq = string.match(id, '^(%d+)-(%d+)$')
  if ms then return tonumber(ms), tonumber(seq) end
  return tonumber(string.match(id, '^(%d+)$') or '0'), 0
end
local function at_or_before(a, b)
  local am, as = id_parts(a)
  local bm, bs = id_parts(b)
  return am < bm or (am == bm and as <= bs)
end
)lua";

// KEYS: the commit marks, then per stream the stream and its ledger.
// ARGV: group, owner, the part's mark field ("": no part), the number of
// streams; per stream the number of entries, then each entry's id and age
// in ms here (-1: unknown); then the number of fingerprints given and each as
// (stream number, id, fingerprint).
// An entry the owner holds, untouched since it came (idle at least its age),
// is the owner's: acknowledged. Otherwise its fingerprint tells: held by the
// owner but delivered again since, it is the owner's unless another entry was
// written under its id; held by another consumer, it was taken over (its row
// goes) unless it is another entry; held by nobody, its row stays when nobody
// can record it again (gone from the stream, another entry under its id, or
// at or before where the group was made again) and goes otherwise. Nothing is
// written before every entry is judged, so a missing group fails the commit
// whole. Gives {"ok", lost, refused} or {"need"} when fingerprints are needed.
constexpr const char* kCommitScript = R"lua(
local group, owner, field = ARGV[1], ARGV[2], ARGV[3]
if field ~= '' then
  local done = redis.call('HGET', KEYS[1], field)
  if done then return {'ok', done, ''} end
end
local nstreams = tonumber(ARGV[4])
local at = 5
local streams = {}
for s = 1, nstreams do
  local n = tonumber(ARGV[at])
  at = at + 1
  local ids, ages = {}, {}
  for i = 1, n do
    ids[i], ages[i] = ARGV[at], tonumber(ARGV[at + 1])
    at = at + 2
  end
  streams[s] = {ids = ids, ages = ages}
end
local fingerprints = {}
local nfingerprints = tonumber(ARGV[at] or '0')
at = at + 1
for i = 1, nfingerprints do
  fingerprints[ARGV[at] .. ' ' .. ARGV[at + 1]] = ARGV[at + 2]
  at = at + 3
end
local function same_entry(stream, id, fingerprint)
  local found = redis.call('XRANGE', stream, id, id)
  if #found == 0 then return nil end
  local data, ts, fields = '', '', found[1][2]
  for i = 1, #fields, 2 do
    if fields[i] == 'data' then data = fields[i + 1] elseif fields[i] == 'timestamp' then ts = fields[i + 1] end
  end
  return string.sub(redis.sha1hex(data .. '\n' .. ts), 1, string.len(fingerprint)) == fingerprint
end
local need, lost, confirmed = false, {}, {}
for s = 1, nstreams do
  local stream, ids, ages = KEYS[2 * s], streams[s].ids, streams[s].ages
  local mine = {}
  confirmed[s] = mine
  if #ids > 0 and redis.call('EXISTS', stream) == 1 then
    local lo, hi = ids[1], ids[1]
    for i = 2, #ids do
      if at_or_before(ids[i], lo) then lo = ids[i] end
      if at_or_before(hi, ids[i]) then hi = ids[i] end
    end
    local idle_of = {}
    for _, p in ipairs(redis.call('XPENDING', stream, group, lo, hi, #ids + 100000000, owner)) do
      idle_of[p[1]] = p[3]
    end
    local start = redis.call('HGET', KEYS[2 * s + 1], 'start') or '0-0'
    for i = 1, #ids do
      local id, age, idle = ids[i], ages[i], idle_of[ids[i]]
      local key = s .. ' ' .. id
      local verdict
      if idle and age >= 0 and idle >= age then
        verdict = 'ours'
      else
        local fingerprint = fingerprints[key]
        if not fingerprint then
          need = true
        elseif idle then
          if same_entry(stream, id, fingerprint) == false then verdict = 'kept' else verdict = 'ours' end
        else
          local same = same_entry(stream, id, fingerprint)
          if same ~= true then
            verdict = 'kept'
          elseif #redis.call('XPENDING', stream, group, id, id, 1) > 0 then
            verdict = 'lost'
          elseif at_or_before(id, start) then
            verdict = 'kept'
          else
            verdict = 'lost'
          end
        end
      end
      if verdict == 'ours' then
        mine[#mine + 1] = id
      elseif verdict == 'lost' then
        lost[#lost + 1] = (s - 1) .. ' ' .. id
      end
    end
  end
end
if need then return {'need'} end
local lost_text = table.concat(lost, '\n')
if field ~= '' then redis.call('HSET', KEYS[1], field, lost_text) end
local refused = ''
for s = 1, nstreams do
  local mine = confirmed[s]
  if #mine > 0 then
    local ledger, newest = KEYS[2 * s + 1], mine[1]
    for i = 2, #mine do
      if at_or_before(newest, mine[i]) then newest = mine[i] end
    end
    local mark = redis.call('HGET', ledger, 'm:' .. owner)
    if not mark or at_or_before(mark, newest) then redis.call('HSET', ledger, 'm:' .. owner, newest) end
    for i = 1, #mine, 1000 do
      local acked = redis.pcall('XACK', KEYS[2 * s], group, unpack(mine, i, math.min(i + 999, #mine)))
      if type(acked) == 'table' and acked.err then
        refused = acked.err
        break
      end
    end
  end
end
return {'ok', lost_text, refused}
)lua";

// KEYS: the stream, its ledger. ARGV: group, the restart id, "1" when the
// stream was written anew. The group starts after the restart id and every
// consumer's newest committed entry (of a stream written anew: at its start,
// the ledger begun again), unless another historian made it meanwhile.
// Gives {1 when made here, the id it starts after}.
constexpr const char* kGroupScript = R"lua(
local start, anew = ARGV[2], ARGV[3] == '1'
if not anew then
  local fields = redis.call('HGETALL', KEYS[2])
  for i = 1, #fields, 2 do
    if string.sub(fields[i], 1, 2) == 'm:' and at_or_before(start, fields[i + 1]) then start = fields[i + 1] end
  end
end
local made = redis.pcall('XGROUP', 'CREATE', KEYS[1], ARGV[1], start, 'MKSTREAM')
if type(made) == 'table' and made.err then
  if string.find(made.err, 'BUSYGROUP', 1, true) then return {0, start} end
  return made
end
if anew then redis.call('DEL', KEYS[2]) end
redis.call('HSET', KEYS[2], 'start', start)
return {1, start}
)lua";

// The scripts' texts, made once, kept for the process.
PyObject* script_text(const char* body) { return py(cat(kIdOrder, body)).release().ptr(); }
PyObject* commit_script() {
    static PyObject* text = script_text(kCommitScript);
    return text;
}
PyObject* group_script() {
    static PyObject* text = script_text(kGroupScript);
    return text;
}

double now() { return monotonic_seconds(); }

// A refusal of the scripts by the server or the user's rights (no EVAL, or a
// command or key a script needs): commits go on without them. Any other
// error of a script is not taken for one: the commit waits, and is told.
bool scripts_refused(const CaughtError& err) {
    return server_error_with(err, "NOPERM") || server_error_with(err, "no permissions") ||
           server_error_with(err, "can't run this command") || server_error_with(err, "can't access") ||
           command_unknown(err);
}

std::string text_of(handle value) { return utf8(field_text(value)); }

// EVAL of a script through the node's client: keys, then arguments.
object evaluate(handle client, PyObject* script, const std::vector<object>& keys, const std::vector<object>& args) {
    object numkeys = py(static_cast<long long>(keys.size()));
    std::vector<PyObject*> raw = {client.ptr(), script, numkeys.ptr()};
    for (const object& k : keys) raw.push_back(k.ptr());
    for (const object& a : args) raw.push_back(a.ptr());
    return vectorcall_method("eval"_id, raw.data(), raw.size());
}

}  // namespace

std::string ledger_key(std::string_view stream, std::string_view group) {
    return cat(stream, ".historian.", group);
}

std::string mark_field(const std::string& part) {
    const std::filesystem::path path(part);
    return (path.parent_path().filename() / path.filename()).string();
}

std::string part_header(handle self, const std::vector<std::string>& streams) {
    object names = new_list();
    for (const std::string& s : streams) append(names, py(s));
    object header = DictBuilder()
                        .set("group"_id, getattr(self, "consumer_group"_id))
                        .set("consumer"_id, getattr(self, "consumer_name"_id))
                        .set("marks"_id, getattr(self, "_commit_marks"_id))
                        .set("streams"_id, names)
                        .done();
    std::string out;
    json::write(out, header, none());
    return out;
}

std::string entries_text(const HeldEntries& held) {
    std::string out;
    out.reserve(held.entries.size() * 40);
    for (const HeldEntry& e : held.entries) append_entry_line(out, e);
    return out;
}

// ------------------------------------------------------------ commits --

namespace {

object drop_rows(Text path_arg, Text lost_arg) {
    const std::string path = utf8(path_arg), lost = utf8(lost_arg);
    std::string warning;
    std::int64_t dropped = 0;
    {
        nb::gil_scoped_release unlocked;
        dropped = drop_entry_rows(path, lost, &warning);
    }
    if (!warning.empty())
        logger.warning(kTag, "%s is written, but its directory could not be synced: %s", path_arg, py(warning));
    return py(static_cast<long long>(dropped));
}

PyObject* drop_rows_fn = nullptr;  // made once, kept for the process

}  // namespace

object drop_rows_callable() {
    if (!drop_rows_fn)
        drop_rows_fn = free_function<&drop_rows>(kModule, "_drop_entry_rows", arg("path"), arg("lost")).release().ptr();
    return borrow(drop_rows_fn);
}

object new_commit(std::string part, HeldEntries held) { return nb::cast(Commit{std::move(part), std::move(held)}); }

Commit* commit_of(handle o) {
    Commit* out = nullptr;
    if (o.is_valid() && !o.is_none() && nb::try_cast<Commit*>(o, out)) return out;
    return nullptr;
}

namespace ops {

Task<CommitOutcome> commit_on_server(object client, object marks, object field, object group, object owner,
                                     object commit, Ages ages) {
    const Commit* c = commit_of(commit);
    const HeldEntries& held = c->held;
    std::vector<object> keys{marks};
    for (const std::string& stream : held.streams) {
        keys.push_back(py(stream));
        keys.push_back(py(ledger_key(stream, text_of(group))));
    }
    // The entries stream by stream, each with its age here.
    std::vector<std::vector<const HeldEntry*>> by_stream(held.streams.size());
    for (const HeldEntry& e : held.entries) by_stream[e.stream].push_back(&e);
    const double at = now();
    std::vector<object> args{group, owner, field, py(static_cast<long long>(held.streams.size()))};
    for (const auto& entries : by_stream) {
        args.push_back(py(static_cast<long long>(entries.size())));
        for (const HeldEntry* e : entries) {
            args.push_back(py(e->id));
            const long long age = ages == Ages::Known ? static_cast<long long>(std::floor((at - e->received) * 1000.0))
                                                      : -1LL;
            args.push_back(py(std::max(age, ages == Ages::Known ? 0LL : -1LL)));
        }
    }
    // Fingerprints go along when the ages cannot tell, or when the script asked for them.
    for (int round = 0;; ++round) {
        std::vector<object> with = args;
        if (ages == Ages::Unknown || round > 0) {
            with.push_back(py(static_cast<long long>(held.entries.size())));
            for (const HeldEntry& e : held.entries) {
                with.push_back(py(static_cast<long long>(e.stream + 1)));
                with.push_back(py(e.id));
                with.push_back(py(e.fingerprint));
            }
        } else {
            with.push_back(py(0));
        }
        object evaluating = evaluate(client, commit_script(), keys, with);
        object reply = co_await evaluating;
        if (text_of(item_at(reply, 0)) == "need" && round == 0) continue;
        if (text_of(item_at(reply, 0)) != "ok") raise_runtime_error("the commit script asked for fingerprints twice");
        co_return CommitOutcome{text_of(item_at(reply, 1)), text_of(item_at(reply, 2))};
    }
}

namespace {

// Without scripts: the part's mark and the acknowledgement of every entry in
// one transaction, unchecked. A peer that took an entry over records it too.
Task<CommitOutcome> commit_unchecked(object client, object marks, object field, object group, object commit) {
    const Commit* c = commit_of(commit);
    static const KwNames kw{"transaction"};
    object pipe = call_method_kw(client, "pipeline"_id, kw, true);
    if (!text_of(field).empty()) call_method(pipe, "hset"_id, marks, field, py(""));
    std::vector<std::vector<object>> ids(c->held.streams.size());
    for (const HeldEntry& e : c->held.entries) ids[e.stream].push_back(py(e.id));
    for (std::size_t s = 0; s < ids.size(); ++s)
        for (std::size_t at = 0; at < ids[s].size(); at += 1000) {
            object stream = py(c->held.streams[s]);
            std::vector<PyObject*> raw = {pipe.ptr(), stream.ptr(), group.ptr()};
            for (std::size_t i = at; i < std::min(ids[s].size(), at + 1000); ++i) raw.push_back(ids[s][i].ptr());
            vectorcall_method("xack"_id, raw.data(), raw.size());
        }
    object executing = call_method(pipe, "execute"_id);
    auto done = co_await attempt(std::move(executing));
    if (done) co_return CommitOutcome{};
    if (connection_lost(done.error()) || group_missing(done.error())) done.error().rethrow();
    co_return CommitOutcome{"", done.error().text()};
}

// The rows of entries another consumer took over leave their part (on a
// worker thread); a part that cannot be rewritten now is left for the merge,
// which drops them first.
Task<void> drop_lost_rows(object self, std::string part, std::string lost) {
    object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
    object dropping = call_method(loop, "run_in_executor"_id, none(), drop_rows_callable(), py(part), py(lost));
    auto dropped = co_await attempt(std::move(dropping));
    if (dropped) co_return;
    logger.error(kTag, "Could not drop the rows of entries another consumer took over from %s: %s", py(part),
                 dropped.error().python());
    append(getattr(self, "_parts_to_filter"_id), tuple(py(part), py(lost)));
}

// What a commit's outcome asks of the node: refused acknowledgements told,
// their entries never handled again here; lost rows dropped.
Task<void> settle_outcome(object self, object commit, CommitOutcome outcome) {
    const Commit* c = commit_of(commit);
    if (!outcome.refused.empty()) {
        object failed = getattr(self, "_failed_entries"_id);
        for (const HeldEntry& e : c->held.entries)
            keep_latest(failed, tuple(py(c->held.streams[e.stream]), py(e.id)), none(), kMostFailedKept);
        for (std::size_t s = 0; s < c->held.streams.size(); ++s) {
            std::size_t count = 0;
            for (const HeldEntry& e : c->held.entries) count += e.stream == s;
            if (count > 0) log_refused(count, py(c->held.streams[s]), outcome.refused);
        }
    }
    if (outcome.lost.empty()) co_return;
    std::size_t count = 1;
    for (char ch : outcome.lost) count += ch == '\n';
    logger.warning_text([&] {
        return cat(kTag, count, " entr", count == 1 ? "y" : "ies", " of ",
                   c->part.empty() ? std::string("entries without rows") : c->part,
                   " went to another consumer of group '", getattr(self, "consumer_group"_id),
                   "' before the commit; their rows are not kept here");
    });
    if (!c->part.empty()) co_await drop_lost_rows(self, c->part, std::move(outcome.lost));
}

}  // namespace

Task<void> commit_held(object self, object commit) {
    const Commit* c = commit_of(commit);
    if (!c || c->held.empty()) co_return;
    object client = require_client(self);
    object group = getattr(self, "consumer_group"_id);
    object marks = getattr(self, "_commit_marks"_id);
    object field = py(c->part.empty() ? std::string() : mark_field(c->part));
    if (marks.is_none()) marks = py(cat(getattr(self, "input_topic"_id), ".historian.", group, ".unnamed"));
    CommitOutcome outcome;
    bool done = false;
    if (getattr(self, "_commits_unchecked"_id).is_none()) {
        object owner = getattr(self, "consumer_name"_id);
        auto committed = co_await attempt(commit_on_server(client, marks, field, group, owner, commit, Ages::Known));
        if (committed) {
            outcome = std::move(committed.value());
            done = true;
        } else if (!scripts_refused(committed.error())) {
            committed.error().rethrow();
        } else {
            // A server (or a user) without scripts: commits go on unchecked, said once.
            setattr(self, "_commits_unchecked"_id, committed.error().text_object());
            logger.warning_text([&] {
                return cat(kTag, "The server refused the commit script (", committed.error().text(),
                           "); entries are acknowledged without checking that no other consumer took them over");
            });
        }
    }
    if (!done) outcome = co_await commit_unchecked(client, marks, field, group, commit);
    co_await settle_outcome(self, commit, std::move(outcome));
}

Task<void> commit_parts(object self) {
    // One commit at a time: the rows a commit drops are rewritten in place.
    object lock = getattr(self, "_commit_lock"_id);
    if (lock.is_none()) {
        lock = call(getattr(global("asyncio"_id), "Lock"_id));
        setattr(self, "_commit_lock"_id, lock);
    }
    co_await call_method(lock, "acquire"_id);
    Held held(lock);
    object parts = getattr(self, "_uncommitted_parts"_id);
    while (length(parts) > 0) {
        object commit = item_at(parts, 0);
        auto committed = co_await attempt(commit_held(self, commit));
        if (!committed) {
            setattr(self, "_commit_retry_at"_id,
                    now() + std::max(as_double(getattr(self, "flush_interval"_id)) / 4, 0.05));
            // The first failure of a run is told; its repeats (an outage) only at debug.
            const long long failures = as_int(getattr(self, "_commit_failures"_id));
            setattr(self, "_commit_failures"_id, failures + 1);
            const Commit* c = commit_of(commit);
            const std::size_t count = c ? c->held.entries.size() : 0;
            auto text = [&] {
                return cat(kTag, "Could not commit ", count, " recorded entr", count == 1 ? "y" : "ies", " of ",
                           c && !c->part.empty() ? c->part : std::string("entries without rows"), ": ",
                           committed.error().text(), "; trying again");
            };
            if (failures == 0)
                logger.warning_text(text);
            else
                logger.debug_text(text);
            committed.error().rethrow();
        }
        if (const long long failures = as_int(getattr(self, "_commit_failures"_id)); failures > 0) {
            logger.info(kTag, "Committing again after %d failed tr%s", failures, failures == 1 ? "y" : "ies");
            setattr(self, "_commit_failures"_id, 0);
        }
        // Removed by identity: a commit of the same part queued meanwhile stays.
        if (length(parts) > 0 && item_at(parts, 0).ptr() == commit.ptr()) del_item(parts, py(0));
    }
}

void queue_commit(handle self, std::string part, HeldEntries&& held) {
    if (held.empty()) return;
    append(getattr(self, "_uncommitted_parts"_id), new_commit(std::move(part), std::move(held)));
}

bool held_here(handle self, std::string_view stream, std::string_view id) {
    for (PyObject* name : {"_pending_rows"_id, "_batch_in_flight"_id})
        if (RowBuffer* b = row_buffer(getattr(self, name)); b && b->held.holds(stream, id)) return true;
    for (const object& c : iterate(getattr(self, "_uncommitted_parts"_id)))
        if (const Commit* commit = commit_of(c); commit && commit->held.holds(stream, id)) return true;
    for (const object& pending : iterate(getattr(self, "_pending_cycles"_id))) {
        object entry = item_at(pending, 3);
        if (!entry.is_none() && utf8(item_at(entry, 0)) == stream && utf8(item_at(entry, 1)) == id) return true;
    }
    return false;
}

Task<bool> drop_left_rows(object self) {
    object left = getattr(self, "_parts_to_filter"_id);
    while (length(left) > 0) {
        object entry = item_at(left, 0);
        object part = item_at(entry, 0), lost = item_at(entry, 1);
        object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
        object dropping = call_method(loop, "run_in_executor"_id, none(), drop_rows_callable(), part, lost);
        auto dropped = co_await attempt(std::move(dropping));
        if (!dropped) {
            logger.error(kTag, "Could not drop the rows of entries another consumer took over from %s: %s", part,
                         dropped.error().python());
            co_return false;
        }
        del_item(left, py(0));
    }
    co_return true;
}

Task<void> forget_marks(object self) {
    object marks = getattr(self, "_commit_marks"_id);
    object client = getattr(self, "redis_client"_id);
    if (marks.is_none() || client.is_none()) co_return;
    // Nothing of this historian's is left to adopt once its parts are merged;
    // a directory left behind keeps the marks its adopter needs.
    for (PyObject* name : {"_parts_dir"_id, "_cycle_parts_dir"_id}) {
        object dir = getattr(self, name);
        std::error_code ec;
        if (is_nonempty_text(dir) && std::filesystem::exists(utf8(dir), ec)) co_return;
    }
    object deleting = call_method(client, "delete"_id, marks);
    auto deleted = co_await attempt(std::move(deleting));  // a key left behind is only a few bytes
}

Task<void> create_group_again(object self, object client, object topic) {
    object group = getattr(self, "consumer_group"_id);
    object mark = read_mark(self, topic);
    RestartPoint point = co_await restart_point(client, topic, mark);
    if (getattr(self, "_commits_unchecked"_id).is_none()) {
        std::vector<object> keys{borrow(topic), py(ledger_key(text_of(topic), text_of(group)))};
        std::vector<object> args{group, point.id, py(point.anew ? "1" : "0")};
        object evaluating = evaluate(client, group_script(), keys, args);
        auto made = co_await attempt(std::move(evaluating));
        if (made) {
            object start = field_text(item_at(made.value(), 1));
            if (as_int(item_at(made.value(), 0)) == 1)
                logger.debug(kTag, "Created consumer group '%s' for topic '%s' again after %s", group, topic, start);
            co_return;
        }
        if (!scripts_refused(made.error())) made.error().rethrow();
        setattr(self, "_commits_unchecked"_id, made.error().text_object());
        logger.warning_text([&] {
            return cat(kTag, "The server refused the group script (", made.error().text(),
                       "); the group starts after this historian's own reads only");
        });
    }
    co_await invoke_async(self, "_create_consumer_group_for_topic"_id, topic, point.id);
}

}  // namespace ops

}  // namespace recordkeeper
