// The Parquet side of the historian (see parquet.hpp). Runs without the GIL.
#include "parquet.hpp"

#include <korva/text.hpp>

#include <arrow/api.h>
#include <arrow/config.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <system_error>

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

// Dictionary encoding pays for columns whose values repeat within a part:
// the identity, skill, scenario and end texts and the step number. Values of
// observations, actions, times and rewards rarely repeat, and the raw JSON
// texts never do; trying a dictionary for them costs more than it saves.
bool dictionary_pays(const arrow::Field& f) {
    if (f.type()->id() == arrow::Type::INT64) return true;
    return f.type()->id() == arrow::Type::STRING && !f.name().ends_with("_json");
}

// The writer options of every file the historian writes: Snappy, statistics,
// format 2.6 with version 1 data pages, no page index (pyarrow's defaults),
// and dictionary encoding where it pays.
std::shared_ptr<parquet::WriterProperties> writer_properties(const arrow::Schema& schema) {
    parquet::WriterProperties::Builder b;
    b.compression(parquet::Compression::SNAPPY)->disable_write_page_index()->disable_dictionary();
    for (const auto& f : schema.fields())
        if (dictionary_pays(*f)) b.enable_dictionary(f->name());
    return b.build();
}

// The Arrow schema is stored in the footer, as pyarrow stores it.
std::shared_ptr<parquet::ArrowWriterProperties> arrow_writer_properties() {
    return parquet::ArrowWriterProperties::Builder().store_schema()->build();
}

std::shared_ptr<arrow::Field> nullable(const std::string& name, std::shared_ptr<arrow::DataType> type) {
    return arrow::field(name, std::move(type), /*nullable=*/true);
}

// ---------------------------------------------------------- step table --

// A validity bitmap of rows [first, first + count) of a column's valid bytes;
// none when every row holds a value.
std::shared_ptr<arrow::Buffer> validity(const std::vector<std::uint8_t>& valid, std::size_t first, std::size_t count,
                                        std::int64_t* nulls) {
    // Counts only bytes equal to 1 as valid, and `nulls` gets the rest. Example: valid bytes
    // {1,0,1} with first 0 and count 3 give nulls 1 and a bitmap with bits 0 and 2 set. When nulls
    // is 0, no bitmap is allocated, and the array treats every row as valid.
    const std::uint8_t* v = valid.data() + first;
    *nulls = static_cast<std::int64_t>(count) - std::count(v, v + count, std::uint8_t{1});
    if (*nulls == 0) return nullptr;
    // AllocateEmptyBitmap hands back zeroed bits, so only the valid rows need setting.
    auto bitmap = take(arrow::AllocateEmptyBitmap(static_cast<std::int64_t>(count)));
    std::uint8_t* bits = bitmap->mutable_data();
    for (std::size_t i = 0; i < count; ++i)
        if (v[i]) arrow::bit_util::SetBit(bits, static_cast<std::int64_t>(i));
    return bitmap;
}

// Rows [first, first + count) of a text column whose texts hold lone
// surrogates: copied with the surrogates escaped.
std::shared_ptr<arrow::Array> escaped_text_array(const TextColumn& c, std::size_t first, std::size_t count) {
    // The slow path, taken only when the slice holds a lone surrogate: each text is copied into a
    // new buffer instead of being borrowed.
    arrow::StringBuilder builder;
    for (std::size_t i = 0; i < count; ++i) {
        if (!c.is_valid(first + i)) {
            check(builder.AppendNull());
            continue;
        }
        // Texts without a lone surrogate are appended unchanged; only the others go through
        // escaping.
        const std::string_view text = c.at(first + i);
        check(korva::has_lone_surrogate(text) ? builder.Append(korva::escape_lone_surrogates(text))
                                              : builder.Append(text));
    }
    std::shared_ptr<arrow::Array> out;
    check(builder.Finish(&out));
    return out;
}

