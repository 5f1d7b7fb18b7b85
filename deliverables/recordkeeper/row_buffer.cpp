// The row buffer: the pending step rows with the stream entries they stand
// for, the buffer as Python sees it (a sequence of buffered-row dicts over the
// columns), and the conversions between rows and the dicts that host code
// reads and writes: buffered rows and row maps, column by column as the column
// table lists them.
#include "recordkeeper.hpp"

#include <chrono>

namespace recordkeeper {

// --------------------------------------------------------- cell values --

void add_text(TextColumn& column, handle value) {
    if (!value.is_valid() || value.is_none()) return column.add_null();
    append_str(column.bytes, value);
    column.close_text();
}

void add_cells(VectorColumn& column, handle vector) {
    for (const object& item : iterate(vector)) column.cells.push_back(coerce_float(item));
    column.close_row();
}

namespace {

// A cell of a fixed column as a Python value: its text or number, None for null.
object cell_value(const TextColumn& c, std::size_t row) { return c.is_valid(row) ? py(c.at(row)) : none(); }
template <class T>
object cell_value(const NumberColumn<T>& c, std::size_t row) {
    return c.valid[row] ? py(c.values[row]) : none();
}

object cells_list(const VectorColumn& c, std::size_t row) {
    object out = new_list();
    const double* cells = c.row(row);
    for (std::size_t i = 0; i < c.length(row); ++i) append(out, is_null_cell(cells[i]) ? none() : py(cells[i]));
    return out;
}

object json_or_empty(const TextColumn& c, std::size_t row) {
    return c.is_valid(row) ? json::loads(py(c.at(row))) : new_dict();
}

// Row-map values as a column of that type takes them; anything else fails the table.
void add_string_value(TextColumn& c, handle v, std::string_view column) {
    if (!is_null(v) && !is_str(v)) raise_type_error(cat("column '", column, "' takes text, not ", type_name_of(v)));
    add_text(c, v);
}

double double_value(handle v, std::string_view column) {
    if (!v.is_valid() || v.is_none()) return null_cell();
    if (!is_float(v) && !is_int(v)) raise_type_error(cat("column '", column, "' takes numbers, not ", type_name_of(v)));
    return double_form(v);
}

void add_double(NumberColumn<double>& c, double v) {
    if (is_null_cell(v))
        c.add_null();
    else
        c.add(v);
}

// Runs `fill` to add one row to `rows`; a failure leaves no part of it.
template <class F>
void add_row(StepRows& rows, F&& fill) {
    const std::size_t before = rows.size();
    try {
        fill();
    } catch (...) {
        rows.truncate(before);
        throw;
    }
}

// The fixed columns' keys, read from a dict in one pass.
template <std::size_t... I>
Keys<sizeof...(I)> fixed_column_keys(std::index_sequence<I...>) {
    return Keys<sizeof...(I)>{kFixedColumns[I].name.text...};
}
const Keys<kFixedColumns.size()>& fixed_keys() {
    static const auto keys = fixed_column_keys(std::make_index_sequence<kFixedColumns.size()>());
    return keys;
}

// A buffered row's value of a fixed column, in the column's form (text,
// integer or double form); None or absent is null.
void add_buffered_value(TextColumn& c, handle v) { add_text(c, v); }
void add_buffered_value(NumberColumn<std::int64_t>& c, handle v) {
    if (is_null(v))
        c.add_null();
    else
        c.add(integer_form(v));
}
void add_buffered_value(NumberColumn<double>& c, handle v) {
    if (is_null(v))
        c.add_null();
    else
        c.add(double_form(v));
}

// A row map's value of a column, which must be of the column's kind already.
void add_mapped_value(TextColumn& c, handle v, std::string_view column) { add_string_value(c, v, column); }
void add_mapped_value(NumberColumn<std::int64_t>& c, handle v, std::string_view column) {
    if (is_null(v)) return c.add_null();
    if (!is_int(v)) raise_type_error(cat("column '", column, "' takes integers, not ", type_name_of(v)));
    c.add(integer_form(v));
}
void add_mapped_value(NumberColumn<double>& c, handle v, std::string_view column) {
    add_double(c, double_value(v, column));
}

}  // namespace

object buffered_row_dict(const StepRows& rows, std::size_t i) {
    DictBuilder row;
    for (const StepColumn& c : kFixedColumns)
        with_column(rows, c, [&](const auto& column) { row.set(c.name.id(), cell_value(column, i)); });
    return row.set("_obs_vec"_id, cells_list(rows.obs, i))
        .set("_action_vec"_id, cells_list(rows.act, i))
        .set("_sim_data"_id, json_or_empty(rows.sim_data_json, i))
        .set("_skill_data"_id, json_or_empty(rows.skill_data_json, i))
        .done();
}

void append_buffered_row(StepRows& rows, handle row, bool raw_json) {
    const auto values = fixed_keys().pick(row);
    object obs = item(row, "_obs_vec"_id), act = item(row, "_action_vec"_id);
    object sim = item(row, "_sim_data"_id), skill_data = item(row, "_skill_data"_id);
    add_row(rows, [&] {
        for (std::size_t i = 0; i < kFixedColumns.size(); ++i)
            with_column(rows, kFixedColumns[i], [&](auto& column) { add_buffered_value(column, values[i]); });
        add_cells(rows.obs, obs);
        add_cells(rows.act, act);
        if (raw_json) {
            rows.sim_data_json.add(encode_json(sim));
            rows.skill_data_json.add(encode_json(skill_data));
        } else {
            rows.sim_data_json.add_null();
            rows.skill_data_json.add_null();
        }
    });
}

void append_row_map(StepRows& rows, handle m, const StepLayout& layout) {
    const auto values = fixed_keys().pick(m);
    add_row(rows, [&] {
        for (std::size_t i = 0; i < kFixedColumns.size(); ++i) {
            const StepColumn& c = kFixedColumns[i];
            with_column(rows, c, [&](auto& column) { add_mapped_value(column, values[i], c.name.text); });
        }
        for (const std::string& name : layout.obs_fields)
            rows.obs.cells.push_back(double_value(get(m, py(name)), name));
        rows.obs.close_row();
        for (std::int64_t i = 0; i < layout.act_dim; ++i) {
            const std::string name = action_column(i);
            rows.act.cells.push_back(double_value(get(m, py(name)), name));
        }
        rows.act.close_row();
        for (const StepColumn& c : kRawJsonColumns)
            with_column(rows, c, [&](auto& column) {
                if (layout.raw_json)
                    add_mapped_value(column, get(m, c.name.id()), c.name.text);
                else
                    column.add_null();
            });
    });
}

// ---------------------------------------------------------- the buffer --

namespace {
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::uint32_t HeldEntries::stream_index(std::string_view stream) {
    std::uint32_t index = 0;
    while (index < streams.size() && streams[index] != stream) ++index;
    if (index == streams.size()) streams.emplace_back(stream);
    return index;
}

void HeldEntries::add(std::string_view stream, std::string_view id, std::string fingerprint, double received,
                      bool row) {
    const std::uint32_t index = stream_index(stream);
    entry_bytes += 2 * (id.size() + fingerprint.size()) + sizeof(HeldEntry);
    keys.insert(key(stream, id, fingerprint));
    HeldEntry entry;
    entry.stream = index;
    entry.id = std::string(id);
    entry.fingerprint = std::move(fingerprint);
    entry.row = row;
    entry.received = received;
    entries.push_back(std::move(entry));
}

void HeldEntries::prepend(HeldEntries&& o) {
    // The entries of `o` first, in `o`'s stream table, which this one's join.
    std::vector<std::uint32_t> remap(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) remap[i] = o.stream_index(streams[i]);
    for (HeldEntry& e : entries) {
        e.stream = remap[e.stream];
        o.entries.push_back(std::move(e));
    }
    streams = std::move(o.streams);
    entries = std::move(o.entries);
    keys.merge(o.keys);
    entry_bytes += o.entry_bytes;
}

void RowBuffer::add_entry(std::string_view stream, std::string_view id, std::string fingerprint, double received,
                          bool has_row) {
    held.add(stream, id, std::move(fingerprint), received, has_row);
    if (since == 0.0) since = monotonic_now();
}

void RowBuffer::prepend(RowBuffer&& o) {
    StepRows merged = std::move(o.rows);
    merged.append(rows);
    rows = std::move(merged);
    held.prepend(std::move(o.held));
    if (o.since != 0.0 && (since == 0.0 || o.since < since)) since = o.since;
}

std::size_t RowBuffer::bytes() const { return rows.bytes() + held.entry_bytes; }

object new_row_buffer() { return nb::cast(RowBuffer{}); }

RowBuffer* row_buffer(handle o) {
    RowBuffer* out = nullptr;
    if (o.is_valid() && !o.is_none() && nb::try_cast<RowBuffer*>(o, out)) return out;
    return nullptr;
}

}  // namespace recordkeeper
