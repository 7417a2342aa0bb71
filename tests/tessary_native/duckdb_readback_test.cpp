// Every file the store writes is read back by DuckDB: rows, column types,
// values, statistics, metadata and the Hive-style date partition.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/test_support.h"
#include "tessary_native/page_compression.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/tessary_support.h"
#include "tessary_native/time_text.h"

namespace qv::test {
namespace {

// One entry for each shape a value can take: number, boolean, text, array and plain null. They
// also cover a valid, a null and an unparsable source timestamp. Several tests below depend on the
// exact row, null and min/max counts that follow from these five entries, so a change here changes
// their expectations.
constexpr const char* kReadValues = R"({
  "temp": {"value": 21.5, "dataType": "Double", "sourceTimestamp": "2026-12-15T10:00:00.000Z",
           "serverTimestamp": "2026-12-15T10:00:00.100Z", "statusCode": "Good"},
  "running": {"value": true, "dataType": "Boolean", "sourceTimestamp": null,
              "serverTimestamp": null, "statusCode": "Good"},
  "batch": {"value": "B-17", "dataType": "String", "sourceTimestamp": "not a time",
            "serverTimestamp": null, "statusCode": "BadNodeIdUnknown"},
  "limits": [0, -0.5, 2],
  "missing": null
})";

std::string parquet_glob(const ScratchDir& dir) { return dir.file("**/*.parquet"); }

// Returns an empty array when the query fails, so callers go on to fail their own size or equality
// check. EXPECT is used because gtest's ASSERT macros cannot return from a function with a result.
nlohmann::json query(const std::string& sql) {
  QueryResult result = duckdb_query(sql);
  EXPECT_TRUE(result.ok) << result.error;
  return result.ok ? result.rows : nlohmann::json::array();
}

TEST(DuckDbReadBack, ReadValuesRowByRow) {
  QV_SKIP_WITHOUT_DUCKDB();
  ScratchDir dir;
  // The two clock readings bracket the call, so the stored run time can be checked without knowing
  // its exact value.
  const std::int64_t before = tessary::now_micros();
  StoreCall call = call_store({dir.file("ws"), "line-1", "Line One"}, kReadValues);
  const std::int64_t after = tessary::now_micros();
  ASSERT_EQ(call.rc, 1) << call.error;
  EXPECT_EQ(call.rows, 5u);
  EXPECT_EQ(call.status, "wrote 5 rows to '" + call.written_path + "'");
  // Listing the whole scratch directory, not just Parquet files, also proves that the call left no
  // temporary file beside its result.
  EXPECT_EQ(files_under(dir.path()), std::vector<std::filesystem::path>{call.written_path});

  // Times are cast to text so that 64-bit microsecond counts are compared exactly, whatever number
  // type the JSON would give them.
  const nlohmann::json rows = query(
      "SELECT name, value, value_text, status, pipeline_id, pipeline_label, "
      "epoch_us(source_time)::VARCHAR AS source_us, epoch_us(run_time)::VARCHAR AS run_us "
      "FROM read_parquet(" +
      sql_text(call.written_path) + ") ORDER BY name");
  // Numbers and booleans land in value (true becomes 1.0), strings and arrays in value_text, and
  // null leaves both empty. The source time is 10:00:00.000 in microseconds since 1970, taken from
  // sourceTimestamp and not from the server's 10:00:00.100. The unparsable "not a time" becomes
  // null without failing the call.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"name": "batch", "value": null, "value_text": "B-17", "status": "BadNodeIdUnknown",
     "source_us": null},
    {"name": "limits", "value": null, "value_text": "[0,-0.5,2]", "status": null,
     "source_us": null},
    {"name": "missing", "value": null, "value_text": null, "status": null, "source_us": null},
    {"name": "running", "value": 1.0, "value_text": null, "status": "Good", "source_us": null},
    {"name": "temp", "value": 21.5, "value_text": null, "status": "Good",
     "source_us": "1797328800000000"}
  ])");
  ASSERT_EQ(rows.size(), expected.size()) << rows.dump();
  std::string run_us;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].dump());
    // Only the keys named in the expectation are compared; the run time differs from call to call
    // and is checked separately.
    for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(rows[i][key], value) << key;
    EXPECT_EQ(rows[i]["pipeline_id"], "line-1");
    EXPECT_EQ(rows[i]["pipeline_label"], "Line One");
    if (i == 0) run_us = rows[i]["run_us"];
    EXPECT_EQ(rows[i]["run_us"], run_us) << "one run time per call";
  }
  const std::int64_t run_time = std::stoll(run_us);
  EXPECT_GE(run_time, before);
  EXPECT_LE(run_time, after);
  // The partition date and the time in the file name must both come from the run time stored in
  // the rows, so a call close to midnight cannot land under a different day than its rows say.
  EXPECT_NE(call.written_path.find("/ws/line-1/date=" + tessary::date_text(run_time) + "/part-" +
                                   tessary::compact_time_text(run_time) + "-"),
            std::string::npos)
      << call.written_path;
}