// Rows [first, first + count) of a text column: its bytes are read in place,
// its offsets made relative to the slice.
std::shared_ptr<arrow::Array> text_array(const TextColumn& c, std::size_t first, std::size_t count) {
    // Row i of the slice is taken to span bytes [begin(i), ends[i]) of c.bytes, so one offset base
    // serves the whole slice.
    const std::int64_t base = c.begin(first);
    // One scan over the slice's whole byte range decides the path for every row in it. The count >
    // 0 test keeps an empty slice from reading ends[first - 1].
    if (count > 0 && korva::has_lone_surrogate(
                         std::string_view(c.bytes).substr(static_cast<std::size_t>(base),
                                                          static_cast<std::size_t>(c.ends[first + count - 1] - base))))
        return escaped_text_array(c, first, count);
    // count + 1 int32 offsets. batch_starts keeps each slice's byte span within int32 range, so
    // the casts below cannot wrap.
    auto offsets = take(arrow::AllocateBuffer(static_cast<std::int64_t>((count + 1) * sizeof(std::int32_t))));
    auto* o = reinterpret_cast<std::int32_t*>(offsets->mutable_data());
    o[0] = 0;
    // Example: base 10 and ends 13, 13, 20 give offsets 0, 3, 3, 10. A null or empty row has zero
    // length.
    for (std::size_t i = 0; i < count; ++i) o[i + 1] = static_cast<std::int32_t>(c.ends[first + i] - base);
    const std::int64_t size = c.ends.empty() || count == 0 ? 0 : c.ends[first + count - 1] - base;
    // Buffer::Wrap does not own the memory. The array borrows c.bytes, so the rows must outlive
    // the table and stay unchanged while it is used.
    auto data = arrow::Buffer::Wrap(c.bytes.data() + base, size);
    std::int64_t nulls = 0;
    auto bitmap = validity(c.valid, first, count, &nulls);
    return std::make_shared<arrow::StringArray>(static_cast<std::int64_t>(count), std::move(offsets), std::move(data),
                                                std::move(bitmap), nulls);
}

template <class ArrowType, class T>
std::shared_ptr<arrow::Array> number_array(const NumberColumn<T>& c, std::size_t first, std::size_t count) {
    // The values are borrowed in place, like text bytes. Null slots keep whatever value the column
    // holds there, and the bitmap hides them.
    auto data = arrow::Buffer::Wrap(c.values.data() + first, count);
    std::int64_t nulls = 0;
    auto bitmap = validity(c.valid, first, count, &nulls);
    return std::make_shared<arrow::NumericArray<ArrowType>>(static_cast<std::int64_t>(count), std::move(data),
                                                            std::move(bitmap), nulls);
}

// The `width` columns of a vector column for rows [first, first + count):
// element i of each row, null past the row's own length. One pass over the
// rows writes all columns.
std::vector<std::shared_ptr<arrow::Array>> vector_arrays(const VectorColumn& c, std::size_t width, std::size_t first,
                                                         std::size_t count) {
    // Each output column gets its own value buffer. Its bitmap stays null until its first null
    // cell, so a column with no nulls carries none.
    std::vector<std::shared_ptr<arrow::Buffer>> values(width), bitmaps(width);
    std::vector<double*> out(width);
    std::vector<std::int64_t> nulls(width, 0);
    for (std::size_t i = 0; i < width; ++i) {
        values[i] = take(arrow::AllocateBuffer(static_cast<std::int64_t>(count * sizeof(double))));
        out[i] = reinterpret_cast<double*>(values[i]->mutable_data());
    }
    // On the first null of a column, this allocates a bitmap with every bit set. Then it clears
    // the row's bit, counts the null and zeroes the slot so no uninitialised memory is written.
    auto null_at = [&](std::size_t col, std::size_t row) {
        if (!bitmaps[col]) {
            bitmaps[col] = take(arrow::AllocateBitmap(static_cast<std::int64_t>(count)));
            arrow::bit_util::SetBitsTo(bitmaps[col]->mutable_data(), 0, static_cast<std::int64_t>(count), true);
        }
        arrow::bit_util::ClearBit(bitmaps[col]->mutable_data(), static_cast<std::int64_t>(row));
        ++nulls[col];
        out[col][row] = 0.0;
    };
    for (std::size_t r = 0; r < count; ++r) {
        const double* cells = c.row(first + r);
        // Cells past `width` are ignored, and shorter rows are padded with nulls. Example: width 3
        // and a row of length 1 give a value in column 0 and nulls in columns 1 and 2.
        const std::size_t n = std::min(c.length(first + r), width);
        for (std::size_t i = 0; i < n; ++i) {
            // A cell that is_null_cell flags becomes a null, not a stored value.
            if (is_null_cell(cells[i]))
                null_at(i, r);
            else
                out[i][r] = cells[i];
        }
        for (std::size_t i = n; i < width; ++i) null_at(i, r);
    }
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    arrays.reserve(width);
    for (std::size_t i = 0; i < width; ++i)
        arrays.push_back(std::make_shared<arrow::DoubleArray>(static_cast<std::int64_t>(count), std::move(values[i]),
                                                              std::move(bitmaps[i]), nulls[i]));
    return arrays;
}

