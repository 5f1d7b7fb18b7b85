// The Parquet side of the historian (see rows.hpp). Runs without the GIL.
#include "rows.hpp"

#include <arrow/api.h>
#include <arrow/config.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace recordkeeper {

namespace {

void check(const arrow::Status& st) {
    if (!st.ok()) throw ArrowError(st.ToString());
}

template <class T>
T take(arrow::Result<T> r) {
    if (!r.ok()) throw ArrowError(r.status().ToString());
    return std::move(r).ValueUnsafe();
}

// Writer options: pyarrow's defaults (Snappy, the Arrow schema stored in the
// footer), except that dictionary encoding is kept for the text columns only:
// observation and action values rarely repeat, and trying a dictionary for
// every float64 column first costs more than it saves.
std::shared_ptr<parquet::WriterProperties> writer_properties(const arrow::Schema& schema) {
    parquet::WriterProperties::Builder b;
    b.compression(parquet::Compression::SNAPPY);
    for (const auto& f : schema.fields())
        if (f->type()->id() == arrow::Type::DOUBLE) b.disable_dictionary(f->name());
    return b.build();
}

std::shared_ptr<parquet::ArrowWriterProperties> arrow_writer_properties() {
    static const auto props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    return props;
}

std::shared_ptr<arrow::Field> nullable(const std::string& name, std::shared_ptr<arrow::DataType> type) {
    return arrow::field(name, std::move(type), /*nullable=*/true);
}

void append_text(arrow::StringBuilder& b, const TextCell& c) {
    if (c.valid)
        check(b.Append(c.text));
    else
        check(b.AppendNull());
}

void append_double(arrow::DoubleBuilder& b, double v) {
    if (is_null_cell(v))
        check(b.AppendNull());
    else
        check(b.Append(v));
}

std::shared_ptr<arrow::Array> finish(arrow::ArrayBuilder& b) {
    std::shared_ptr<arrow::Array> out;
    check(b.Finish(&out));
    return out;
}

std::shared_ptr<arrow::Array> text_column(const std::vector<const StepRow*>& rows, TextCell StepRow::*member) {
    arrow::StringBuilder b;
    check(b.Reserve(static_cast<std::int64_t>(rows.size())));
    for (const StepRow* r : rows) append_text(b, r->*member);
    return finish(b);
}

std::shared_ptr<arrow::Array> double_column(const std::vector<const StepRow*>& rows, double StepRow::*member) {
    arrow::DoubleBuilder b;
    check(b.Reserve(static_cast<std::int64_t>(rows.size())));
    for (const StepRow* r : rows) append_double(b, r->*member);
    return finish(b);
}

// Column `index` of a vector member: the row's value there, null past its end.
std::shared_ptr<arrow::Array> vector_column(const std::vector<const StepRow*>& rows,
                                            std::vector<double> StepRow::*member, std::size_t index) {
    arrow::DoubleBuilder b;
    check(b.Reserve(static_cast<std::int64_t>(rows.size())));
    for (const StepRow* r : rows) {
        const std::vector<double>& v = r->*member;
        if (index < v.size() && !is_null_cell(v[index]))
            b.UnsafeAppend(v[index]);
        else
            b.UnsafeAppendNull();
    }
    return finish(b);
}

}  // namespace

const std::vector<std::string>& fixed_step_columns() {
    static const std::vector<std::string> names = {"run_id",   "sim_id", "episode_id", "step_number",
                                                   "timestamp", "skill_name", "scenario", "reward",
                                                   "episode_end", "termination_reason"};
    return names;
}