TEST(DuckDbReadBack, ColumnTypesAndRepetition) {
  QV_SKIP_WITHOUT_DUCKDB();
  ScratchDir dir;
  StoreCall call = call_store({dir.file("ws")}, kReadValues);
  ASSERT_EQ(call.rc, 1) << call.error;
  // The date column is not stored in the file: with hive_partitioning DuckDB derives it from the
  // date=... directory name and appends it last. There is no ORDER BY, so the comparison also
  // fixes the order of the columns.
  const nlohmann::json described =
      query("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet(" +
            sql_text(parquet_glob(dir)) + ", hive_partitioning = true))");
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"column_name": "run_time", "column_type": "TIMESTAMP WITH TIME ZONE"},
    {"column_name": "pipeline_id", "column_type": "VARCHAR"},
    {"column_name": "pipeline_label", "column_type": "VARCHAR"},
    {"column_name": "name", "column_type": "VARCHAR"},
    {"column_name": "value", "column_type": "DOUBLE"},
    {"column_name": "value_text", "column_type": "VARCHAR"},
    {"column_name": "source_time", "column_type": "TIMESTAMP WITH TIME ZONE"},
    {"column_name": "status", "column_type": "VARCHAR"},
    {"column_name": "date", "column_type": "DATE"}
  ])");
  EXPECT_EQ(described, expected);

  // parquet_schema also lists the root element, named schema, which the filter removes. REQUIRED
  // columns carry no nulls; the OPTIONAL ones need definition levels.
  const nlohmann::json schema =
      query("SELECT name, type, repetition_type, converted_type FROM parquet_schema(" +
            sql_text(call.written_path) + ") WHERE name <> 'schema' ORDER BY name");
  const nlohmann::json expected_schema = nlohmann::json::parse(R"([
    {"name": "name", "type": "BYTE_ARRAY", "repetition_type": "REQUIRED", "converted_type": "UTF8"},
    {"name": "pipeline_id", "type": "BYTE_ARRAY", "repetition_type": "REQUIRED",
     "converted_type": "UTF8"},
    {"name": "pipeline_label", "type": "BYTE_ARRAY", "repetition_type": "OPTIONAL",
     "converted_type": "UTF8"},
    {"name": "run_time", "type": "INT64", "repetition_type": "REQUIRED",
     "converted_type": "TIMESTAMP_MICROS"},
    {"name": "source_time", "type": "INT64", "repetition_type": "OPTIONAL",
     "converted_type": "TIMESTAMP_MICROS"},
    {"name": "status", "type": "BYTE_ARRAY", "repetition_type": "OPTIONAL",
     "converted_type": "UTF8"},
    {"name": "value", "type": "DOUBLE", "repetition_type": "OPTIONAL", "converted_type": null},
    {"name": "value_text", "type": "BYTE_ARRAY", "repetition_type": "OPTIONAL",
     "converted_type": "UTF8"}
  ])");
  EXPECT_EQ(schema, expected_schema);
}