// Where the rows are cut into record batches: each text column of a batch
// must fit Arrow's 32-bit offsets.
std::vector<std::size_t> batch_starts(const StepRows& rows, bool raw_json) {
    // The largest byte span one batch's text column may cover, given Arrow's int32 offsets.
    constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int32_t>::max();
    std::vector<const TextColumn*> texts;
    // Only the fixed columns stored as TextColumn count here. The raw JSON columns are read with
    // std::get, which throws bad_variant_access if one is not text.
    for (const StepColumn& c : kFixedColumns)
        if (const auto* member = std::get_if<TextColumn StepRows::*>(&c.member)) texts.push_back(&(rows.**member));
    if (raw_json)
        for (const StepColumn& c : kRawJsonColumns)
            texts.push_back(&(rows.*std::get<TextColumn StepRows::*>(c.member)));
    std::vector<std::size_t> starts = {0};
    const std::size_t n = rows.size();
    // A new batch starts at row r when any text column's bytes from the current batch start
    // through row r exceed kMaxBytes. Example: row 0 ends at 1.5 GB and row 1 at 3 GB, so a batch
    // starts at row 1. The r > starts.back() test keeps at least one row in each batch, and the
    // break makes at most one cut per row. With no rows, starts stays {0}.
    for (std::size_t r = 0; r < n; ++r)
        for (const TextColumn* c : texts)
            if (c->ends[r] - c->begin(starts.back()) > kMaxBytes && r > starts.back()) {
                starts.push_back(r);
                break;
            }
    return starts;
}

std::shared_ptr<arrow::DataType> arrow_type(ArrowType type) {
    // Maps the column's declared type to its Arrow type. A value outside the three cases falls
    // through to the throw.
    switch (type) {
        case ArrowType::String: return arrow::utf8();
        case ArrowType::Int64: return arrow::int64();
        case ArrowType::Float64: return arrow::float64();
    }
    throw ArrowError("unknown column type");
}

// Rows [first, first + count) of one of the table's columns.
std::shared_ptr<arrow::Array> column_array(const StepRows& rows, const StepColumn& column, std::size_t first,
                                           std::size_t count) {
    // with_column hands the lambda the column's typed storage. Text becomes a borrowed
    // StringArray, int64 becomes an Int64 array, and every other type becomes a Double array.
    return with_column(rows, column, [&](const auto& c) -> std::shared_ptr<arrow::Array> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TextColumn>)
            return text_array(c, first, count);
        else if constexpr (std::is_same_v<C, NumberColumn<std::int64_t>>)
            return number_array<arrow::Int64Type>(c, first, count);
        else
            return number_array<arrow::DoubleType>(c, first, count);
    });
}

}  // namespace

// The order is fixed columns, observation fields, action columns, then raw JSON columns when
// enabled. step_table appends its arrays in this same order and checks only their count.
std::shared_ptr<arrow::Schema> step_schema(const StepLayout& layout) {
    arrow::FieldVector fields;
    for (const StepColumn& c : kFixedColumns) fields.push_back(nullable(c.name.text, arrow_type(c.type)));
    for (const std::string& name : layout.obs_fields) fields.push_back(nullable(name, arrow::float64()));
    for (std::int64_t i = 0; i < layout.act_dim; ++i) fields.push_back(nullable(action_column(i), arrow::float64()));
    if (layout.raw_json)
        for (const StepColumn& c : kRawJsonColumns) fields.push_back(nullable(c.name.text, arrow_type(c.type)));
    return arrow::schema(std::move(fields));
}

// Five nullable columns, filled in this order by cycle_table.
std::shared_ptr<arrow::Schema> cycle_schema() {
    return arrow::schema({nullable("cycle_index", arrow::int64()), nullable("average_reward", arrow::float64()),
                          nullable("skill_name", arrow::utf8()), nullable("total_cycles", arrow::int64()),
                          nullable("is_metadata", arrow::boolean())});
}

// Builds one record batch per slice from batch_starts, so text offsets fit int32. All batches
// borrow their text bytes and number values from `rows`.
std::shared_ptr<arrow::Table> step_table(const std::shared_ptr<arrow::Schema>& schema, const StepLayout& layout,
                                         const StepRows& rows) {
    const std::size_t n = rows.size();
    std::vector<std::size_t> starts = batch_starts(rows, layout.raw_json);
    arrow::RecordBatchVector batches;
    for (std::size_t b = 0; b < starts.size(); ++b) {
        const std::size_t first = starts[b];
        // The slice ends at the next start or at n. Example: starts {0, 5} and n 8 give counts 5
        // and 3.
        const std::size_t count = (b + 1 < starts.size() ? starts[b + 1] : n) - first;
        arrow::ArrayVector columns;
        columns.reserve(static_cast<std::size_t>(schema->num_fields()));
        for (const StepColumn& c : kFixedColumns) columns.push_back(column_array(rows, c, first, count));
        for (auto& a : vector_arrays(rows.obs, layout.obs_fields.size(), first, count)) columns.push_back(std::move(a));
        for (auto& a : vector_arrays(rows.act, static_cast<std::size_t>(layout.act_dim), first, count))
            columns.push_back(std::move(a));
        if (layout.raw_json)
            for (const StepColumn& c : kRawJsonColumns) columns.push_back(column_array(rows, c, first, count));
        // A layout whose obs_fields or act_dim differ from the schema's changes the column count
        // and is caught here.
        if (static_cast<int>(columns.size()) != schema->num_fields())
            throw ArrowError("step columns do not match the step schema");
        batches.push_back(arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(count), std::move(columns)));
    }
    return take(arrow::Table::FromRecordBatches(schema, batches));
}

