// The step dataset's columns: the pending step rows held column by column, as
// the step table is made of them, and the one table of the fixed columns
// (name, Arrow type, member) from which the schema, the table, the buffered-row
// dicts and the appends follow.
#pragma once

#include <korva/attributes.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace recordkeeper {

using namespace korva::literals;

// A float64 cell: a NaN with this payload stands for null, so a vector of
// cells is plain doubles (a NaN read from a record keeps its own payload).
inline constexpr std::uint64_t kNullBits = 0x7ff4deadbeef0001ULL;
inline double null_cell() {
    double d;
    std::memcpy(&d, &kNullBits, sizeof d);
    return d;
}
inline bool is_null_cell(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b == kNullBits;
}

// A column of texts that may be null: the texts one after another, where each
// row's text ends, and whether it is a text at all.
struct TextColumn {
    std::string bytes;
    std::vector<std::int64_t> ends;
    std::vector<std::uint8_t> valid;

    void add(std::string_view text) {
        bytes.append(text);
        close_text();
    }
    // After bytes.append(...) of the row's text.
    void close_text() {
        ends.push_back(static_cast<std::int64_t>(bytes.size()));
        valid.push_back(1);
    }
    void add_null() {
        ends.push_back(static_cast<std::int64_t>(bytes.size()));
        valid.push_back(0);
    }
    std::size_t size() const { return ends.size(); }
    std::int64_t begin(std::size_t row) const { return row == 0 ? 0 : ends[row - 1]; }
    bool is_valid(std::size_t row) const { return valid[row] != 0; }
    std::string_view at(std::size_t row) const {
        return std::string_view(bytes).substr(static_cast<std::size_t>(begin(row)),
                                              static_cast<std::size_t>(ends[row] - begin(row)));
    }
    void append(const TextColumn& other);
    void truncate(std::size_t rows);
    std::size_t bytes_held() const { return bytes.size() + ends.size() * (sizeof(std::int64_t) + 1); }
};

// A column of numbers that may be null.
template <class T>
struct NumberColumn {
    std::vector<T> values;
    std::vector<std::uint8_t> valid;

    void add(T v) {
        values.push_back(v);
        valid.push_back(1);
    }
    void add_null() {
        values.push_back(T{});
        valid.push_back(0);
    }
    std::size_t size() const { return values.size(); }
    void append(const NumberColumn& other) {
        values.insert(values.end(), other.values.begin(), other.values.end());
        valid.insert(valid.end(), other.valid.begin(), other.valid.end());
    }
    void truncate(std::size_t rows) {
        if (values.size() > rows) values.resize(rows);
        if (valid.size() > rows) valid.resize(rows);
    }
    std::size_t bytes_held() const { return values.size() * (sizeof(T) + 1); }
};

// A vector value per row (observation or action): each row keeps its own
// length until the table fits it to the schema's width; null_cell() marks a
// null element.
struct VectorColumn {
    std::vector<double> cells;
    std::vector<std::int64_t> ends;

    std::int64_t begin(std::size_t row) const { return row == 0 ? 0 : ends[row - 1]; }
    std::size_t length(std::size_t row) const { return static_cast<std::size_t>(ends[row] - begin(row)); }
    const double* row(std::size_t r) const { return cells.data() + begin(r); }
    void close_row() { ends.push_back(static_cast<std::int64_t>(cells.size())); }
    void append(const VectorColumn& other);
    void truncate(std::size_t rows);
    std::size_t bytes_held() const { return (cells.size() + ends.size()) * sizeof(double); }
};

// The step rows buffered since the last flush: the fixed columns (kFixedColumns
// names them), the observation and action vectors, and the raw JSON texts
// (kRawJsonColumns), one entry per row in each.
struct StepRows {
    TextColumn run_id, sim_id, episode_id;
    NumberColumn<std::int64_t> step_number;
    NumberColumn<double> timestamp;
    TextColumn skill_name, scenario;
    NumberColumn<double> reward;
    TextColumn episode_end, termination_reason;
    VectorColumn obs, act;
    TextColumn sim_data_json, skill_data_json;

    std::size_t size() const { return run_id.size(); }
    // Appends the rows of `other` after these.
    void append(const StepRows& other);
    // Drops every row from `rows` on (a row left half-made by a failure).
    void truncate(std::size_t rows);
    // The memory the rows take, in bytes (roughly: what the columns hold).
    std::size_t bytes() const;
    // Gives the memory back.
    void clear() { *this = StepRows(); }
};

// ------------------------------------------------------- the column table --

enum class ArrowType { String, Int64, Float64 };

// A column of the step table: its name, its Arrow type and where StepRows
// holds it.
struct StepColumn {
    using Member =
        std::variant<TextColumn StepRows::*, NumberColumn<std::int64_t> StepRows::*, NumberColumn<double> StepRows::*>;
    korva::Name name;
    ArrowType type;
    Member member;
};

// The ten fixed columns of the step dataset, in the schema's order; the
// observation and action columns follow them, then, with raw JSON, the
// kRawJsonColumns.
inline constexpr std::array<StepColumn, 10> kFixedColumns{{
    {"run_id"_name, ArrowType::String, &StepRows::run_id},
    {"sim_id"_name, ArrowType::String, &StepRows::sim_id},
    {"episode_id"_name, ArrowType::String, &StepRows::episode_id},
    {"step_number"_name, ArrowType::Int64, &StepRows::step_number},
    {"timestamp"_name, ArrowType::Float64, &StepRows::timestamp},
    {"skill_name"_name, ArrowType::String, &StepRows::skill_name},
    {"scenario"_name, ArrowType::String, &StepRows::scenario},
    {"reward"_name, ArrowType::Float64, &StepRows::reward},
    {"episode_end"_name, ArrowType::String, &StepRows::episode_end},
    {"termination_reason"_name, ArrowType::String, &StepRows::termination_reason},
}};
inline constexpr std::array<StepColumn, 2> kRawJsonColumns{{
    {"sim_data_json"_name, ArrowType::String, &StepRows::sim_data_json},
    {"skill_data_json"_name, ArrowType::String, &StepRows::skill_data_json},
}};

// Each column's Arrow type is the one its member holds.
constexpr bool types_match(const StepColumn& c) {
    constexpr ArrowType by_member[] = {ArrowType::String, ArrowType::Int64, ArrowType::Float64};
    return c.type == by_member[c.member.index()];
}
static_assert([] {
    for (const StepColumn& c : kFixedColumns)
        if (!types_match(c)) return false;
    for (const StepColumn& c : kRawJsonColumns)
        if (!types_match(c)) return false;
    return true;
}());

// The column of `rows` a table row names, handed to `f` as its own type
// (TextColumn, NumberColumn<std::int64_t> or NumberColumn<double>).
template <class Rows, class F>
decltype(auto) with_column(Rows& rows, const StepColumn& column, F&& f) {
    return std::visit([&](auto member) -> decltype(auto) { return f(rows.*member); }, column.member);
}

// f(member) for the member of every fixed and raw JSON column, in table order.
template <class F>
void for_each_member(F&& f) {
    for (const StepColumn& c : kFixedColumns) std::visit(f, c.member);
    for (const StepColumn& c : kRawJsonColumns) std::visit(f, c.member);
}

// The step dataset's variable columns, fixed when its schema is built.
struct StepLayout {
    std::vector<std::string> obs_fields;
    std::int64_t act_dim = 0;
    bool raw_json = false;
};

// The name of action column `i`: "a_0", "a_1", ...
std::string action_column(std::int64_t i);

}  // namespace recordkeeper