TEST(DuckDbReadBack, StatisticsCodecAndWriterMetadata) {
  QV_SKIP_WITHOUT_DUCKDB();
  ScratchDir dir;
  StoreCall call = call_store({dir.file("ws"), "line-1"}, kReadValues);
  ASSERT_EQ(call.rc, 1) << call.error;
  const std::string file = sql_text(call.written_path);

  const nlohmann::json stats = query(
      "SELECT path_in_schema AS col, stats_min_value AS min, stats_max_value AS max, "
      "stats_null_count::VARCHAR AS nulls, compression, row_group_num_rows::VARCHAR AS rows "
      "FROM parquet_metadata(" +
      file + ") ORDER BY column_id");
  // parquet_metadata gives one row per column and row group, so eight rows mean eight columns in a
  // single row group.
  ASSERT_EQ(stats.size(), 8u) << stats.dump();
  // The list starts at the second column, pipeline_id. The value minimum is 1.0, from the boolean,
  // because the -0.5 inside limits is stored as text. In value_text "B-17" sorts before
  // "[0,-0.5,2]" since B has the lower byte value. Its three nulls are temp, running and missing.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"col": "pipeline_id", "min": "line-1", "max": "line-1", "nulls": "0"},
    {"col": "pipeline_label", "min": null, "max": null, "nulls": "5"},
    {"col": "name", "min": "batch", "max": "temp", "nulls": "0"},
    {"col": "value", "min": "1.0", "max": "21.5", "nulls": "3"},
    {"col": "value_text", "min": "B-17", "max": "[0,-0.5,2]", "nulls": "3"},
    {"col": "source_time", "nulls": "4"},
    {"col": "status", "min": "BadNodeIdUnknown", "max": "Good", "nulls": "2"}
  ])");
  for (std::size_t i = 0; i < stats.size(); ++i) {
    SCOPED_TRACE(stats[i].dump());
    // The expected codec is asked from the library, so the test holds for whichever codec the
    // build uses.
    EXPECT_EQ(stats[i]["compression"], tessary::page_codec_name());
    EXPECT_EQ(stats[i]["rows"], "5");
    if (i == 0) continue;  // run_time: the call's own time
    for (const auto& [key, value] : expected[i - 1].items()) EXPECT_EQ(stats[i][key], value);
  }
  // Column 6 is source_time. Only temp has a usable timestamp, so minimum and maximum must be that
  // one value.
  EXPECT_EQ(stats[6]["min"], stats[6]["max"]) << "one source time";

  const nlohmann::json kv =
      query("SELECT decode(key) AS key, decode(value) AS value FROM parquet_kv_metadata(" + file +
            ") ORDER BY key");
  EXPECT_EQ(kv, nlohmann::json::parse(R"([
    {"key": "tessary.layout_version", "value": "20"},
    {"key": "writer", "value": "qv_tessary_native version 1.1.0"}])"));
  const nlohmann::json created =
      query("SELECT created_by FROM parquet_file_metadata(" + file + ")");
  EXPECT_EQ(created,
            nlohmann::json::parse(R"([{"created_by": "qv_tessary_native version 1.1.0"}])"));
}

TEST(DuckDbReadBack, HivePartitionsAcrossPipelinesAndCalls) {
  QV_SKIP_WITHOUT_DUCKDB();
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  ASSERT_EQ(call_store({ws, "line-1"}, R"({"a": 1, "b": 2})").rc, 1);
  // An array of objects adds the members of each object, so this call stores two rows under the
  // same name. With the call before it, line-1 has four rows that sum to 1 + 2 + 3 + 4 = 10.
  ASSERT_EQ(call_store({ws, "line-1"}, R"([{"a": 3}, {"a": 4}])").rc, 1);
  // The id has a space and a non-ASCII letter; it must come back unchanged from the pipeline_id
  // column.
  StoreCall other = call_store({ws, "Linie Süd", "Süd"}, R"({"a": 10})");
  ASSERT_EQ(other.rc, 1) << other.error;
  EXPECT_EQ(files_under(dir.path()).size(), 3u);

  // The glob reads the files of both pipelines as one table. "Linie Süd" comes first because the
  // sort is by bytes and a capital L precedes a small one.
  const nlohmann::json rows = query(
      "SELECT pipeline_id, date::VARCHAR AS date, count(*)::VARCHAR AS n, sum(value) AS total, "
      "min(pipeline_label) AS label FROM read_parquet(" +
      sql_text(parquet_glob(dir)) +
      ", hive_partitioning = true) GROUP BY ALL ORDER BY pipeline_id");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // Skips the five characters of "date=" and takes the ten of YYYY-MM-DD.
  const std::string date = other.written_path.substr(other.written_path.find("date=") + 5, 10);
  EXPECT_EQ(rows[0], (nlohmann::json{{"pipeline_id", "Linie Süd"},
                                     {"date", date},
                                     {"n", "1"},
                                     {"total", 10.0},
                                     {"label", "Süd"}}));
  EXPECT_EQ(rows[1]["pipeline_id"], "line-1");
  EXPECT_EQ(rows[1]["n"], "4");
  EXPECT_EQ(rows[1]["total"], 10.0);
  EXPECT_EQ(rows[1]["label"], nullptr);
}

