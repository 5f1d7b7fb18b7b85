// The pending-row buffer as Python sees it (a sequence of buffered-row dicts
// over the columns), and the conversions between rows and the dicts that host
// code reads and writes: buffered rows and row maps.
#include "recordkeeper.hpp"

#include <chrono>

namespace recordkeeper {

// --------------------------------------------------------- cell values --

void add_text(TextColumn& column, handle value) {
    // A missing handle or None becomes a null cell, so the column still gains exactly one row.
    if (!value.is_valid() || value.is_none()) return column.add_null();
    // The string's bytes are appended before close_text, which ends the cell; the order matters
    // because close_text works on bytes already added.
    append_str(column.bytes, value);
    column.close_text();
}

// Each item goes through coerce_float, and close_row then ends the row, so the row is as long as
// the iterable. An empty iterable gives a row of zero cells, not a null.
void add_cells(VectorColumn& column, handle vector) {
    for (object item : iterate(vector)) column.cells.push_back(coerce_float(item));
    column.close_row();
}

namespace {

object text_or_none(const TextColumn& c, std::size_t row) { return c.is_valid(row) ? py(c.at(row)) : none(); }

template <class T>
object number_or_none(const NumberColumn<T>& c, std::size_t row) {
    // The value is read only when its valid flag is set, so a null row comes back as None, never
    // as the column's placeholder value.
    return c.valid[row] ? py(c.values[row]) : none();
}

object cells_list(const VectorColumn& c, std::size_t row) {
    object out = new_list();
    const double* cells = c.row(row);
    // Only cells holding the null payload become None. Any other NaN, such as one read from a
    // record, stays a float NaN. Rows may differ in length, so the list follows length(row).
    for (std::size_t i = 0; i < c.length(row); ++i) append(out, is_null_cell(cells[i]) ? none() : py(cells[i]));
    return out;
}

object json_or_empty(const TextColumn& c, std::size_t row) {
    // A null cell, as stored when raw JSON is off, reads as an empty dict. Readers therefore
    // always get a dict under _sim_data and _skill_data.
    return c.is_valid(row) ? json::loads(py(c.at(row))) : new_dict();
}

// mapping[key]; KeyError when absent.
object required(handle mapping, PyObject* key) {
    // get gives an invalid handle for an absent key, and that case raises KeyError with the key as
    // its text.
    object v = get(mapping, key);
    if (!v.is_valid()) raise(PyExc_KeyError, utf8(key));
    return v;
}

// Row-map values as a column of that type takes them; anything else fails the table.
void add_string_value(TextColumn& c, handle v, std::string_view column) {
    // Only None or a str passes. For example, 5 under run_id raises TypeError "column 'run_id'
    // takes text, not int" before anything is added.
    if (!is_null(v) && !is_str(v)) raise_type_error(cat("column '", column, "' takes text, not ", type_name_of(v)));
    add_text(c, v);
}

double double_value(handle v, std::string_view column) {
    // An absent key or None becomes the NaN null payload, which add_double and the vector cells
    // store as null.
    if (!v.is_valid() || v.is_none()) return null_cell();
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()))
        raise_type_error(cat("column '", column, "' takes numbers, not ", type_name_of(v)));
    // Any float or int is accepted here and converted through double_form.
    return double_form(v);
}

void add_double(NumberColumn<double>& c, double v) {
    // The null payload turns back into a real null entry, while an ordinary NaN is stored as a
    // value.
    if (is_null_cell(v))
        c.add_null();
    else
        c.add(v);
}

// Runs `fill` to add one row to `rows`; a failure leaves no part of it.
template <class F>
void add_row(StepRows& rows, F&& fill) {
    // Columns are filled one after another, so a failure partway leaves earlier columns a row
    // longer. Truncating every column to the old size keeps them all the same length, and the
    // exception is then rethrown.
    const std::size_t before = rows.size();
    try {
        fill();
    } catch (...) {
        rows.truncate(before);
        throw;
    }
}

}  // namespace

object buffered_row_dict(const StepRows& r, std::size_t i) {
    return DictBuilder()
        .set("run_id"_id, text_or_none(r.run_id, i))
        .set("sim_id"_id, text_or_none(r.sim_id, i))
        .set("episode_id"_id, text_or_none(r.episode_id, i))
        .set("step_number"_id, number_or_none(r.step_number, i))
        .set("timestamp"_id, number_or_none(r.timestamp, i))
        .set("skill_name"_id, text_or_none(r.skill_name, i))
        .set("scenario"_id, text_or_none(r.scenario, i))
        .set("reward"_id, number_or_none(r.reward, i))
        .set("episode_end"_id, text_or_none(r.episode_end, i))
        .set("termination_reason"_id, text_or_none(r.termination_reason, i))
        .set("_obs_vec"_id, cells_list(r.obs, i))
        .set("_action_vec"_id, cells_list(r.act, i))
        .set("_sim_data"_id, json_or_empty(r.sim_data_json, i))
        .set("_skill_data"_id, json_or_empty(r.skill_data_json, i))
        .done();
}