// Builds a one-row table. Each has_ flag chooses between the value and a null, and is_metadata
// always holds a value.
std::shared_ptr<arrow::Table> cycle_table(const CycleRow& row) {
    arrow::Int64Builder index, total;
    arrow::DoubleBuilder reward;
    arrow::StringBuilder skill;
    arrow::BooleanBuilder meta;
    check(row.has_cycle_index ? index.Append(row.cycle_index) : index.AppendNull());
    check(row.has_average_reward ? reward.Append(row.average_reward) : reward.AppendNull());
    // The skill name is escaped unconditionally, unlike step texts, which are escaped only when
    // they hold a lone surrogate.
    check(row.has_skill_name ? skill.Append(korva::escape_lone_surrogates(row.skill_name)) : skill.AppendNull());
    check(row.has_total_cycles ? total.Append(row.total_cycles) : total.AppendNull());
    check(meta.Append(row.is_metadata));
    arrow::ArrayVector columns(5);
    check(index.Finish(&columns[0]));
    check(reward.Finish(&columns[1]));
    check(skill.Finish(&columns[2]));
    check(total.Finish(&columns[3]));
    check(meta.Finish(&columns[4]));
    return arrow::Table::Make(cycle_schema(), columns, 1);
}

// ------------------------------------------------------------ part files --

struct PartFile::Impl {
    // Holds the output stream on the temporary file, the Parquet writer over it, the temporary
    // file's name, and footer keys and values kept as parallel lists until close.
    std::shared_ptr<arrow::io::FileOutputStream> sink;
    std::unique_ptr<parquet::arrow::FileWriter> writer;
    std::string temp;
    std::vector<std::string> footer_keys, footer_values;
};

namespace {

// Turns a failed fsync into a filesystem_error carrying errno and the name given.
void sync_fd(int fd, const std::string& what) {
    if (::fsync(fd) != 0)
        throw fs::filesystem_error("cannot sync", what, std::error_code(errno, std::generic_category()));
}

// A bare file name has an empty parent, so "." is returned. That way the directory sync opens the
// current directory instead of failing on "".
std::string parent_of(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

}  // namespace

// errno is saved before close so close cannot overwrite the error of fsync.
void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot open", dir, std::error_code(errno, std::generic_category()));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    // A file system that cannot sync a directory (EINVAL) keeps its names as it can.
    if (rc != 0 && err != EINVAL)
        throw fs::filesystem_error("cannot sync", dir, std::error_code(err, std::generic_category()));
}

