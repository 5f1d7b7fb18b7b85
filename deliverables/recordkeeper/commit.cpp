// RecordKeeper: commits. A row counts only while this historian holds its
// entry: a written part (or entries handled without rows) is committed by one
// script on the server, which checks every entry against the group's pending
// list, acknowledges those the historian holds, marks the part committed with
// the entries it found taken over by another consumer (whose rows then leave
// the part), and keeps each consumer's newest committed entry in the stream's
// ledger. The same script commits the parts of a historian that is gone, for
// it; a lost group is made again by a script that starts it after every
// consumer's newest committed entry, as a generation of its own, and a row
// kept of an entry it may hand out a second time is recorded in the ledger.
#include "recordkeeper.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <unordered_set>

#include <unistd.h>

namespace recordkeeper {

// -------------------------------------------------------- fingerprints --

namespace {

// CRC-32 (the polynomial of zlib's), eight bytes at a time: cheap beside the
// handling of an entry, and short enough for the server's scripts to compute
// on the rare entry that needs it.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr CrcTables crc_tables() {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}
constexpr CrcTables kCrc = crc_tables();

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    auto word = [](const unsigned char* q) {
        return std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16 | std::uint32_t{q[3]} << 24;
    };
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t lo = crc ^ word(p), hi = word(p + 4);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
              kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^ kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24];
    }
    for (; n > 0; --n) crc = (crc >> 8) ^ kCrc[0][(crc ^ *p++) & 0xFF];
    return crc;
}

}  // namespace