// The four vector and JSON keys are looked up before add_row runs, so a missing one raises
// KeyError while no column has changed.
void append_buffered_row(StepRows& rows, handle row, bool raw_json) {
    static const Keys keys{"run_id",     "sim_id",   "episode_id", "step_number", "timestamp",
                           "skill_name", "scenario", "reward",     "episode_end", "termination_reason"};
    auto [run_id, sim_id, episode_id, step, timestamp, skill, scenario, reward, end, reason] = keys.pick(row);
    object obs = required(row, "_obs_vec"_id), act = required(row, "_action_vec"_id);
    object sim = required(row, "_sim_data"_id), skill_data = required(row, "_skill_data"_id);
    add_row(rows, [&] {
        add_text(rows.run_id, run_id);
        add_text(rows.sim_id, sim_id);
        add_text(rows.episode_id, episode_id);
        // None stores a null, and anything else goes through integer_form without a type check.
        // This is looser than append_row_map.
        if (is_null(step))
            rows.step_number.add_null();
        else
            rows.step_number.add(integer_form(step));
        if (is_null(timestamp))
            rows.timestamp.add_null();
        else
            rows.timestamp.add(double_form(timestamp));
        add_text(rows.skill_name, skill);
        add_text(rows.scenario, scenario);
        if (is_null(reward))
            rows.reward.add_null();
        else
            rows.reward.add(double_form(reward));
        add_text(rows.episode_end, end);
        add_text(rows.termination_reason, reason);
        add_cells(rows.obs, obs);
        add_cells(rows.act, act);
        // With raw_json false, the dicts are dropped and null cells are stored, so reading the row
        // back gives empty dicts.
        if (raw_json) {
            rows.sim_data_json.add(encode_json(sim));
            rows.skill_data_json.add(encode_json(skill_data));
        } else {
            rows.sim_data_json.add_null();
            rows.skill_data_json.add_null();
        }
    });
}

// Column types are strict here: a value of the wrong type fails the whole row, and add_row removes
// what it had added.
void append_row_map(StepRows& rows, handle m, const StepLayout& layout) {
    static const Keys keys{"run_id",     "sim_id",   "episode_id", "step_number", "timestamp",
                           "skill_name", "scenario", "reward",     "episode_end", "termination_reason"};
    auto [run_id, sim_id, episode_id, step, timestamp, skill, scenario, reward, end, reason] = keys.pick(m);
    add_row(rows, [&] {
        add_string_value(rows.run_id, run_id, "run_id");
        add_string_value(rows.sim_id, sim_id, "sim_id");
        add_string_value(rows.episode_id, episode_id, "episode_id");
        if (is_null(step)) {
            rows.step_number.add_null();
        } else {
            // Only an int is taken. A float such as 3.0 raises TypeError even though its value is
            // whole.
            if (!PyLong_Check(step.ptr()))
                raise_type_error(cat("column 'step_number' takes integers, not ", type_name_of(step)));
            rows.step_number.add(integer_form(step));
        }
        add_double(rows.timestamp, double_value(timestamp, "timestamp"));
        add_string_value(rows.skill_name, skill, "skill_name");
        add_string_value(rows.scenario, scenario, "scenario");
        add_double(rows.reward, double_value(reward, "reward"));
        add_string_value(rows.episode_end, end, "episode_end");
        add_string_value(rows.termination_reason, reason, "termination_reason");
        // The observation cells follow layout.obs_fields in order. A name absent from the map
        // gives a null cell, because get returns an invalid handle.
        for (const std::string& name : layout.obs_fields)
            rows.obs.cells.push_back(double_value(get(m, py(name)), name));
        rows.obs.close_row();
        // Action cells come from keys "a_0" to "a_{act_dim-1}"; with act_dim 3 these are a_0, a_1
        // and a_2. With act_dim 0 the row is empty.
        for (std::int64_t i = 0; i < layout.act_dim; ++i) {
            std::string name = cat("a_", i);
            rows.act.cells.push_back(double_value(get(m, py(name)), name));
        }
        rows.act.close_row();
        if (layout.raw_json) {
            // The JSON texts are stored as given, without parsing, and must be str or None.
            add_string_value(rows.sim_data_json, get(m, "sim_data_json"_id), "sim_data_json");
            add_string_value(rows.skill_data_json, get(m, "skill_data_json"_id), "skill_data_json");
        } else {
            rows.sim_data_json.add_null();
            rows.skill_data_json.add_null();
        }
    });
}