std::shared_ptr<arrow::Schema> step_schema(const StepLayout& layout) {
    auto utf8 = arrow::utf8();
    auto f64 = arrow::float64();
    arrow::FieldVector fields = {
        nullable("run_id", utf8),      nullable("sim_id", utf8),     nullable("episode_id", utf8),
        nullable("step_number", arrow::int64()), nullable("timestamp", f64), nullable("skill_name", utf8),
        nullable("scenario", utf8),    nullable("reward", f64),      nullable("episode_end", utf8),
        nullable("termination_reason", utf8)};
    for (const std::string& name : layout.obs_fields) fields.push_back(nullable(name, f64));
    for (std::int64_t i = 0; i < layout.act_dim; ++i) fields.push_back(nullable("a_" + std::to_string(i), f64));
    if (layout.raw_json) {
        fields.push_back(nullable("sim_data_json", utf8));
        fields.push_back(nullable("skill_data_json", utf8));
    }
    return arrow::schema(std::move(fields));
}

std::shared_ptr<arrow::Schema> cycle_schema() {
    return arrow::schema({nullable("cycle_index", arrow::int64()), nullable("average_reward", arrow::float64()),
                          nullable("skill_name", arrow::utf8()), nullable("total_cycles", arrow::int64()),
                          nullable("is_metadata", arrow::boolean())});
}

std::shared_ptr<arrow::Table> step_table(const std::shared_ptr<arrow::Schema>& schema, const StepLayout& layout,
                                         const std::vector<const StepRow*>& rows) {
    arrow::ArrayVector columns;
    columns.reserve(static_cast<std::size_t>(schema->num_fields()));
    columns.push_back(text_column(rows, &StepRow::run_id));
    columns.push_back(text_column(rows, &StepRow::sim_id));
    columns.push_back(text_column(rows, &StepRow::episode_id));
    {
        arrow::Int64Builder b;
        check(b.Reserve(static_cast<std::int64_t>(rows.size())));
        for (const StepRow* r : rows) {
            if (r->has_step_number)
                b.UnsafeAppend(r->step_number);
            else
                b.UnsafeAppendNull();
        }
        columns.push_back(finish(b));
    }
    columns.push_back(double_column(rows, &StepRow::timestamp));
    columns.push_back(text_column(rows, &StepRow::skill_name));
    columns.push_back(text_column(rows, &StepRow::scenario));
    columns.push_back(double_column(rows, &StepRow::reward));
    columns.push_back(text_column(rows, &StepRow::episode_end));
    columns.push_back(text_column(rows, &StepRow::termination_reason));
    for (std::size_t i = 0; i < layout.obs_fields.size(); ++i) columns.push_back(vector_column(rows, &StepRow::obs, i));
    for (std::int64_t i = 0; i < layout.act_dim; ++i)
        columns.push_back(vector_column(rows, &StepRow::act, static_cast<std::size_t>(i)));
    if (layout.raw_json) {
        columns.push_back(text_column(rows, &StepRow::sim_data_json));
        columns.push_back(text_column(rows, &StepRow::skill_data_json));
    }
    if (static_cast<int>(columns.size()) != schema->num_fields())
        throw ArrowError("step columns do not match the step schema");
    return arrow::Table::Make(schema, columns, static_cast<std::int64_t>(rows.size()));
}

std::shared_ptr<arrow::Table> cycle_table(const CycleRow& row) {
    arrow::Int64Builder index, total;
    arrow::DoubleBuilder reward;
    arrow::StringBuilder skill;
    arrow::BooleanBuilder meta;
    check(row.has_cycle_index ? index.Append(row.cycle_index) : index.AppendNull());
    check(row.has_average_reward ? reward.Append(row.average_reward) : reward.AppendNull());
    check(row.has_skill_name ? skill.Append(row.skill_name) : skill.AppendNull());
    check(row.has_total_cycles ? total.Append(row.total_cycles) : total.AppendNull());
    check(meta.Append(row.is_metadata));
    return arrow::Table::Make(cycle_schema(), {finish(index), finish(reward), finish(skill), finish(total), finish(meta)},
                              1);
}

// ------------------------------------------------------------ part files --

struct PartFile::Impl {
    std::shared_ptr<arrow::io::FileOutputStream> sink;
    std::unique_ptr<parquet::arrow::FileWriter> writer;
    std::string temp;
};

std::string PartFile::temporary_name(const std::string& path) {
    fs::path p(path);
    return (p.parent_path() / ("." + p.filename().string() + ".writing")).string();
}