namespace {

// After a rename: the name stands whatever the sync says, so a failure is
// only told (and the file counts as written, never as one to write again).
std::string sync_directory_after_rename(const std::string& dir) {
    // Returns the error text, or an empty string when the sync succeeded.
    try {
        sync_directory(dir);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// Example: "/d/part-00003.parquet" becomes "/d/.part-00003.parquet.writing", in the same directory
// so the final rename stays within one file system.
std::string PartFile::temporary_name(const std::string& path) {
    fs::path p(path);
    return (p.parent_path() / ("." + p.filename().string() + ".writing")).string();
}

// "." plus ".writing" is 9 characters, so size > 9 requires a non-empty name between them. Names
// ending ".merging" from merge_files are not matched.
bool is_temporary_part_name(const std::string& name) {
    return name.size() > 9 && name[0] == '.' && name.ends_with(".writing");
}

// The constructor opens the temporary file, then the writer. If the writer fails, it closes and
// removes the temporary itself, because a constructor that throws never runs the destructor. open_
// is set only once both steps succeed.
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

// A part destroyed while still open is set aside, not finished, so it never appears under its
// final name.
PartFile::~PartFile() {
    if (open_) set_aside();
}

// Throws once the part is closed or set aside.
void PartFile::write(const arrow::Table& table) {
    if (!open_) throw ArrowError("part file is closed");
    // One row group per write (a flush's batch), however many rows it holds.
    check(impl_->writer->WriteTable(table, std::max<std::int64_t>(table.num_rows(), 1)));
}

// Pairs are only collected here. They reach the file at close, so they must be set before it. A
// repeated key is kept twice.
void PartFile::set_footer(std::string key, std::string value) {
    impl_->footer_keys.push_back(std::move(key));
    impl_->footer_values.push_back(std::move(value));
}

// Returns at once when the part is already closed. The order is footer, writer close, fsync,
// stream close, rename, then directory sync. An exception before open_ is cleared leaves the part
// open, so the destructor sets it aside.
void PartFile::close() {
    if (!open_) return;
    if (!impl_->footer_keys.empty())
        check(impl_->writer->AddKeyValueMetadata(arrow::key_value_metadata(impl_->footer_keys, impl_->footer_values)));
    check(impl_->writer->Close());
    // The rows are durable before the part takes its name: a part that can be
    // listed is a complete part on disk.
    sync_fd(impl_->sink->file_descriptor(), impl_->temp);
    check(impl_->sink->Close());
    open_ = false;
    fs::rename(impl_->temp, path_);
    sync_warning_ = sync_directory_after_rename(parent_of(path_));
}

// Close errors are ignored, and the error_code overloads keep it noexcept. The temporary file is
// kept as path + ".failed" instead of being removed.
void PartFile::set_aside() noexcept {
    if (impl_->writer) (void)impl_->writer->Close();
    if (impl_->sink && !impl_->sink->closed()) (void)impl_->sink->Close();
    open_ = false;
    std::error_code ec;
    if (fs::exists(impl_->temp, ec)) fs::rename(impl_->temp, path_ + ".failed", ec);
}

// ----------------------------------------------------------------- merge --

namespace {

// One opened file of a merge: its raw file for byte copies, its Parquet reader, and the Arrow
// schema recovered from its footer.
struct Input {
    std::string path;
    std::shared_ptr<arrow::io::ReadableFile> file;
    std::unique_ptr<parquet::ParquetFileReader> reader;
    std::shared_ptr<arrow::Schema> schema;
};

// The Arrow schema is rebuilt from the Parquet schema and the footer's key-value metadata, where a
// stored Arrow schema lives.
Input open_input(const std::string& path) {
    Input in;
    in.path = path;
    in.file = take(arrow::io::ReadableFile::Open(path));
    in.reader = parquet::ParquetFileReader::Open(in.file);
    check(parquet::arrow::FromParquetSchema(in.reader->metadata()->schema(), parquet::default_arrow_reader_properties(),
                                            in.reader->metadata()->key_value_metadata(), &in.schema));
    return in;
}

// Whether every column chunk of the file is stored as this historian stores
// one, so that its bytes can be copied unchanged: the same codec, no
// encryption, no page index, no bloom filter, in this file.
bool copyable(const parquet::FileMetaData& meta, const parquet::WriterProperties& props) {
    // Any encryption, or any chunk with another codec, a page index, a bloom filter or an external
    // file path, rules out the raw copy. A part written with another codec is rewritten instead.
    if (meta.is_encryption_algorithm_set()) return false;
    for (int g = 0; g < meta.num_row_groups(); ++g) {
        auto group = meta.RowGroup(g);
        for (int c = 0; c < group->num_columns(); ++c) {
            auto chunk = group->ColumnChunk(c);
            if (chunk->compression() != props.compression(chunk->path_in_schema()) || chunk->crypto_metadata() ||
                chunk->GetColumnIndexLocation() || chunk->GetOffsetIndexLocation() || chunk->bloom_filter_offset() ||
                !chunk->file_path().empty())
                return false;
        }
    }
    return true;
}

// A footer's key-value pairs without the historian's own: the entries of a
// part file, the parts of a final file (a merge names its own).
std::shared_ptr<const arrow::KeyValueMetadata> without_entries(
    const std::shared_ptr<const arrow::KeyValueMetadata>& kv) {
    // Returns the input itself when none of the three keys is present. Otherwise it returns a
    // copy, so the shared metadata of the input reader is never changed.
    if (!kv || (kv->FindKey(kEntriesKey) < 0 && kv->FindKey(kPartKey) < 0 && kv->FindKey(kMergedPartsKey) < 0))
        return kv;
    auto copy = kv->Copy();
    for (const char* key : {kEntriesKey, kPartKey, kMergedPartsKey})
        if (copy->FindKey(key) >= 0) check(copy->Delete(key));
    return copy;
}

// Copies the row groups of `inputs` into `sink` as they are stored and writes
// a footer that describes them at their new places. A column chunk is its
// pages one after another, each page saying its own size; only the offsets in
// the footer depend on where the chunk lies in the file.
void copy_row_groups(std::vector<Input>& inputs, const std::shared_ptr<parquet::WriterProperties>& props,
                     arrow::io::OutputStream& sink, const std::shared_ptr<const arrow::KeyValueMetadata>& footer_kv) {
    // The output schema is the first input's. merge_files has already checked that every input has
    // the same Parquet and Arrow schema.
    const parquet::FileMetaData& first = *inputs.front().reader->metadata();
    auto builder = parquet::FileMetaDataBuilder::Make(first.schema(), props);
    // The leading Parquet magic. Every chunk offset in the new footer is counted from the start of
    // the file.
    check(sink.Write("PAR1", 4));
    int ordinal = 0;
    for (Input& in : inputs) {
        auto meta = in.reader->metadata();
        for (int g = 0; g < meta->num_row_groups(); ++g, ++ordinal) {
            auto group = meta->RowGroup(g);
            parquet::RowGroupMetaDataBuilder* group_out = builder->AppendRowGroup();
            group_out->set_num_rows(group->num_rows());
            for (int c = 0; c < group->num_columns(); ++c) {
                auto chunk = group->ColumnChunk(c);
                const bool has_dictionary = chunk->has_dictionary_page();
                // A dictionary page comes before the chunk's data pages, so the chunk starts there
                // when one exists.
                const std::int64_t start = has_dictionary ? chunk->dictionary_page_offset() : chunk->data_page_offset();
                // The compressed size covers every page of the chunk, dictionary included, so one
                // read takes the whole chunk.
                const std::int64_t size = chunk->total_compressed_size();
                auto bytes = take(in.file->ReadAt(start, size));
                if (bytes->size() != size) throw ArrowError("part file " + in.path + " is cut short");
                const std::int64_t at = take(sink.Tell());
                check(sink.Write(bytes));
                // Example: a chunk at byte 1000 of its part, written at byte 4 here, has shift
                // -996, so a data page at 1200 becomes 204.
                const std::int64_t shift = at - start;

                parquet::ColumnChunkMetaDataBuilder* out = group_out->NextColumnChunk();
                if (chunk->is_stats_set()) out->SetStatistics(*chunk->encoded_statistics());
                if (auto sizes = chunk->size_statistics()) out->SetSizeStatistics(*sizes);
                // Encoding statistics are regrouped into page counts per encoding, split by page
                // type, as Finish takes them.
                std::map<parquet::Encoding::type, std::int32_t> dictionary_pages, data_pages;
                bool plain_data = false;
                for (const parquet::PageEncodingStats& s : chunk->encoding_stats()) {
                    if (s.page_type == parquet::PageType::DICTIONARY_PAGE) {
                        dictionary_pages[s.encoding] += s.count;
                    } else {
                        data_pages[s.encoding] += s.count;
                        // Records whether any data page is PLAIN. With a dictionary present, this
                        // is passed as the flag that the chunk fell back from dictionary encoding.
                        plain_data = plain_data || s.encoding == parquet::Encoding::PLAIN;
                    }
                }
                // A missing dictionary offset is written as 0 and a missing index page as -1. The
                // sizes and value counts are carried over unchanged.
                out->Finish(chunk->num_values(), has_dictionary ? chunk->dictionary_page_offset() + shift : 0,
                            chunk->has_index_page() ? chunk->index_page_offset() + shift : -1,
                            chunk->data_page_offset() + shift, size, chunk->total_uncompressed_size(), has_dictionary,
                            has_dictionary && plain_data, dictionary_pages, data_pages);
            }
            // ordinal counts row groups across all inputs. Past the int16 range it is written as
            // -1.
            group_out->Finish(group->total_byte_size(), ordinal < std::numeric_limits<std::int16_t>::max()
                                                            ? static_cast<std::int16_t>(ordinal)
                                                            : -1);
        }
    }
    // The footer keeps the first input's key-value pairs minus the historian's own keys, plus the
    // given footer entry. Other inputs' pairs are dropped.
    auto kv = without_entries(first.key_value_metadata());
    if (footer_kv) kv = kv ? kv->Merge(*footer_kv) : footer_kv;
    auto footer = builder->Finish(kv);
    parquet::WriteFileMetaData(*footer, &sink);
}

// Reads every row group of `inputs` and writes it again.
void rewrite_row_groups(std::vector<Input>& inputs, const std::shared_ptr<arrow::Schema>& schema,
                        const std::shared_ptr<parquet::WriterProperties>& props,
                        const std::shared_ptr<arrow::io::OutputStream>& sink,
                        const std::shared_ptr<const arrow::KeyValueMetadata>& footer_kv) {
    // Used when any input cannot be copied raw. Each input row group is decoded and written again
    // as one row group, with the given footer entry and the stored Arrow schema.
    auto writer = take(parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink, props,
                                                        arrow_writer_properties()));
    if (footer_kv) check(writer->AddKeyValueMetadata(footer_kv));
    for (Input& in : inputs) {
        // FileReader::Make takes ownership of in.reader, so the Input has no reader after this.
        auto reader = take(parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(in.reader)));
        for (int g = 0; g < reader->num_row_groups(); ++g) {
            std::shared_ptr<arrow::Table> table = take(reader->ReadRowGroup(g));
            check(writer->WriteTable(*table, std::max<std::int64_t>(table->num_rows(), 1)));
        }
    }
    check(writer->Close());
}

}  // namespace

// Opens every path and checks its Arrow schema (ignoring metadata) and its Parquet schema against
// the first's. It then copies raw when every input allows it and rewrites otherwise. It returns
// the directory sync's error text, or an empty string.
std::string merge_files(const std::vector<std::string>& paths, const std::string& final_path,
                        const std::pair<std::string, std::string>& footer) {
    std::shared_ptr<const arrow::KeyValueMetadata> footer_kv;
    // An empty key means no footer entry is added.
    if (!footer.first.empty()) footer_kv = arrow::key_value_metadata({footer.first}, {footer.second});
    if (paths.empty()) throw ArrowError("nothing to merge");
    std::vector<Input> inputs;
    inputs.reserve(paths.size());
    for (const std::string& path : paths) {
        inputs.push_back(open_input(path));
        if (!inputs.back().schema->Equals(*inputs.front().schema, /*check_metadata=*/false) ||
            !inputs.back().reader->metadata()->schema()->Equals(*inputs.front().reader->metadata()->schema()))
            throw ArrowError("schema of " + path + " differs from the first part's");
    }
    std::shared_ptr<arrow::Schema> schema = inputs.front().schema;
    auto props = writer_properties(*schema);
    // A single input that cannot be copied forces a rewrite of all of them.
    bool raw = std::all_of(inputs.begin(), inputs.end(),
                           [&](const Input& in) { return copyable(*in.reader->metadata(), *props); });

    fs::path target(final_path);
    // ".name.merging" sits beside the target, in the same directory, so the rename stays within
    // one file system.
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".merging")).string();
    auto sink = take(arrow::io::FileOutputStream::Open(temp));
    try {
        if (raw)
            copy_row_groups(inputs, props, *sink, footer_kv);
        else
            rewrite_row_groups(inputs, schema, props, sink, footer_kv);
        sync_fd(sink->file_descriptor(), temp);
        check(sink->Close());
        // The inputs are closed before the rename, and errors on their close are ignored.
        for (Input& in : inputs) (void)in.file->Close();
        // A reader of final_path sees the old file or the whole new one, never a part of it.
        fs::rename(temp, final_path);
    } catch (...) {
        // On any failure, the temporary file is closed and removed and the exception rethrown, so
        // final_path is left untouched.
        if (!sink->closed()) (void)sink->Close();
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
    // The rename has happened, so a failed directory sync is only reported.
    return sync_directory_after_rename(parent_of(final_path));
}