std::string entry_fingerprint(std::string_view data, std::string_view timestamp) {
    std::uint32_t crc = ~0u;
    crc = crc32_update(crc, data);
    crc = crc32_update(crc, "\n");
    crc = crc32_update(crc, timestamp);
    char out[9];
    std::snprintf(out, sizeof out, "%08x", ~crc);
    return std::string(out, 8);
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
// streams; per stream its oldest and newest id, its entries, a line each
// batch that came together: "<age in ms here, -1 when unknown> <id> <id> ..."
// (an entry without a row in the part written "~<id>"), and the generation of
// the group it was read from ("": not known); then the fingerprints, a line
// "<stream number> <id> <fingerprint>" each ("": none); last the place of the
// part's folder (marks_place), kept with the mark ("": none).
// An entry the owner holds, untouched since it came (idle at least its age),
// is the owner's: acknowledged. Otherwise its fingerprint tells: held by the
// owner but delivered again since, it is the owner's unless another entry was
// written under its id; held by another consumer, it was taken over (its row
// goes) unless it is another entry. Held by nobody in the group it was read
// from, it was acknowledged by another consumer, for the pending list keeps
// an entry through XTRIM and XDEL: its row goes, unless a claim found it
// deleted while pending in that group (the ledger's "d:<id>"), which drops it
// from the list unacknowledged: then one copy keeps its row, recorded as
// below. In a group made again since,
// its row goes when another copy's row was kept (the ledger's record of it) or
// the group hands it out again, and stays otherwise, recorded, so that no
// other copy keeps one. A row kept of an entry the group may have handed out
// before it was made again is recorded too, and goes itself when another
// copy's was kept first. Nothing is written before every entry is judged, so a
// missing group fails the commit whole. Gives {"ok", lost, refused, the
// numbers of the streams whose group was made again since}, or {"need"} when
// fingerprints are needed and not given.
constexpr const char* kCommitScript = R"lua(
local group, owner, field = ARGV[1], ARGV[2], ARGV[3]
if field ~= '' then
  local done = redis.call('HGET', KEYS[1], field)
  if done then return {'ok', done, '', ''} end
end
local crc_table
local function crc32(s)
  if not crc_table then
    crc_table = {}
    for i = 0, 255 do
      local c = i
      for _ = 1, 8 do
        if bit.band(c, 1) == 1 then c = bit.bxor(bit.rshift(c, 1), 0xEDB88320) else c = bit.rshift(c, 1) end
      end
      crc_table[i] = c
    end
  end
  local crc, band, bxor, rshift, t = bit.bnot(0), bit.band, bit.bxor, bit.rshift, crc_table
  local n = #s
  local i = 1
  while i + 7 <= n do
    local b1, b2, b3, b4, b5, b6, b7, b8 = string.byte(s, i, i + 7)
    crc = bxor(rshift(crc, 8), t[band(bxor(crc, b1), 0xFF)])
    crc = bxor(rshift(crc, 8), t[band(bxor(crc, b2), 0xFF)])
    crc = bxor(rshift(crc, 8), t[band(bxor(crc, b3), 0xFF)])
    crc = bxor(rshift(crc, 8), t[band(bxor(crc, b4), 0xFF)])
    crc = bxor(rshift(crc, 8), t[band(bxor(crc, b5), 0xFF)])
    crc = bxor(rshift(crc, 8), t[band(bxor(crc, b6), 0xFF)])
    crc = bxor(rshift(crc, 8), t[band(bxor(crc, b7), 0xFF)])
    crc = bxor(rshift(crc, 8), t[band(bxor(crc, b8), 0xFF)])
    i = i + 8
  end
  for j = i, n do crc = bxor(rshift(crc, 8), t[band(bxor(crc, string.byte(s, j)), 0xFF)]) end
  return bit.tohex(bit.bnot(crc))
end
local function same_entry(stream, id, fingerprint)
  local found = redis.call('XRANGE', stream, id, id)
  if #found == 0 then return nil end
  local data, ts, fields = '', '', found[1][2]
  for i = 1, #fields, 2 do
    if fields[i] == 'data' then data = fields[i + 1] elseif fields[i] == 'timestamp' then ts = fields[i + 1] end
  end
  return crc32(data .. '\n' .. ts) == fingerprint
end
local nstreams = tonumber(ARGV[4])
local fingerprints
local function fingerprint_of(s, id)
  if not fingerprints then
    fingerprints = {}
    for line in string.gmatch(ARGV[5 + 4 * nstreams], '[^\n]+') do
      local stream, entry, fingerprint = string.match(line, '^(%S+) (%S+) (%S+)$')
      if stream then fingerprints[stream .. ' ' .. entry] = fingerprint end
    end
  end
  return fingerprints[s .. ' ' .. id]
end
-- This part's copy of an entry, as the ledger records a kept row.
local copy
local function this_copy()
  copy = copy or crc32(KEYS[1] .. '\n' .. field)
  return copy
end
local need, lost, confirmed, newest, recorded, made_again = false, {}, {}, {}, {}, {}
for s = 1, nstreams do
  local stream, ledger = KEYS[2 * s], KEYS[2 * s + 1]
  local lo, hi, batches, generation = ARGV[1 + 4 * s], ARGV[2 + 4 * s], ARGV[3 + 4 * s], ARGV[4 + 4 * s]
  local mine, records = {}, {}
  confirmed[s], recorded[s] = mine, records
  if batches ~= '' and redis.call('EXISTS', stream) == 1 then
    local idle_of = {}
    for _, p in ipairs(redis.call('XPENDING', stream, group, lo, hi, 1000000000, owner)) do idle_of[p[1]] = p[3] end
    -- The entries after where the group was last made again, up to the
    -- newest one then, may have been handed out before it was.
    local window = redis.call('HMGET', ledger, 'start', 'top')
    local after, upto = window[1] or '0-0', window[2]
    if upto and (at_or_before(hi, after) or not at_or_before(lo, upto)) then upto = nil end
    local function kept_row(id)
      if not upto or at_or_before(id, after) or not at_or_before(id, upto) then return true end
      local other = redis.call('HGET', ledger, 'e:' .. id)
      if other and other ~= this_copy() then return false end
      records[#records + 1] = id
      return true
    end
    -- The generations the group is now (one, unless two historians named it at once).
    local markers
    local function is_current(name)
      if name == '' then return false end
      if not markers then
        markers = {}
        for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', stream, group)) do markers[c[2]] = true end
      end
      return markers[generation_prefix .. name] == true
    end
    local read_here
    local function still_read_here()
      if read_here == nil then
        read_here = is_current(generation)
        if generation ~= '' and not read_here then made_again[#made_again + 1] = s - 1 end
      end
      return read_here
    end
    -- A claim found it deleted while pending in the group as it is now.
    local function deleted_unacknowledged(id)
      local claimed_in = redis.call('HGET', ledger, 'd:' .. id)
      return claimed_in and is_current(claimed_in)
    end
    for line in string.gmatch(batches, '[^\n]+') do
      local age
      for word in string.gmatch(line, '%S+') do
        if not age then
          age = tonumber(word)
        else
          local id, row = word, field ~= ''
          if string.byte(word, 1) == 126 then id, row = string.sub(word, 2), false end
          local verdict
          if age >= 0 and (idle_of[id] or -1) >= age then
            verdict = 'ours'
          else
            local fingerprint = fingerprint_of(s, id)
            if not fingerprint then
              need = true
            else
              local same = same_entry(stream, id, fingerprint)
              if idle_of[id] then
                if same == false then verdict = 'kept' else verdict = 'ours' end
              elseif same == false then
                verdict = 'kept'
              else
                local held = #redis.call('XPENDING', stream, group, id, id, 1) > 0
                if (held and same) or (still_read_here() and not deleted_unacknowledged(id)) then
                  verdict = 'lost'
                else
                  local other = redis.call('HGET', ledger, 'e:' .. id)
                  if (other and (not row or other ~= this_copy())) or (same and not at_or_before(id, after)) then
                    verdict = 'lost'
                  else
                    verdict = 'kept'
                    if row then records[#records + 1] = id end
                  end
                end
              end
            end
          end
          if verdict == 'ours' then
            mine[#mine + 1] = id
            if row and not kept_row(id) then lost[#lost + 1] = (s - 1) .. ' ' .. id end
          elseif verdict == 'lost' then
            lost[#lost + 1] = (s - 1) .. ' ' .. id
          end
        end
      end
    end
    newest[s] = hi
  end
end
if need then return {'need'} end
local lost_text = table.concat(lost, '\n')
if field ~= '' then
  local place = ARGV[6 + 4 * nstreams]
  if place and place ~= '' then
    redis.call('HSET', KEYS[1], field, lost_text, 'folder', place)
  else
    redis.call('HSET', KEYS[1], field, lost_text)
  end
end
local refused = ''
for s = 1, nstreams do
  local ledger = KEYS[2 * s + 1]
  local records = recorded[s]
  for i = 1, #records, 500 do
    local fields = {}
    for j = i, math.min(i + 499, #records) do
      fields[#fields + 1] = 'e:' .. records[j]
      fields[#fields + 1] = this_copy()
    end
    redis.call('HSET', ledger, unpack(fields))
  end
  local mine = confirmed[s]
  if #mine > 0 then
    local mark_field = 'm:' .. owner
    local mark, top = redis.call('HGET', ledger, mark_field), newest[s]
    if not mark or at_or_before(mark, top) then redis.call('HSET', ledger, mark_field, top) end
    for i = 1, #mine, 1000 do
      local acked = redis.pcall('XACK', KEYS[2 * s], group, unpack(mine, i, math.min(i + 999, #mine)))
      if type(acked) == 'table' and acked.err then
        refused = acked.err
        break
      end
    end
  end
end
return {'ok', lost_text, refused, table.concat(made_again, ' ')}
)lua";

// KEYS: the stream, its ledger. ARGV: group, the restart id, "1" when the
// stream was written anew, the name of a new generation. The group starts
// after the restart id and every consumer's newest committed entry (of a
// stream written anew: at its start, the ledger begun again), unless another
// historian made it meanwhile. Made here, it is a new generation: a consumer
// named after it, which reads nothing, lives in the group as long as the group
// does, and the ledger keeps where it started and the newest entry then, the
// end of what it may hand out a second time.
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
local newest = redis.call('XREVRANGE', KEYS[1], '+', '-', 'COUNT', 1)
if newest[1] and not at_or_before(newest[1][1], start) then
  redis.call('HSET', KEYS[2], 'top', newest[1][1])
else
  redis.call('HDEL', KEYS[2], 'top')
end
redis.call('XGROUP', 'CREATECONSUMER', KEYS[1], ARGV[1], generation_prefix .. ARGV[4])
return {1, start}
)lua";

// KEYS: the stream, its ledger. ARGV: group, consumer, the least idle time
// in ms, the id to start after, the count. XAUTOCLAIM, and in the same step
// the ids it found deleted while pending (a server of 7.0 or later drops them
// from the pending list and names them apart) recorded in the ledger as
// "d:<id>", naming the generation of the group: no consumer acknowledged
// them, so a copy of such an entry keeps its row. Gives XAUTOCLAIM's reply.
constexpr const char* kClaimScript = R"lua(
local claimed = redis.call('XAUTOCLAIM', KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4], 'COUNT', ARGV[5])
local deleted = claimed[3]
if type(deleted) == 'table' and #deleted > 0 then
  local generation = ''
  for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', KEYS[1], ARGV[1])) do
    if string.sub(c[2], 1, #generation_prefix) == generation_prefix then
      generation = string.sub(c[2], #generation_prefix + 1)
      break
    end
  end
  local fields = {}
  for _, id in ipairs(deleted) do
    fields[#fields + 1] = 'd:' .. id
    fields[#fields + 1] = generation
  end
  redis.call('HSET', KEYS[2], unpack(fields))
end
return claimed
)lua";

// The scripts' texts, made once, kept for the process.
PyObject* script_text(const char* body) {
    return py(cat("local generation_prefix = '", kGenerationPrefix, "'\n", kIdOrder, body)).release().ptr();
}
PyObject* commit_script() {
    static PyObject* text = script_text(kCommitScript);
    return text;
}
PyObject* group_script() {
    static PyObject* text = script_text(kGroupScript);
    return text;
}
PyObject* claim_script() {
    static PyObject* text = script_text(kClaimScript);
    return text;
}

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

std::string ledger_key(std::string_view stream, std::string_view group) { return cat(stream, ".historian.", group); }

std::string mark_field(const std::string& part) {
    const std::filesystem::path path(part);
    return (path.parent_path().filename() / path.filename()).string();
}

std::string marks_place(handle self) {
    object folder = getattr(self, "output_path"_id);
    if (folder.is_none()) return std::string();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return std::string();
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(fs_path(folder), ec);
    if (ec) return std::string();
    return cat(host, "\n", absolute.lexically_normal().string());
}

// ---------------------------------------------------------- generations --

// A group is a generation of its own from when it is made until it is lost: a
// consumer named after it, which reads nothing, lives in the group as long as
// the group does, so that the generation an entry was read from still being
// the group's tells that the group was not made again since (and its pending
// list is the one the entry was delivered into). This historian knows one per
// stream (`_generations`: stream -> (name, when it came to know it)); an entry
// read after that moment was read from that generation or a later one.

namespace {

std::string new_generation_name() {
    static std::mt19937_64 random{std::random_device{}()};
    static std::uint64_t made = 0;
    char out[40];
    std::snprintf(out, sizeof out, "%016llx-%llu", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(++made));
    return out;
}

void know_generation(handle self, handle topic, const std::string& name) {
    object known = getattr(self, "_generations"_id);
    object key = field_text(topic);
    object was = get(known, key);
    if (was.is_valid() && utf8(item_at(was, 0)) == name) return;
    set_item(known, key, tuple(py(name), py(monotonic_seconds())));
}

}  // namespace

std::vector<std::string> generation_labels(handle self, const HeldEntries& held) {
    std::vector<std::string> labels(held.streams.size());
    object known = getattr(self, "_generations"_id);
    for (std::size_t s = 0; s < held.streams.size(); ++s) {
        object was = get(known, py(held.streams[s]));
        if (!was.is_valid() || was.is_none()) continue;
        const double since = as_double(item_at(was, 1));
        bool after = true;
        for (const HeldEntry& e : held.entries)
            if (e.stream == s && !(e.received > since)) after = false;  // NaN: not known when
        if (after) labels[s] = utf8(item_at(was, 0));
    }
    return labels;
}

std::string part_header(handle self, const HeldEntries& held) {
    object names = new_list(), generations = new_list();
    for (const std::string& s : held.streams) append(names, py(s));
    for (const std::string& g : generation_labels(self, held)) append(generations, py(g));
    object header = DictBuilder()
                        .set("group"_id, getattr(self, "consumer_group"_id))
                        .set("consumer"_id, getattr(self, "consumer_name"_id))
                        .set("marks"_id, getattr(self, "_commit_marks"_id))
                        .set("streams"_id, names)
                        .set("generations"_id, generations)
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
    const std::string path = fs_path(path_arg), lost = utf8(lost_arg);
    std::string warning;
    std::int64_t dropped = 0;
    {
        nb::gil_scoped_release unlocked;
        dropped = drop_entry_rows(path, lost, &warning);
    }
    warn_unsynced(path_arg, warning);
    return py(static_cast<long long>(dropped));
}

PyObject* drop_rows_fn = nullptr;  // made once, kept for the process

}  // namespace

object drop_rows_callable() {
    if (!drop_rows_fn)
        drop_rows_fn = free_function<&drop_rows>(kModule, "_drop_entry_rows", arg("path"), arg("lost")).release().ptr();
    return borrow(drop_rows_fn);
}

object new_commit(std::string part, HeldEntries held, std::optional<CycleRow> summary) {
    return nb::cast(Commit{std::move(part), std::move(held), std::move(summary)});
}

Commit* commit_of(handle o) {
    Commit* out = nullptr;
    if (o.is_valid() && !o.is_none() && nb::try_cast<Commit*>(o, out)) return out;
    return nullptr;
}

namespace ops {

Task<CommitOutcome> commit_on_server(object client, object marks, object field, object group, object owner,
                                     object commit, std::vector<std::string> generations, std::string place) {
    const Commit* c = commit_of(commit);
    const HeldEntries& held = c->held;
    std::vector<object> keys{marks};
    for (const std::string& stream : held.streams) {
        keys.push_back(py(stream));
        keys.push_back(py(ledger_key(stream, text_of(group))));
    }
    // Stream by stream: the oldest and newest id, and a line for each batch of entries
    // that came together (their age here is one), all in one argument: the
    // client packs a few long arguments much faster than many short ones.
    const double at = monotonic_seconds();
    std::vector<std::string> batches(held.streams.size()), oldest(held.streams.size()), newest(held.streams.size());
    std::vector<double> batch_time(held.streams.size(), -1.0);
    for (const HeldEntry& e : held.entries) {
        std::string& out = batches[e.stream];
        // An entry without a time (std::isnan) has no age the server could check: its fingerprint tells.
        if (e.received != batch_time[e.stream] || out.empty()) {
            const long long age = std::isnan(e.received)
                                      ? -1LL
                                      : std::max(0LL, static_cast<long long>(std::floor((at - e.received) * 1000.0)));
            if (!out.empty()) out.push_back('\n');
            out += std::to_string(age);
            batch_time[e.stream] = e.received;
        }
        out += e.row ? " " : " ~";
        out += e.id;
        if (newest[e.stream].empty() || compare_stream_ids(newest[e.stream], e.id) < 0) newest[e.stream] = e.id;
        if (oldest[e.stream].empty() || compare_stream_ids(e.id, oldest[e.stream]) < 0) oldest[e.stream] = e.id;
    }
    std::vector<object> args{group, owner, field, py(static_cast<long long>(held.streams.size()))};
    for (std::size_t s = 0; s < held.streams.size(); ++s) {
        args.push_back(py(oldest[s].empty() ? std::string("0-0") : oldest[s]));
        args.push_back(py(newest[s].empty() ? std::string("0-0") : newest[s]));
        args.push_back(py(batches[s]));
        args.push_back(py(s < generations.size() ? generations[s] : std::string()));
    }
    // Fingerprints go along when the script asks for them.
    std::string fingerprints;
    for (int round = 0;; ++round) {
        if (round > 0) {
            for (const HeldEntry& e : held.entries) {
                if (!fingerprints.empty()) fingerprints.push_back('\n');
                fingerprints += cat(static_cast<long long>(e.stream) + 1, " ", e.id, " ",
                                    e.fingerprint.empty() ? std::string("-") : e.fingerprint);
            }
        }
        std::vector<object> with = args;
        with.push_back(py(fingerprints));
        with.push_back(py_bytes(place));
        object evaluating = evaluate(client, commit_script(), keys, with);
        object reply = co_await evaluating;
        const std::string status = text_of(item_at(reply, 0));
        if (status == "need" && round == 0) continue;
        if (status != "ok") raise_runtime_error("the commit script asked for fingerprints it was given");
        co_return CommitOutcome{text_of(item_at(reply, 1)), text_of(item_at(reply, 2)), text_of(item_at(reply, 3))};
    }
}

namespace {

// Without scripts: the part's mark and the acknowledgement of every entry in
// one transaction, unchecked. A peer that took an entry over records it too.
Task<CommitOutcome> commit_unchecked(object client, object marks, object field, object group, object commit,
                                     std::string place) {
    const Commit* c = commit_of(commit);
    static const KwNames kw{"transaction"};
    object pipe = call_method_kw(client, "pipeline"_id, kw, true);
    if (!text_of(field).empty()) {
        call_method(pipe, "hset"_id, marks, field, py(""));
        if (!place.empty()) call_method(pipe, "hset"_id, marks, py(kMarksPlaceField), py_bytes(place));
    }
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
// worker thread); false, and told, when the part cannot be rewritten now.
Task<bool> drop_lost_rows(object part, object lost) {
    // A part removed meanwhile took its rows with it (check_parts_dirs tells of them).
    if (path_gone(fs_path(part))) co_return true;
    object dropping = in_executor(drop_rows_callable(), {part, lost});
    auto dropped = co_await attempt(std::move(dropping));
    if (dropped) co_return true;
    logger.error(kTag, "Could not drop the rows of entries another consumer took over from %s: %s", part,
                 dropped.error().python());
    co_return false;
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
    if (c->part.empty()) co_return;
    // A part that cannot be rewritten now is left for the shutdown, or the
    // merge of an adopter, which drops them first.
    object part = py_path(c->part), lost = py(outcome.lost);
    const bool dropped = co_await drop_lost_rows(part, lost);
    if (!dropped) append(getattr(self, "_parts_to_filter"_id), tuple(part, lost));
}

// The streams whose numbers a commit's outcome names.
std::vector<std::string> streams_made_again(const std::vector<std::string>& streams, std::string_view numbers) {
    std::vector<std::string> out;
    const char* at = numbers.data();
    const char* const end = numbers.data() + numbers.size();
    while (at < end) {
        std::size_t n = 0;
        const auto [next, error] = std::from_chars(at, end, n);
        if (error == std::errc() && n < streams.size()) out.push_back(streams[n]);
        at = next + 1;
    }
    return out;
}

// The rows a committed part keeps: those of its entries but the ones `lost`
// names ("<stream index> <id>" lines).
long long kept_rows(const Commit& commit, std::string_view lost) {
    std::unordered_set<std::string_view> gone;
    for (std::size_t at = 0; at < lost.size();) {
        const std::size_t end = std::min(lost.find('\n', at), lost.size());
        if (end > at) gone.insert(lost.substr(at, end - at));
        at = end + 1;
    }
    long long rows = 0;
    std::string key;
    for (const HeldEntry& e : commit.held.entries) {
        if (!e.row) continue;
        key = cat(static_cast<long long>(e.stream), " ", e.id);
        rows += gone.count(key) ? 0 : 1;
    }
    return rows;
}

}  // namespace

Task<void> commit_held(object self, object commit) {
    Commit* c = commit_of(commit);
    if (!c) co_return;
    // A part removed before its commit: its entries with rows stay pending.
    take_back_removed_part(self, *c);
    if (c->held.empty()) co_return;
    object client = require_client(self);
    object group = getattr(self, "consumer_group"_id);
    object marks = getattr(self, "_commit_marks"_id);
    object field = py_path(c->part.empty() ? std::string() : mark_field(c->part));
    if (marks.is_none()) marks = py(cat(getattr(self, "input_topic"_id), ".historian.", group, ".unnamed"));
    CommitOutcome outcome;
    bool done = false;
    if (getattr(self, "_commits_unchecked"_id).is_none()) {
        object owner = getattr(self, "consumer_name"_id);
        std::vector<std::string> generations = generation_labels(self, c->held);
        auto committed = co_await attempt(
            commit_on_server(client, marks, field, group, owner, commit, std::move(generations), marks_place(self)));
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
    if (!done) outcome = co_await commit_unchecked(client, marks, field, group, commit, marks_place(self));
    note_committed(self, c->part, kept_rows(*c, outcome.lost));
    std::vector<std::string> made_again = streams_made_again(c->held.streams, outcome.made_again);
    co_await settle_outcome(self, commit, std::move(outcome));
    // The group a stream is read from was made again without this historian
    // seeing it go: what it reads from now on is of the group's generation now.
    for (const std::string& stream : made_again) {
        object topic = py(stream);
        co_await learn_generation(self, client, topic);
    }
}

Task<void> commit_parts(object self) {
    // One commit at a time: the rows a commit drops are rewritten in place.
    object lock = lock_of(self, "_commit_lock"_id);
    co_await call_method(lock, "acquire"_id);
    Held held(lock);
    // A directory removed under the historian is said (with what went) before anything more is acknowledged.
    check_parts_dirs(self);
    object parts = getattr(self, "_uncommitted_parts"_id);
    while (length(parts) > 0) {
        object commit = item_at(parts, 0);
        // In a stop, within its bound: a server that does not answer holds it up no longer.
        auto committed = co_await attempt(within_stop_wait(self, commit_held(self, commit)));
        if (!committed) {
            setattr(self, "_commit_retry_at"_id,
                    monotonic_seconds() + std::max(as_double(getattr(self, "flush_interval"_id)) / 4, 0.05));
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

void queue_commit(handle self, std::string part, HeldEntries&& held, std::optional<CycleRow> summary) {
    if (held.empty()) return;
    append(getattr(self, "_uncommitted_parts"_id), new_commit(std::move(part), std::move(held), std::move(summary)));
}

bool held_here(handle self, std::string_view stream, std::string_view id, std::string_view fingerprint) {
    for (PyObject* name : {"_pending_rows"_id, "_batch_in_flight"_id})
        if (RowBuffer* b = row_buffer(getattr(self, name)); b && b->held.holds(stream, id, fingerprint)) return true;
    for (const object& c : iterate(getattr(self, "_uncommitted_parts"_id)))
        if (const Commit* commit = commit_of(c); commit && commit->held.holds(stream, id, fingerprint)) return true;
    for (const object& pending : iterate(getattr(self, "_pending_cycles"_id))) {
        object entry = item_at(pending, 3);
        if (!entry.is_none() && utf8(item_at(entry, 0)) == stream && utf8(item_at(entry, 1)) == id &&
            utf8(item_at(entry, 2)) == fingerprint)
            return true;
    }
    return false;
}

Task<bool> drop_left_rows(object self) {
    object left = getattr(self, "_parts_to_filter"_id);
    while (length(left) > 0) {
        object entry = item_at(left, 0);
        object part = item_at(entry, 0), lost = item_at(entry, 1);
        const bool dropped = co_await drop_lost_rows(part, lost);
        if (!dropped) co_return false;
        del_item(left, py(0));
    }
    co_return true;
}

namespace {

// KEYS: commit marks. ARGV: the fields to remove. The key goes with its last
// part's mark (its place alone tells nothing).
constexpr const char* kUnmarkScript = R"lua(
redis.call('HDEL', KEYS[1], unpack(ARGV))
if redis.call('HLEN', KEYS[1]) == 1 and redis.call('HEXISTS', KEYS[1], 'folder') == 1 then
  redis.call('DEL', KEYS[1])
end
return 1
)lua";

}  // namespace

Task<void> remove_marks(object client, object marks, object fields) {
    if (length(fields) == 0) co_return;
    static PyObject* script = py(kUnmarkScript).release().ptr();
    std::vector<object> args;
    for (const object& f : iterate(fields)) args.push_back(f);
    object evaluating = evaluate(client, script, {marks}, args);
    auto removed = co_await attempt(std::move(evaluating));
    if (removed) co_return;
    if (!scripts_refused(removed.error())) removed.error().rethrow();
    // Without scripts: the fields only (a key left with its place is a few bytes).
    std::vector<PyObject*> raw = {client.ptr(), marks.ptr()};
    for (const object& f : args) raw.push_back(f.ptr());
    object removing = vectorcall_method("hdel"_id, raw.data(), raw.size());
    co_await removing;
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
        if (is_nonempty_text(dir) && std::filesystem::exists(fs_path(dir), ec)) co_return;
    }
    object deleting = call_method(client, "delete"_id, marks);
    auto deleted = co_await attempt(std::move(deleting));  // a key left behind is only a few bytes
}

namespace {

// The generation of the group on `topic`: the one a consumer of the group is
// named after (any: each names the group as it is now); else (the group was
// made by something else, as a start-up makes it, or by hand) a new one.
Task<std::string> current_generation(object client, object topic, object group) {
    object listing = call_method(client, "xinfo_consumers"_id, topic, group);
    object consumers = co_await listing;
    const std::string_view prefix = kGenerationPrefix;
    for (const object& consumer : iterate(consumers)) {
        object name = get_or(consumer, "name"_id, none());
        if (name.is_none()) continue;
        const std::string text = text_of(name);
        if (text.size() > prefix.size() && text.starts_with(prefix)) co_return text.substr(prefix.size());
    }
    const std::string made = new_generation_name();
    object marker = py(cat(kGenerationPrefix, made));
    object creating = call_method(client, "xgroup_createconsumer"_id, topic, group, marker);
    co_await creating;
    co_return made;
}

}  // namespace

Task<void> learn_generation(object self, object client, object topic) {
    object group = getattr(self, "consumer_group"_id);
    auto learnt = co_await attempt(current_generation(client, topic, group));
    if (!learnt) {
        // Then what it reads is judged as read from a group made again since.
        logger.debug_text([&] {
            return cat(kTag, "Could not learn the generation of group '", group, "' on '", topic,
                       "': ", learnt.error().text());
        });
        co_return;
    }
    know_generation(self, topic, learnt.value());
}

namespace {

// A claim's reply from the script as the client gives XAUTOCLAIM's: [cursor,
// [(id, fields as a dict), ...], the ids deleted]. An entry the server gives
// as nil (one deleted, as a server before 7.0 hands it over) stays out.
object claim_reply(handle reply) {
    object entries = new_list();
    object raw = item_at(reply, 1);
    if (!raw.is_none())
        for (const object& entry : iterate(raw)) {
            if (entry.is_none() || length(entry) < 2) continue;
            object flat = item_at(entry, 1);
            if (flat.is_none()) continue;
            object fields = new_dict();
            for (Py_ssize_t i = 0; i + 1 < length(flat); i += 2)
                set_item(fields, item_at(flat, i), item_at(flat, i + 1));
            append(entries, tuple(item_at(entry, 0), fields));
        }
    object out = new_list();
    append(out, item_at(reply, 0));
    append(out, entries);
    if (length(reply) > 2) append(out, item_at(reply, 2));
    return out;
}

}  // namespace

Task<object> claim_entries(object self, object client, object topic, object start, long long min_idle_ms) {
    object group = getattr(self, "consumer_group"_id);
    object consumer = getattr(self, "consumer_name"_id);
    if (getattr(self, "_commits_unchecked"_id).is_none()) {
        std::vector<object> keys{borrow(topic), py(ledger_key(text_of(topic), text_of(group)))};
        std::vector<object> args{group, consumer, py(min_idle_ms), start, py(10)};
        object evaluating = evaluate(client, claim_script(), keys, args);
        auto claimed = co_await attempt(std::move(evaluating));
        if (claimed) co_return claim_reply(claimed.value());
        if (connection_lost(claimed.error()) || group_missing(claimed.error())) claimed.error().rethrow();
        // Refused (no scripts, or not this one's commands): the claim itself, which keeps no record; what
        // the server says to it is what counts.
        logger.debug_text([&] { return cat(kTag, "The claim script failed: ", claimed.error().text()); });
    }
    object claiming = autoclaim(client, topic, group, consumer, start, py(10), min_idle_ms);
    co_return co_await claiming;
}

namespace {

// The group script for `topic`: 1 when it made the group (a new generation,
// now known here), 0 when another historian made it meanwhile, -1 when the
// server refuses scripts (said once; commits then go on unchecked).
Task<int> make_group_by_script(object self, object client, object topic, RestartPoint point, const char* again) {
    object group = getattr(self, "consumer_group"_id);
    const std::string generation = new_generation_name();
    std::vector<object> keys{borrow(topic), py(ledger_key(text_of(topic), text_of(group)))};
    std::vector<object> args{group, point.id, py(point.anew ? "1" : "0"), py(generation)};
    object evaluating = evaluate(client, group_script(), keys, args);
    auto made = co_await attempt(std::move(evaluating));
    if (made) {
        object start = field_text(item_at(made.value(), 1));
        if (as_int(item_at(made.value(), 0)) == 1) {
            know_generation(self, topic, generation);
            logger.debug(kTag, "Created consumer group '%s' for topic '%s'%s after %s", group, topic, again, start);
            co_return 1;
        }
        co_await learn_generation(self, client, topic);  // another historian made it
        co_return 0;
    }
    if (!scripts_refused(made.error())) made.error().rethrow();
    setattr(self, "_commits_unchecked"_id, made.error().text_object());
    logger.warning_text([&] {
        return cat(kTag, "The server refused the group script (", made.error().text(),
                   "); the group starts after this historian's own reads only");
    });
    co_return -1;
}

// The newest entry the ledger of `topic` says a historian committed ("":
// none did, or there is no ledger).
Task<std::string> newest_committed(object client, object topic, object group) {
    object reading = call_method(client, "hgetall"_id, py(ledger_key(text_of(topic), text_of(group))));
    object fields = co_await reading;
    std::string newest;
    for (const object& name : iterate(fields)) {
        if (!text_of(name).starts_with("m:")) continue;
        const std::string id = text_of(item(fields, name));
        if (newest.empty() || compare_stream_ids(newest, id) < 0) newest = id;
    }
    co_return newest;
}

// Whether `group` exists on `topic` (false too when the stream does not).
Task<bool> group_there(object client, object topic, object group) {
    object asking = call_method(client, "xinfo_groups"_id, topic);
    auto groups = co_await attempt(std::move(asking));
    if (!groups) {
        if (connection_lost(groups.error())) groups.error().rethrow();
        co_return false;
    }
    const std::string wanted = text_of(group);
    for (const object& info : iterate(groups.value())) {
        object name = get_or(info, "name"_id, none());
        if (!name.is_none() && text_of(name) == wanted) co_return true;
    }
    co_return false;
}

}  // namespace

Task<void> create_group_again(object self, object client, object topic) {
    object mark = read_mark(self, topic);
    RestartPoint point = co_await restart_point(client, topic, mark);
    if (getattr(self, "_commits_unchecked"_id).is_none()) {
        const int made = co_await make_group_by_script(self, client, topic, point, " again");
        if (made >= 0) co_return;
    }
    co_await invoke_async(self, "_create_consumer_group_for_topic"_id, topic, point.id);
}

namespace {

Task<bool> group_from_ledger(object self, object client, object topic) {
    object group = getattr(self, "consumer_group"_id);
    const std::string newest = co_await newest_committed(client, topic, group);
    if (newest.empty()) co_return false;
    const bool there = co_await group_there(client, topic, group);
    if (there) co_return false;
    // The test a lost group's making again uses: a stream written anew since is read as a new one.
    object mark = tuple(py(newest), none());
    RestartPoint point = co_await restart_point(client, topic, mark);
    if (point.anew) co_return false;
    logger.warning(kTag,
                   "Consumer group '%s' is gone from '%s', whose historians recorded up to %s: creating it after "
                   "what they recorded",
                   group, topic, py(newest));
    const int made = co_await make_group_by_script(self, client, topic, point, "");
    co_return made >= 0;
}

}  // namespace

Task<bool> create_group_from_ledger(object self, object client, object topic) {
    // A topic that is not text is refused by the group's creation as always.
    if (!is_str(topic) || !getattr(self, "_commits_unchecked"_id).is_none()) co_return false;
    Task<bool> making = group_from_ledger(self, client, topic);
    auto made = co_await attempt(std::move(making));
    if (made) co_return made.value();
    if (connection_lost(made.error())) made.error().rethrow();
    // Then the group is made as on a first start.
    logger.debug_text([&] {
        return cat(kTag, "Could not make group '", getattr(self, "consumer_group"_id), "' on '", topic,
                   "' by its ledger: ", made.error().text());
    });
    co_return false;
}

}  // namespace ops

}  // namespace recordkeeper