// Many rows with nulls in changing patterns: long runs and short mixes of
// definition levels, read back by a reader that decodes them on its own.
TEST(DuckDbReadBack, ManyRowsWithNullPatterns) {
  QV_SKIP_WITHOUT_DUCKDB();
  // The ordered type keeps insertion order, so the rows are sent as m0, m1, m2 and so on. A
  // sorting object would put m10 before m2 and break up the null stretches.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  double sum = 0;
  int numbers = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "m" + std::to_string(i);
    const bool in_null_stretch = (i / 100) % 3 == 1;  // 100-row stretches of nulls
    // Nulls take precedence over texts: row 150 is a multiple of 5 but lies in the stretch 100 to
    // 199, so it is null. Outside the stretches each seventh row, such as 3 or 10, is null, which
    // gives short mixes.
    if (in_null_stretch || i % 7 == 3) {
      data[name] = nullptr;
    } else if (i % 5 == 0) {
      data[name] = "t" + std::to_string(i);
    } else {
      data[name] = i * 0.5;
      // Multiples of 0.5 of this size add up without rounding, so the total does not depend on the
      // order in which DuckDB sums them.
      sum += i * 0.5;
      ++numbers;
    }
  }
  ScratchDir dir;
  StoreCall call = call_store({dir.file("ws")}, data.dump());
  ASSERT_EQ(call.rc, 1) << call.error;
  EXPECT_EQ(call.rows, 2000u);
  const nlohmann::json rows = query(
      "SELECT count(*)::VARCHAR AS n, count(value)::VARCHAR AS numbers, sum(value) AS total, "
      "count(value_text)::VARCHAR AS texts, "
      "count(*) FILTER (WHERE value IS NULL AND value_text IS NULL)::VARCHAR AS nulls "
      "FROM read_parquet(" +
      sql_text(call.written_path) + ")");
  ASSERT_EQ(rows.size(), 1u);
  int texts = 0;
  for (const auto& [name, value] : data.items()) texts += value.is_string() ? 1 : 0;
  EXPECT_EQ(rows[0]["n"], "2000");
  EXPECT_EQ(rows[0]["numbers"], std::to_string(numbers));
  EXPECT_DOUBLE_EQ(rows[0]["total"].get<double>(), sum);
  EXPECT_EQ(rows[0]["texts"], std::to_string(texts));
  EXPECT_EQ(rows[0]["nulls"], std::to_string(2000 - numbers - texts));

  // Row order and per-row nulls, not just the counts.
  const nlohmann::json spots =
      query("SELECT name, value, value_text FROM read_parquet(" + sql_text(call.written_path) +
            ") WHERE name IN ('m0', 'm1', 'm3', 'm150', 'm1999')  ORDER BY name");
  nlohmann::json expected_spots = nlohmann::json::array();
  // The names are in text order to match the query's ORDER BY: m150 and m1999 come before m3. They
  // cover a text (m0), a number (m1), a lone null (m3) and two null stretches, one of which ends
  // with the last row.
  for (const char* name : {"m0", "m1", "m150", "m1999", "m3"}) {
    const auto& value = data[name];
    expected_spots.push_back(
        {{"name", name},
         {"value", value.is_number() ? nlohmann::json(value.get<double>()) : nlohmann::json()},
         {"value_text",
          value.is_string() ? nlohmann::json(value.get<std::string>()) : nlohmann::json()}});
  }
  EXPECT_EQ(spots, expected_spots);
}