// Returns an empty string when the footer has no metadata or lacks the key. rows is optional and
// gets the file's total row count.
std::string footer_value(const std::string& path, const std::string& key, std::int64_t* rows) {
    auto file = take(arrow::io::ReadableFile::Open(path));
    auto reader = parquet::ParquetFileReader::Open(file);
    auto meta = reader->metadata();
    if (rows) *rows = meta->num_rows();
    auto kv = meta->key_value_metadata();
    std::string value;
    if (kv && kv->FindKey(key) >= 0) value = take(kv->Get(key));
    reader->Close();
    (void)file->Close();
    return value;
}

// ------------------------------------------------------ footer entries --

void append_entry_line(std::string& out, const PartEntry& e) {
    // Lines are separated by '\n' and words by single spaces, with "-" for an empty fingerprint.
    // Example: stream 3, id "a7", no fingerprint and a row gives "3 a7 - 1". The line parses back
    // only if id and fingerprint hold no space or newline.
    if (!out.empty()) out.push_back('\n');
    out += std::to_string(e.stream);
    out.push_back(' ');
    out += e.id;
    out.push_back(' ');
    out += e.fingerprint.empty() ? std::string("-") : e.fingerprint;
    out += e.row ? " 1" : " 0";
}

// Empty lines are skipped. Fewer than two words throws. std::stoul throws on a non-numeric stream.
// A missing or "-" fingerprint stays empty, and row is true only when a fourth word is "1".
std::vector<PartEntry> parse_entry_lines(std::string_view text) {
    std::vector<PartEntry> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        std::vector<std::string_view> words;
        // The w <= size bound makes a trailing space yield a final empty word, and two spaces in a
        // row yield an empty word between them.
        for (std::size_t w = 0; w <= line.size();) {
            const std::size_t space = std::min(line.find(' ', w), line.size());
            words.push_back(line.substr(w, space - w));
            w = space + 1;
        }
        if (words.size() < 2) throw ArrowError("a part's entry line is malformed: " + std::string(line));
        PartEntry e;
        e.stream = static_cast<std::uint32_t>(std::stoul(std::string(words[0])));
        e.id = std::string(words[1]);
        if (words.size() > 2 && words[2] != "-") e.fingerprint = std::string(words[2]);
        e.row = words.size() > 3 && words[3] == "1";
        out.push_back(std::move(e));
    }
    return out;
}

