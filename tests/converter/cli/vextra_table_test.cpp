// The converter's option table as data, and every row applied and stored.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vextra.h"

namespace {

// The order counts: entry i is compared with row 32 + i of the real table. A new row needs its
// name at the same place here, and the totals in the tests below change with it.
const char *const converter_rows[] = {
    "f", "y", "n", "ignore_unknown", "copy_unknown", "recast_media", "c", "codec", "pre", "map",
    "map_metadata", "map_chapters", "t", "to", "fs", "ss", "sseof", "seek_timestamp",
    "accurate_seek", "isync", "itsoffset", "itsscale", "timestamp", "metadata", "program",
    "stream_group", "dframes", "benchmark", "benchmark_all", "progress", "stdin", "timelimit",
    "dump", "hex", "re", "readrate", "readrate_initial_burst", "readrate_catchup", "target",
    "frame_drop_threshold", "copyts", "start_at_zero", "copytb", "shortest",
    "shortest_buf_duration", "bitexact", "dts_delta_threshold", "dts_error_threshold", "xerror",
    "abort_on", "copyinkf", "copypriorss", "frames", "tag", "q", "qscale", "profile", "filter",
    "filter_threads", "filter_buffered_frames", "reinit_filter", "drop_changed",
    "filter_complex", "filter_complex_threads", "lavfi", "print_graphs", "print_graphs_file",
    "print_graphs_format", "auto_conversion_filters", "stats", "stats_period", "attach",
    "dump_attachment", "stream_loop", "debug_ts", "max_error_rate", "discard", "disposition",
    "thread_queue_size", "find_stream_info", "bits_per_raw_sample", "stats_enc_pre",
    "stats_enc_post", "stats_mux_pre", "stats_enc_pre_fmt", "stats_enc_post_fmt",
    "stats_mux_pre_fmt", "vframes", "r", "fpsmax", "s", "aspect", "pix_fmt", "display_rotation",
    "display_hflip", "display_vflip", "mastering_display", "content_light", "vn", "rc_override",
    "vcodec", "timecode", "pass", "passlogfile", "vstats", "vstats_file", "vstats_version", "vf",
    "intra_matrix", "inter_matrix", "chroma_intra_matrix", "vtag", "fps_mode", "force_fps",
    "streamid", "force_key_frames", "b", "hwaccel", "hwaccel_device", "hwaccel_output_format",
    "hwaccels", "autorotate", "autoscale", "apply_cropping", "fix_sub_duration_heartbeat",
    "aframes", "aq", "ar", "ac", "an", "acodec", "ab", "apad", "atag", "sample_fmt",
    "channel_layout", "ch_layout", "af", "guess_layout_max", "sn", "scodec", "stag",
    "fix_sub_duration", "canvas_size", "muxdelay", "muxpreload", "sdp_file", "time_base",
    "enc_time_base", "bsf", "apre", "vpre", "spre", "fpre", "max_muxing_queue_size",
    "muxing_queue_data_threshold", "dcodec", "dn", "qsv_device", "init_hw_device",
    "filter_hw_device",
};

// Walks the table up to the row with a null name and returns the first exact match. An unknown
// name gives null, so callers assert on the result before they read from it.
const CmdOptionDef *row(const char *name)
{
    for (const CmdOptionDef *po = vextra_options; po->name; po++)
        if (!strcmp(po->name, name))
            return po;
    return nullptr;
}

// Pins the layout of the table. Other tests here start at index 32 to skip the common rows, and
// they would look at the wrong rows if this layout changed.
TEST(VextraTable, HasTheCommonRowsThenTheConverterRowsInOrder)
{
    int n = 0;
    while (vextra_options[n].name)
        n++;
    // 193 is the 32 common rows plus the 161 rows of the converter. The assertion also keeps the
    // fixed loops below within the table.
    ASSERT_EQ(n, 193);
    for (int i = 0; i < 32; i++)
        EXPECT_STREQ(vextra_options[i].name, common_option_rows[i].name) << i;
    ASSERT_EQ(sizeof(converter_rows) / sizeof(converter_rows[0]), 161u);
    for (int i = 0; i < 161; i++)
        EXPECT_STREQ(vextra_options[32 + i].name, converter_rows[i]) << i;
    // insert() returns false in `second` for a name that is already there. A duplicate would be
    // unreachable for a search that stops at the first match, as row() does.
    std::set<std::string> names;
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(names.insert(vextra_options[i].name).second) << vextra_options[i].name;
}

TEST(VextraTable, PassesTheToolkitTableRules)
{
    option_table_check(vextra_options); // aborts on a broken rule
    // The check reports a broken rule by ending the process, so reaching this statement is the
    // whole result of the test.
    SUCCEED();
}

// What is expected of one global row. The help text is part of the check, so a change of wording
// has to be made in both places.
struct GlobalRow {
    const char *name;
    int type;
    uint32_t flags; // besides the type's own
    const char *help;
};

// The flags are compared for equality, not by mask, so a flag too many fails just as a missing one
// does.
TEST(VextraTable, GlobalRowsHaveTheirTypesFlagsAndHelpTexts)
{
    // Handler rows name OPTF_TAKES_ARG when they want an argument, as vstats_file does and vstats
    // does not. Value rows such as copytb leave it out, since their type already says so.
    const GlobalRow rows[] = {
        { "y", OPT_TYPE_BOOL, 0, "overwrite output files" },
        { "n", OPT_TYPE_BOOL, 0, "never overwrite output files" },
        { "ignore_unknown", OPT_TYPE_BOOL, OPTF_EXPERT, "Ignore unknown stream types" },
        { "copy_unknown", OPT_TYPE_BOOL, OPTF_EXPERT, "Copy unknown stream types" },
        { "recast_media", OPT_TYPE_BOOL, OPTF_EXPERT,
          "allow recasting stream type in order to force a decoder of different media type" },
        { "benchmark", OPT_TYPE_BOOL, OPTF_EXPERT, "add timings for benchmarking" },
        { "benchmark_all", OPT_TYPE_BOOL, OPTF_EXPERT, "add timings for each task" },
        { "progress", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "write program-readable progress information" },
        { "stdin", OPT_TYPE_BOOL, OPTF_EXPERT, "enable or disable interaction on standard input" },
        { "timelimit", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "set max runtime in seconds in CPU user time" },
        { "dump", OPT_TYPE_BOOL, OPTF_EXPERT, "dump each input packet" },
        { "hex", OPT_TYPE_BOOL, OPTF_EXPERT, "when dumping packets, also dump the payload" },
        { "frame_drop_threshold", OPT_TYPE_FLOAT, OPTF_EXPERT, "frame drop threshold" },
        { "copyts", OPT_TYPE_BOOL, OPTF_EXPERT, "copy timestamps" },
        { "start_at_zero", OPT_TYPE_BOOL, OPTF_EXPERT,
          "shift input timestamps to start at 0 when using copyts" },
        { "copytb", OPT_TYPE_INT, OPTF_EXPERT, "copy input stream time base when stream copying" },
        { "dts_delta_threshold", OPT_TYPE_FLOAT, OPTF_EXPERT,
          "timestamp discontinuity delta threshold" },
        { "dts_error_threshold", OPT_TYPE_FLOAT, OPTF_EXPERT, "timestamp error delta threshold" },
        { "xerror", OPT_TYPE_BOOL, OPTF_EXPERT, "exit on error" },
        { "abort_on", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "abort on the specified condition flags" },
        { "filter_threads", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "number of non-complex filter threads" },
        { "filter_buffered_frames", OPT_TYPE_INT, OPTF_EXPERT,
          "maximum number of buffered frames in a filter graph" },
        { "filter_complex", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "create a complex filtergraph" },
        { "filter_complex_threads", OPT_TYPE_INT, OPTF_EXPERT,
          "number of threads for -filter_complex" },
        { "lavfi", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG, "create a complex filtergraph" },
        { "print_graphs", OPT_TYPE_BOOL, 0, "print execution graph data to stderr" },
        { "print_graphs_file", OPT_TYPE_STRING, 0,
          "write execution graph data to the specified file" },
        { "print_graphs_format", OPT_TYPE_STRING, 0,
          "set the output printing format (available formats are: default, compact, csv, "
          "flat, ini, json, xml, mermaid, mermaidhtml)" },
        { "auto_conversion_filters", OPT_TYPE_BOOL, OPTF_EXPERT,
          "enable automatic conversion filters globally" },
        { "stats", OPT_TYPE_BOOL, 0, "print progress report during encoding" },
        { "stats_period", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "set the period at which vextra updates stats and -progress output" },
        { "debug_ts", OPT_TYPE_BOOL, OPTF_EXPERT, "print timestamp debugging info" },
        { "max_error_rate", OPT_TYPE_FLOAT, OPTF_EXPERT,
          "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which vextra "
          "returns an error instead of success." },
        { "vstats", OPT_TYPE_FUNC, OPTF_VIDEO | OPTF_EXPERT, "dump video coding statistics to file" },
        { "vstats_file", OPT_TYPE_FUNC, OPTF_VIDEO | OPTF_EXPERT | OPTF_TAKES_ARG,
          "dump video coding statistics to file" },
        { "vstats_version", OPT_TYPE_INT, OPTF_VIDEO | OPTF_EXPERT,
          "Version of the vstats format to use." },
        { "hwaccels", OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT, "show available HW acceleration methods" },
        { "sdp_file", OPT_TYPE_FUNC, OPTF_OUTPUT | OPTF_EXPERT | OPTF_TAKES_ARG,
          "specify a file in which to print sdp information" },
        { "qsv_device", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)" },
        { "init_hw_device", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "initialise hardware device" },
        { "filter_hw_device", OPT_TYPE_FUNC, OPTF_EXPERT | OPTF_TAKES_ARG,
          "set hardware device used when filtering" },
    };
    // Together with the 120 per-file rows counted at the end, these 41 make up the 161 converter
    // rows. A new global row that is missing here therefore shows up in the totals.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), 41u);
    for (const GlobalRow &g : rows) {
        const CmdOptionDef *po = row(g.name);
        // Asserted and not just expected, because the lines that follow read through the pointer.
        ASSERT_TRUE(po) << g.name;
        EXPECT_EQ(po->type, g.type) << g.name;
        EXPECT_EQ(po->flags, g.flags) << g.name;
        EXPECT_STREQ(po->help_text, g.help) << g.name;
    }
    // Everything else is per file.
    int per_file = 0;
    for (int i = 32; vextra_options[i].name; i++)
        per_file += !!(vextra_options[i].flags & OPTF_PER_FILE);
    EXPECT_EQ(per_file, 120);
}

// Each set is tested in both directions: a row in the set must have the flag, and a per-file row
// outside it must not. A row in no media set, such as "map", must carry no media flag.
TEST(VextraTable, ExpertAndMediaGroupingOfPerFileRows)
{
    // The exceptions are listed here, since most per-file rows are for experts. A new row without
    // OPTF_EXPERT has to be added.
    const std::set<std::string> not_expert = { "f", "c", "t", "to", "ss", "metadata", "filter",
                                               "r", "s", "aspect", "vn", "vcodec", "vf", "b",
                                               "aq", "ar", "ac", "an", "acodec", "ab", "af",
                                               "sn", "scodec", "dn" };
    // The media sets may overlap: "s" stands here and among the subtitle rows, and so must have
    // both flags.
    const std::set<std::string> video = {
        "vframes", "r", "fpsmax", "s", "aspect", "pix_fmt", "display_rotation", "display_hflip",
        "display_vflip", "mastering_display", "content_light", "vn", "rc_override", "vcodec",
        "timecode", "pass", "passlogfile", "vf", "intra_matrix", "inter_matrix",
        "chroma_intra_matrix", "vtag", "fps_mode", "force_fps", "streamid", "force_key_frames",
        "b", "hwaccel", "hwaccel_device", "hwaccel_output_format", "autorotate", "autoscale",
        "apply_cropping", "fix_sub_duration_heartbeat", "vpre" };
    const std::set<std::string> audio = { "aframes", "aq", "ar", "ac", "an", "acodec", "ab",
                                          "apad", "atag", "sample_fmt", "channel_layout",
                                          "ch_layout", "af", "guess_layout_max", "apre" };
    const std::set<std::string> subtitle = { "s", "sn", "scodec", "stag", "fix_sub_duration",
                                             "canvas_size", "spre" };
    const std::set<std::string> data = { "dcodec", "dn" };
    for (int i = 32; vextra_options[i].name; i++) {
        const CmdOptionDef *po = &vextra_options[i];
        // Global rows are passed over. Their flags are compared in full by the test above.
        if (!(po->flags & OPTF_PER_FILE))
            continue;
        std::string n = po->name;
        // The negation turns the flag test round to fit the set, which holds the rows without the
        // flag.
        EXPECT_EQ(!(po->flags & OPTF_EXPERT), not_expert.count(n) > 0) << n;
        EXPECT_EQ(!!(po->flags & OPTF_VIDEO), video.count(n) > 0) << n;
        EXPECT_EQ(!!(po->flags & OPTF_AUDIO), audio.count(n) > 0) << n;
        EXPECT_EQ(!!(po->flags & OPTF_SUBTITLE), subtitle.count(n) > 0) << n;
        EXPECT_EQ(!!(po->flags & OPTF_DATA), data.count(n) > 0) << n;
        // A per-file row has to say where it can be used. With none of the three flags it would
        // belong to neither an input, an output nor a decoder.
        EXPECT_TRUE(po->flags & (OPTF_INPUT | OPTF_OUTPUT | OPTF_DECODER)) << n;
    }
}

// The links between names are stored at both ends: the canonical row lists its alternatives, and
// each alternative names its canonical row. Both ends are checked, as one could be edited without
// the other.
TEST(VextraTable, AlternativeAndCanonicalNames)
{
    // The alternatives are compared as vectors, so their order in the table counts as well.
    const std::map<std::string, std::vector<std::string>> alts = {
        { "codec", { "c", "acodec", "vcodec", "scodec", "dcodec" } },
        { "pre", { "apre", "vpre", "spre" } },
        { "frames", { "aframes", "vframes", "dframes" } },
        { "tag", { "atag", "vtag", "stag" } },
        { "qscale", { "q" } },
        { "filter", { "af", "vf" } },
        { "channel_layout", { "ch_layout" } },
    };
    int canon_rows = 0;
    for (const auto &[canon, list] : alts) {
        const CmdOptionDef *po = row(canon.c_str());
        // The flag says which member of `alt` holds the data, so it is asserted before the list is
        // read. The same goes for the canonical name below.
        ASSERT_TRUE(po && (po->flags & OPTF_HAS_ALT)) << canon;
        std::vector<std::string> got;
        // The list of alternatives has no count and ends with a null pointer.
        for (const char *const *a = po->alt.alt_names; *a; a++)
            got.push_back(*a);
        EXPECT_EQ(got, list) << canon;
        for (const std::string &alt : list) {
            const CmdOptionDef *pa = row(alt.c_str());
            ASSERT_TRUE(pa && (pa->flags & OPTF_HAS_CANON)) << alt;
            EXPECT_STREQ(pa->alt.canon_name, canon.c_str()) << alt;
        }
    }
    // fpre names "pre" as its canonical row, but "pre" does not list it among its alternatives. It
    // therefore has no place in the map above and is checked by itself.
    const CmdOptionDef *fpre = row("fpre");
    ASSERT_TRUE(fpre->flags & OPTF_HAS_CANON);
    EXPECT_STREQ(fpre->alt.canon_name, "pre");
    for (int i = 0; vextra_options[i].name; i++)
        canon_rows += !!(vextra_options[i].flags & OPTF_HAS_CANON);
    // The lists above hold 5 + 3 + 3 + 3 + 1 + 2 + 1 = 18 alternatives, and fpre makes 19. Another
    // row with a canonical name would break the sum.
    EXPECT_EQ(canon_rows, 19);
}

// ---------------------------------------------------------------------------
// Every value row of the table stores what it is given.

struct TableFixture : ::testing::Test {
    // Zeroed, so both dictionaries start as null, which is what an empty AVDictionary is.
    CmdOptionGroup group{};
    PerFileOptions o;
    LogCapture log;
    // The reset fills in the defaults and ties the record to the group. A record must go through
    // it before an option is applied.
    void SetUp() override { per_file_options_reset(&o, &group); }
    void TearDown() override
    {
        // The record is released before the dictionaries of the group it points to.
        per_file_options_release(&o);
        av_dict_free(&group.codec_dict);
        av_dict_free(&group.format_dict);
    }
};

// A value that every type accepts, and how it reads back.
const char *sample_value(int type)
{
    // 2.25 has an exact binary form, so it reads back without rounding as float and as double. The
    // default "7" also goes to boolean rows, where the stored value is 1 all the same.
    switch (type) {
    case OPT_TYPE_STRING: return "some text";
    case OPT_TYPE_TIME: return "1.5";
    case OPT_TYPE_FLOAT:
    case OPT_TYPE_DOUBLE: return "2.25";
    default: return "7";
    }
}

// Goes through the table itself and not a list of names, so a new row that stores into the record
// is tested without any change but the final count.
TEST_F(TableFixture, EveryPerFileValueRowIsStoredInTheRecord)
{
    int checked = 0;
    for (const CmdOptionDef *po = vextra_options; po->name; po++) {
        // Rows with this flag hold an offset into PerFileOptions. Handler rows and rows with a
        // global target have no field to look at here.
        if (!(po->flags & OPTF_OFFSET))
            continue;
        // A fresh record for each row. Several rows share one list, and without the reset a second
        // one would find nb_opt at 2.
        per_file_options_release(&o);
        per_file_options_reset(&o, &group);
        std::string name = po->name;
        // Rows that take a specifier get one, so that the text stored with the value can be
        // checked too.
        if (po->flags & OPTF_PER_SPEC)
            name += ":v";
        int ret = option_parse_one(&o, name.c_str(), sample_value(po->type), vextra_options);
        // The result is 0 or 1 depending on whether the argument was used, so the check is for any
        // result that is not an error.
        ASSERT_GE(ret, 0) << name << "\n" << log.dump();
        // The offset counts in bytes, hence the cast of the record to a byte pointer before the
        // addition.
        const uint8_t *dst = (const uint8_t *)&o + po->u.offset;
        if (po->flags & OPTF_PER_SPEC) {
            auto *sol = (const StreamSpecifiedValueList *)dst;
            ASSERT_EQ(sol->nb_opt, 1) << name;
            EXPECT_STREQ(sol->opt[0].spec_text, "v") << name;
            // An alternative row stores into the list of its canonical row, and the list's `def`
            // must then name the canonical row, whichever name was used.
            const char *canon = (po->flags & OPTF_HAS_CANON) ? po->alt.canon_name : po->name;
            EXPECT_STREQ(sol->def->name, canon) << name;
            // For per-stream rows the text "v" must also have been parsed into a stream specifier.
            // For the other rows with a specifier the text is all that is checked.
            if (po->flags & OPTF_PER_STREAM) {
                EXPECT_EQ(sol->opt[0].spec.media_type, AVMEDIA_TYPE_VIDEO) << name;
            }
            // The type kept in the list tells a reader which member of `value` is valid, so it is
            // checked along with the value.
            switch (po->type) {
            case OPT_TYPE_STRING:
                EXPECT_STREQ((const char *)sol->opt[0].value.str, "some text") << name;
                EXPECT_EQ(sol->type, OPT_TYPE_STRING);
                break;
            case OPT_TYPE_BOOL: // a boolean row written by name stores 1
                EXPECT_EQ(sol->opt[0].value.i, 1) << name;
                EXPECT_EQ(sol->type, OPT_TYPE_INT);
                break;
            case OPT_TYPE_INT:
                EXPECT_EQ(sol->opt[0].value.i, 7) << name;
                EXPECT_EQ(sol->type, OPT_TYPE_INT);
                break;
            case OPT_TYPE_INT64:
                EXPECT_EQ(sol->opt[0].value.i64, 7) << name;
                EXPECT_EQ(sol->type, OPT_TYPE_INT64);
                break;
            case OPT_TYPE_DOUBLE:
                EXPECT_DOUBLE_EQ(sol->opt[0].value.dbl, 2.25) << name;
                EXPECT_EQ(sol->type, OPT_TYPE_DOUBLE);
                break;
            // A row of a type not handled above fails here, so it cannot pass without its value
            // having been compared.
            default: ADD_FAILURE() << "unexpected per-stream type for " << name;
            }
        } else {
            switch (po->type) {
            // dst is the address of the field, and for a text row the field is itself a pointer,
            // hence the extra level.
            case OPT_TYPE_STRING: EXPECT_STREQ(*(char *const *)dst, "some text") << name; break;
            case OPT_TYPE_BOOL: EXPECT_EQ(*(const int *)dst, 1) << name; break;
            case OPT_TYPE_INT: EXPECT_EQ(*(const int *)dst, 7) << name; break;
            case OPT_TYPE_INT64: EXPECT_EQ(*(const int64_t *)dst, 7) << name; break;
            // Times are stored in microseconds: "1.5" becomes 1500000.
            case OPT_TYPE_TIME: EXPECT_EQ(*(const int64_t *)dst, 1500000) << name; break;
            case OPT_TYPE_FLOAT: EXPECT_FLOAT_EQ(*(const float *)dst, 2.25f) << name; break;
            case OPT_TYPE_DOUBLE: EXPECT_DOUBLE_EQ(*(const double *)dst, 2.25) << name; break;
            default: ADD_FAILURE() << name;
            }
        }
        checked++;
    }
    // Guards the loop itself. A row that lost its OPTF_OFFSET flag would be skipped in silence,
    // and this total would drop below 93.
    EXPECT_EQ(checked, 93);
}

// No option is applied here, so these are the values that code reading the record sees when the
// user gave nothing.
TEST_F(TableFixture, DefaultsOfAFreshRecord)
{
    // A start time of 0 is a real request, so "not given" needs a value of its own.
    EXPECT_EQ(o.start_time, AV_NOPTS_VALUE);
    EXPECT_EQ(o.start_time_eof, AV_NOPTS_VALUE);
    // The limits default to the largest value of their type, which leaves small numbers and 0 free
    // to be given by the user.
    EXPECT_EQ(o.recording_time, INT64_MAX);
    EXPECT_EQ(o.stop_time, INT64_MAX);
    EXPECT_EQ(o.limit_filesize, INT64_MAX);
    EXPECT_EQ(o.chapters_input_file, INT_MAX);
    EXPECT_EQ(o.accurate_seek, 1);
    // Inputs are counted from 0, so -1 can stand for no reference input.
    EXPECT_EQ(o.input_sync_ref, -1);
    EXPECT_EQ(o.find_stream_info, 1);
    EXPECT_FLOAT_EQ(o.mux_max_delay, 0.7f);
    EXPECT_FLOAT_EQ(o.shortest_buf_duration, 10.0f);
    // The record keeps a pointer to the group and not a copy, so the group has to live at least as
    // long as the record.
    EXPECT_EQ(o.g, &group);
}

// The media letter comes from the alias when no specifier is given, so "vcodec mpeg4" is stored in
// codec_names under "v", as "codec:v mpeg4" would be.
TEST_F(TableFixture, AliasesStoreUnderTheCanonicalRowWithTheirMediaType)
{
    struct Case {
        const char *opt, *arg;
        // The offset picks the list to look in. This makes a row fail if its option was stored in
        // some other list, since the one named here would then be empty.
        size_t list_offset;
        const char *spec;
    } cases[] = {
        { "vcodec", "mpeg4", offsetof(PerFileOptions, codec_names), "v" },
        { "acodec", "aac", offsetof(PerFileOptions, codec_names), "a" },
        { "scodec", "subrip", offsetof(PerFileOptions, codec_names), "s" },
        { "dcodec", "copy", offsetof(PerFileOptions, codec_names), "d" },
        { "vframes", "10", offsetof(PerFileOptions, max_frames), "v" },
        { "aframes", "11", offsetof(PerFileOptions, max_frames), "a" },
        { "dframes", "12", offsetof(PerFileOptions, max_frames), "d" },
        { "vf", "scale=2:2", offsetof(PerFileOptions, filters), "v" },
        { "af", "anull", offsetof(PerFileOptions, filters), "a" },
        { "vtag", "xvid", offsetof(PerFileOptions, codec_tags), "v" },
        { "atag", "mp4a", offsetof(PerFileOptions, codec_tags), "a" },
        { "stag", "tx3g", offsetof(PerFileOptions, codec_tags), "s" },
        { "aq", "3", offsetof(PerFileOptions, qscale), "a" },
        { "qscale", "4", offsetof(PerFileOptions, qscale), "v" },
        { "qscale:a", "5", offsetof(PerFileOptions, qscale), "a" },
        { "ch_layout", "stereo", offsetof(PerFileOptions, audio_ch_layouts), "" },
    };
    for (const Case &c : cases) {
        per_file_options_release(&o);
        per_file_options_reset(&o, &group);
        // Cleared so that the dump of a failed case shows the messages of that option alone.
        log.clear();
        ASSERT_GE(option_parse_one(&o, c.opt, c.arg, vextra_options), 0) << c.opt << log.dump();
        auto *sol = (const StreamSpecifiedValueList *)((const uint8_t *)&o + c.list_offset);
        ASSERT_EQ(sol->nb_opt, 1) << c.opt;
        EXPECT_STREQ(sol->opt[0].spec_text, c.spec) << c.opt;
    }
}

// The options record is passed along, but these rows write through the address in their own
// `target`, which points at a process-wide variable.
TEST_F(TableFixture, EveryGlobalValueRowWritesItsVariable)
{
    GlobalOptions go{};
    int checked = 0;
    // The 32 common rows come first in the table and are left out.
    for (const CmdOptionDef *po = vextra_options + 32; po->name; po++) {
        // What remains are rows that store a value straight into a variable. Handler rows have
        // their own tests, as there is no single variable to compare.
        if (po->type == OPT_TYPE_FUNC || (po->flags & OPTF_OFFSET))
            continue;
        // Every global value row here is an int, a float or a text.
        const size_t size = po->type == OPT_TYPE_STRING ? sizeof(char *) : sizeof(int);
        // Lets one size serve both int and float rows when the old bytes are copied out and back.
        static_assert(sizeof(float) == sizeof(int));
        unsigned char saved[sizeof(char *)];
        // The old value is saved as raw bytes, so that one piece of code can restore any of the
        // types without knowing which it is.
        memcpy(saved, po->u.target, size);
        int ret = option_parse_one(&go, po->name, sample_value(po->type), vextra_options);
        ASSERT_GE(ret, 0) << po->name << log.dump();
        switch (po->type) {
        case OPT_TYPE_BOOL: EXPECT_EQ(*(int *)po->u.target, 1) << po->name; break;
        case OPT_TYPE_INT: EXPECT_EQ(*(int *)po->u.target, 7) << po->name; break;
        case OPT_TYPE_FLOAT: EXPECT_FLOAT_EQ(*(float *)po->u.target, 2.25f) << po->name; break;
        case OPT_TYPE_STRING:
            EXPECT_STREQ(*(char **)po->u.target, "some text") << po->name;
            // Frees the copy that the option made and leaves the variable null.
            av_freep((char **)po->u.target);
            break;
        default: ADD_FAILURE() << "unexpected global type for " << po->name;
        }
        // Text rows are not restored from the saved bytes: av_freep has just left null there, and
        // writing an old pointer back could bring back one that is no longer valid.
        if (po->type != OPT_TYPE_STRING)
            memcpy(po->u.target, saved, size);
        checked++;
    }
    // By type these are 17 boolean, 4 int, 4 float and 2 text rows.
    EXPECT_EQ(checked, 27); // the 41 global rows less the 14 handler rows
}

// Checks by name what the loop above checks by address: that a row is tied to the right variable.
// Two rows with their targets swapped would pass the loop but fail here.
TEST_F(TableFixture, GlobalValueRowsWriteTheirVariables)
{
    GlobalOptions go{};
    // These variables belong to the whole process. They are saved now and put back at the end, so
    // that other tests find them unchanged.
    int saved_stats = print_stats, saved_stdin = stdin_interaction;
    float saved_rate = max_error_rate;
    // A "no" before the name of a boolean row stores 0. There is no such row in the table; the
    // parser takes the prefix off. The result is 0 because no argument was used.
    ASSERT_EQ(option_parse_one(&go, "nostats", nullptr, vextra_options), 0);
    EXPECT_EQ(print_stats, 0);
    // Setting the option again without the prefix shows that the 0 above was written by the option
    // and was not simply the value already there.
    ASSERT_EQ(option_parse_one(&go, "stats", nullptr, vextra_options), 0);
    EXPECT_EQ(print_stats, 1);
    ASSERT_EQ(option_parse_one(&go, "nostdin", nullptr, vextra_options), 0);
    EXPECT_EQ(stdin_interaction, 0);
    // This option uses its argument, so the result is 1 where the boolean rows gave 0.
    ASSERT_EQ(option_parse_one(&go, "max_error_rate", "0.25", vextra_options), 1);
    EXPECT_FLOAT_EQ(max_error_rate, 0.25f);
    ASSERT_EQ(option_parse_one(&go, "print_graphs_format", "json", vextra_options), 1);
    EXPECT_STREQ(print_graphs_format, "json");
    // The text is a copy owned by the variable, so the test frees it; the pointer is null
    // afterwards.
    av_freep(&print_graphs_format);
    print_stats = saved_stats;
    stdin_interaction = saved_stdin;
    max_error_rate = saved_rate;
}

} // namespace