// The input uses the bare words Infinity, -Infinity and NaN, which standard JSON does not allow.
// They are kept as text with a null value, so aggregates over value see finite numbers only.
TEST(DuckDbReadBack, NonFiniteValuesKeepTheirWord) {
  QV_SKIP_WITHOUT_DUCKDB();
  ScratchDir dir;
  StoreCall call = call_store({dir.file("ws")},
                              R"({"mean": Infinity, "min": -Infinity, "nan": NaN, "ok": 1.5})");
  ASSERT_EQ(call.rc, 1) << call.error;
  const nlohmann::json rows = query("SELECT name, value, value_text FROM read_parquet(" +
                                    sql_text(call.written_path) + ") ORDER BY name");
  EXPECT_EQ(rows, nlohmann::json::parse(R"([
    {"name": "mean", "value": null, "value_text": "Infinity"},
    {"name": "min", "value": null, "value_text": "-Infinity"},
    {"name": "nan", "value": null, "value_text": "NaN"},
    {"name": "ok", "value": 1.5, "value_text": null}])"));
}

// A merged day as DuckDB sees it: one sorted file, dictionary-encoded
// repetitive texts, statistics, and the record of what it replaced.
TEST(DuckDbReadBack, MergedFilesAreSortedAndDictionaryEncoded) {
  QV_SKIP_WITHOUT_DUCKDB();
  ScratchDir dir;
  const std::string ws = dir.file("ws");
  // Two full tiers: one file of tier 2.
  constexpr std::size_t kCalls = tessary::kFanIn * tessary::kFanIn;
  // The calls run one after another, so merging is driven by the writes alone. The last call fills
  // the last first-tier group and with it the second tier, which is why a single file remains.
  for (std::size_t c = 0; c < kCalls; ++c) ASSERT_EQ(write_call(ws, c).rc, 1);
  const std::vector<std::filesystem::path> files = parquet_files_under(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string file = sql_text(files[0].string());

  const nlohmann::json encodings = query(
      "SELECT path_in_schema AS col, encodings, stats_min_value AS min, stats_max_value AS max, "
      "row_group_num_rows::VARCHAR AS rows FROM parquet_metadata(" +
      file + ") ORDER BY column_id");
  ASSERT_EQ(encodings.size(), 8u) << encodings.dump();
  // Columns 1 to 3 are pipeline_id, pipeline_label and name, whose texts repeat from call to call.
  for (int column : {1, 2, 3}) {
    SCOPED_TRACE(encodings[column].dump());
    EXPECT_NE(encodings[column]["encodings"].get<std::string>().find("RLE_DICTIONARY"),
              std::string::npos);
  }
  EXPECT_EQ(encodings[3]["min"], "call");
  EXPECT_EQ(encodings[3]["max"], "stddev");
  // Each call stores six rows, and having them all in one row group is what lets the statistics
  // above describe the whole file.
  EXPECT_EQ(encodings[0]["rows"], std::to_string(6 * kCalls));

  // Compares each row with the one before it in physical file order, by name and then run time.
  // The first row has no predecessor, so lag yields null and coalesce counts it as ordered.
  const nlohmann::json order = query(
      "SELECT bool_and(ordered)::VARCHAR AS sorted FROM (SELECT coalesce((name, run_time) >= "
      "lag((name, run_time)) OVER (ORDER BY file_row_number), true) AS ordered "
      "FROM read_parquet(" +
      file + ", file_row_number = true))");
  EXPECT_EQ(order, nlohmann::json::parse(R"([{"sorted": "true"}])"));

  const nlohmann::json kv =
      query("SELECT decode(key) AS key, decode(value) AS value FROM parquet_kv_metadata(" + file +
            ") WHERE decode(key) IN ('tessary.calls', 'tessary.sort') ORDER BY key");
  EXPECT_EQ(kv,
            nlohmann::json::array({{{"key", "tessary.calls"}, {"value", std::to_string(kCalls)}},
                                   {{"key", "tessary.sort"}, {"value", "name,run_time"}}}));
  // The metadata could claim the right number of calls while rows were lost or doubled, so the
  // rows themselves are counted as well.
  const CallCensus census = duckdb_call_census(dir.path());
  EXPECT_EQ(census.calls.size(), kCalls);
  EXPECT_EQ(census.rows, 6 * kCalls);
}

}  // namespace
}  // namespace qv::test