// `lost` holds "stream id" keys, one per line. The part's rows for those entries are dropped, and
// the part is rewritten in place under the same name with the remaining rows and entries. Returns
// the number of rows dropped.
std::int64_t drop_entry_rows(const std::string& path, std::string_view lost, std::string* sync_warning) {
    std::set<std::string> lost_keys;
    for (std::size_t at = 0; at < lost.size();) {
        const std::size_t end = std::min(lost.find('\n', at), lost.size());
        if (end > at) lost_keys.emplace(lost.substr(at, end - at));
        at = end + 1;
    }
    Input in = open_input(path);
    auto meta = in.reader->metadata();
    auto kv = meta->key_value_metadata();
    std::string entries_value, header;
    if (kv && kv->FindKey(kEntriesKey) >= 0) entries_value = take(kv->Get(kEntriesKey));
    if (kv && kv->FindKey(kPartKey) >= 0) header = take(kv->Get(kPartKey));
    if (header.empty()) return 0;  // a part of an earlier historian: its rows are not told apart by entry
    const std::vector<PartEntry> entries = parse_entry_lines(entries_value);
    std::int64_t with_rows = 0;
    for (const PartEntry& e : entries) with_rows += e.row;
    const std::int64_t total = meta->num_rows();
    // Guards the start row computed below from going negative.
    if (with_rows > total) throw ArrowError("part file " + path + " names more rows than it holds");
    // The rows of the entries that have one are the part's last rows, in order.
    std::vector<bool> keep(static_cast<std::size_t>(total), true);
    std::string kept_entries;
    // Example: 10 rows and entries e1 (row), e2 (none), e3 (row) give with_rows 2. e1 owns row 8
    // and e3 row 9. If e3 is lost, keep[9] becomes false and dropped is 1.
    std::int64_t row = total - with_rows, dropped = 0;
    for (const PartEntry& e : entries) {
        const bool gone = lost_keys.count(std::to_string(e.stream) + " " + e.id) > 0;
        if (e.row) {
            if (gone) {
                keep[static_cast<std::size_t>(row)] = false;
                ++dropped;
            }
            ++row;
        }
        if (!gone) append_entry_line(kept_entries, e);
    }
    // When only entries without a row match, nothing is rewritten and the footer keeps those
    // entries.
    if (dropped == 0) return 0;
    auto reader = take(parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(in.reader)));
    std::shared_ptr<arrow::Table> table = take(reader->ReadTable());
    std::vector<std::shared_ptr<arrow::Table>> pieces;
    // Collects each run of kept rows as one slice. Example: keep T T F T gives slices [0,2) and
    // [3,4).
    for (std::int64_t at = 0; at < total;) {
        if (!keep[static_cast<std::size_t>(at)]) {
            ++at;
            continue;
        }
        std::int64_t end = at;
        while (end < total && keep[static_cast<std::size_t>(end)]) ++end;
        pieces.push_back(table->Slice(at, end - at));
        at = end;
    }
    // If every row is dropped, a zero-row slice still carries the schema.
    std::shared_ptr<arrow::Table> kept = pieces.empty() ? table->Slice(0, 0) : take(arrow::ConcatenateTables(pieces));
    // The PartFile writes its own temporary file and renames it over `path` at close. The whole
    // table has been read into memory before then. Schema metadata is cleared on both the schema
    // and the table so the two match.
    PartFile part(path, in.schema->RemoveMetadata());
    part.write(*kept->ReplaceSchemaMetadata(nullptr));
    part.set_footer(kPartKey, header);
    part.set_footer(kEntriesKey, kept_entries);
    (void)in.file->Close();
    part.close();
    if (sync_warning) *sync_warning = part.sync_warning();
    return dropped;
}