bool is_temporary_part_name(const std::string& name) {
    return name.size() > 9 && name[0] == '.' && name.ends_with(".writing");
}

PartFile::PartFile(std::string path, std::shared_ptr<arrow::Schema> schema)
    : impl_(std::make_unique<Impl>()), path_(std::move(path)) {
    impl_->temp = temporary_name(path_);
    impl_->sink = take(arrow::io::FileOutputStream::Open(impl_->temp));
    try {
        impl_->writer = take(parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), impl_->sink,
                                                              writer_properties(*schema), arrow_writer_properties()));
    } catch (...) {
        (void)impl_->sink->Close();
        std::error_code ec;
        fs::remove(impl_->temp, ec);
        throw;
    }
    open_ = true;
}

PartFile::~PartFile() {
    if (open_) set_aside();
}

void PartFile::write(const arrow::Table& table) {
    if (!open_) throw ArrowError("part file is closed");
    check(impl_->writer->WriteTable(table, parquet::DEFAULT_MAX_ROW_GROUP_LENGTH));
}

void PartFile::close() {
    if (!open_) return;
    check(impl_->writer->Close());
    check(impl_->sink->Close());
    open_ = false;
    fs::rename(impl_->temp, path_);
}

void PartFile::set_aside() noexcept {
    if (impl_->writer) (void)impl_->writer->Close();
    if (impl_->sink && !impl_->sink->closed()) (void)impl_->sink->Close();
    open_ = false;
    std::error_code ec;
    if (fs::exists(impl_->temp, ec)) fs::rename(impl_->temp, path_ + ".failed", ec);
}

// ----------------------------------------------------------------- merge --

namespace {
std::unique_ptr<parquet::arrow::FileReader> open_reader(const std::string& path) {
    auto input = take(arrow::io::ReadableFile::Open(path));
    return take(parquet::arrow::OpenFile(input, arrow::default_memory_pool()));
}
}  // namespace

void merge_files(const std::vector<std::string>& inputs, const std::string& final_path) {
    if (inputs.empty()) throw ArrowError("nothing to merge");
    std::shared_ptr<arrow::Schema> schema;
    {
        auto first = open_reader(inputs.front());
        check(first->GetSchema(&schema));
    }
    fs::path target(final_path);
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".merging")).string();
    auto sink = take(arrow::io::FileOutputStream::Open(temp));
    try {
        auto writer = take(parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                            writer_properties(*schema), arrow_writer_properties()));
        for (const std::string& path : inputs) {
            auto reader = open_reader(path);
            std::shared_ptr<arrow::Schema> part_schema;
            check(reader->GetSchema(&part_schema));
            if (!part_schema->Equals(*schema, /*check_metadata=*/false))
                throw ArrowError("schema of " + path + " differs from the first part's");
            for (int g = 0; g < reader->num_row_groups(); ++g) {
                std::shared_ptr<arrow::Table> table = take(reader->ReadRowGroup(g));
                check(writer->WriteTable(*table, parquet::DEFAULT_MAX_ROW_GROUP_LENGTH));
            }
        }
        check(writer->Close());
        check(sink->Close());
        // A reader of final_path sees the old file or the whole new one, never a part of it.
        fs::rename(temp, final_path);
    } catch (...) {
        if (!sink->closed()) (void)sink->Close();
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

std::int64_t parquet_row_count(const std::string& path) {
    auto reader = open_reader(path);
    return reader->parquet_reader()->metadata()->num_rows();
}

std::string part_file_name(std::int64_t index) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "part-%05lld.parquet", static_cast<long long>(index));
    return buf;
}

std::string arrow_runtime_mismatch() {
    const arrow::BuildInfo& info = arrow::GetBuildInfo();
    if (info.so_version != KORVA_ARROW_SO_VERSION)
        return "the Arrow library loaded (" + info.full_so_version + ") is not the one built against (" +
               KORVA_ARROW_SO_VERSION + ")";
    return {};
}

}  // namespace recordkeeper