// ---------------------------------------------------------- the buffer --

namespace {
double monotonic_now() {
    // The value is in steady-clock seconds, so it only serves to compare times within this
    // process. It is never 0.0 in practice, which lets 0.0 mean "no entry yet".
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// The stream name is matched by a linear search and interned as an index, appended if new. Every
// entry goes to handled, and only those with a row also go to recorded.
void RowBuffer::add_entry(std::string_view stream, std::string_view id, bool has_row) {
    std::uint32_t index = 0;
    while (index < streams.size() && streams[index] != stream) ++index;
    if (index == streams.size()) streams.emplace_back(stream);
    handled.push_back({index, std::string(id)});
    if (has_row) recorded.push_back({index, std::string(id)});
    keys.insert(key(stream, id));
    // The weight counts one copy per container the id lands in: three with a row (handled,
    // recorded, keys) and two without. For example, a 10-byte id with a row adds
    // 3*(10+sizeof(Entry)).
    entry_bytes += (has_row ? 3 : 2) * (id.size() + sizeof(Entry));
    // since is set only by the first entry after an empty or cleared buffer.
    if (since == 0.0) since = monotonic_now();
}

void RowBuffer::prepend(RowBuffer&& o) {
    // The rows of `o` come first, and this buffer's rows are appended after them.
    StepRows merged = std::move(o.rows);
    merged.append(rows);
    rows = std::move(merged);
    // The entries of `o` first, in `o`'s stream table, which this one's join.
    std::vector<std::uint32_t> remap(streams.size());
    // remap maps each of this buffer's stream indices to `o`'s table, adding names `o` lacks. For
    // example, this [a,b] and `o` [b] give `o` [b,a] and remap [1,0].
    for (std::size_t i = 0; i < streams.size(); ++i) {
        std::uint32_t j = 0;
        while (j < o.streams.size() && o.streams[j] != streams[i]) ++j;
        if (j == o.streams.size()) o.streams.push_back(streams[i]);
        remap[i] = j;
    }
    for (Entry& e : handled) o.handled.push_back({remap[e.stream], std::move(e.id)});
    for (Entry& e : recorded) o.recorded.push_back({remap[e.stream], std::move(e.id)});
    streams = std::move(o.streams);
    handled = std::move(o.handled);
    recorded = std::move(o.recorded);
    keys.merge(o.keys);
    entry_bytes += o.entry_bytes;
    // The earlier nonzero start time is kept, so a buffer with no entries does not reset the age.
    if (o.since != 0.0 && (since == 0.0 || o.since < since)) since = o.since;
}

std::size_t RowBuffer::bytes() const { return rows.bytes() + entry_bytes; }

object new_row_buffer() { return nb::cast(RowBuffer{}); }

// None, a missing handle or an object of another type gives nullptr instead of raising.
RowBuffer* row_buffer(handle o) {
    RowBuffer* out = nullptr;
    if (o.is_valid() && !o.is_none() && nb::try_cast<RowBuffer*>(o, out)) return out;
    return nullptr;
}

void define_row_buffer_type(nb::module_& m) {
    nb::class_<RowBuffer>(m, "RowBuffer",
                          "The step rows buffered since the last flush, held column by column; each item reads as a "
                          "buffered-row dict.")
        .def(nb::init<>())
        .def("__len__", [](const RowBuffer& b) { return b.rows.size(); })
        .def("__bool__", [](const RowBuffer& b) { return b.rows.size() > 0; })
        .def("__getitem__",
             [](const RowBuffer& b, Py_ssize_t i) -> nb::object {
                 const Py_ssize_t n = static_cast<Py_ssize_t>(b.rows.size());
                 // Negative indices count from the end as in Python: with n=5, -1 gives 4, while
                 // -6 gives -1 and raises IndexError.
                 if (i < 0) i += n;
                 if (i < 0 || i >= n) throw nb::index_error("row index out of range");
                 return nb::steal(buffered_row_dict(b.rows, static_cast<std::size_t>(i)).release());
             })
        .def("__iter__",
             [](const RowBuffer& b) -> nb::object {
                 // All dicts are built up front, so iterating sees a snapshot. Rows appended
                 // meanwhile do not appear.
                 object items = new_list();
                 for (std::size_t i = 0; i < b.rows.size(); ++i) append(items, buffered_row_dict(b.rows, i));
                 return nb::steal(iter(items).release());
             })
        .def(
            "append", [](RowBuffer& b, nb::dict row) { append_buffered_row(b.rows, row, true); }, nb::arg("row"))
        .def("clear", [](RowBuffer& b) { b = RowBuffer(); })
        .def("__repr__", [](const RowBuffer& b) { return cat("<RowBuffer of ", b.rows.size(), " rows>"); });
}

}  // namespace recordkeeper