// Keys that are absent, or a footer with no metadata, leave header and entries empty.
PartFooter read_part_footer(const std::string& path) {
    auto file = take(arrow::io::ReadableFile::Open(path));
    auto reader = parquet::ParquetFileReader::Open(file);
    auto meta = reader->metadata();
    PartFooter footer;
    footer.rows = meta->num_rows();
    if (auto kv = meta->key_value_metadata()) {
        if (kv->FindKey(kPartKey) >= 0) footer.header = take(kv->Get(kPartKey));
        if (kv->FindKey(kEntriesKey) >= 0) footer.entries = take(kv->Get(kEntriesKey));
    }
    reader->Close();
    (void)file->Close();
    return footer;
}

std::string part_file_name(std::int64_t index) {
    char buf[48];
    // Zero-padded to five digits: 7 gives "part-00007.parquet". From 100000 on, the name grows
    // wider, and name order no longer matches index order.
    std::snprintf(buf, sizeof buf, "part-%05lld.parquet", static_cast<long long>(index));
    return buf;
}

std::string arrow_runtime_mismatch() {
    // Compares the loaded Arrow library's so_version with the one compiled in. An empty result
    // means they match.
    const arrow::BuildInfo& info = arrow::GetBuildInfo();
    if (info.so_version != KORVA_ARROW_SO_VERSION)
        return "the Arrow library loaded (" + info.full_so_version + ") is not the one built against (" +
               KORVA_ARROW_SO_VERSION + ")";
    return {};
}

void release_unused_memory() {
    // Returns the unused memory of Arrow's default pool to the system.
    arrow::default_memory_pool()->ReleaseUnused();
#ifdef __GLIBC__
    // What the C++ side of Parquet allocated (the footers of a merge, above
    // all) goes back too: glibc keeps freed memory in its arenas otherwise.
    malloc_trim(0);
#endif
}

}  // namespace recordkeeper
