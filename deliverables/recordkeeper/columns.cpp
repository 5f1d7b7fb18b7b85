// The step rows' columns: appending, cutting back and sizing them, column by
// column as the column table lists them.
#include "columns.hpp"

namespace recordkeeper {

void TextColumn::append(const TextColumn& other) {
    const std::int64_t base = static_cast<std::int64_t>(bytes.size());
    bytes.append(other.bytes);
    for (std::int64_t end : other.ends) ends.push_back(base + end);
    valid.insert(valid.end(), other.valid.begin(), other.valid.end());
}

// A row being added may have left bytes (or cells) past the last row's end:
// they go too.
void TextColumn::truncate(std::size_t rows) {
    if (ends.size() < rows) return;
    bytes.resize(static_cast<std::size_t>(begin(rows)));
    ends.resize(rows);
    valid.resize(rows);
}

void VectorColumn::append(const VectorColumn& other) {
    const std::int64_t base = static_cast<std::int64_t>(cells.size());
    cells.insert(cells.end(), other.cells.begin(), other.cells.end());
    for (std::int64_t end : other.ends) ends.push_back(base + end);
}

void VectorColumn::truncate(std::size_t rows) {
    if (ends.size() < rows) return;
    cells.resize(static_cast<std::size_t>(begin(rows)));
    ends.resize(rows);
}

void StepRows::append(const StepRows& other) {
    for_each_member([&](auto member) { (this->*member).append(other.*member); });
    obs.append(other.obs);
    act.append(other.act);
}

void StepRows::truncate(std::size_t rows) {
    for_each_member([&](auto member) { (this->*member).truncate(rows); });
    obs.truncate(rows);
    act.truncate(rows);
}

std::size_t StepRows::bytes() const {
    std::size_t n = obs.bytes_held() + act.bytes_held();
    for_each_member([&](auto member) { n += (this->*member).bytes_held(); });
    return n;
}

std::string action_column(std::int64_t i) { return "a_" + std::to_string(i); }

}  // namespace recordkeeper
