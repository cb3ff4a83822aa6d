// The prober's section catalogue, entry selection and -sections listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scopix.h"

namespace {

// Exercises the sections table, the per-section state in section_selection, and the option
// handlers that fill that state. A handler turns section names into show_all_entries flags or
// entry lists; is_entry_selected then answers for a key in the currently open section, while
// section_is_requested and has_selected_descendant answer for sections. Selections pile up across
// calls in global state, so the fixture clears it around a test, and the tests that loop over
// options clear it again per case.
class ProberSelectionTest : public ::testing::Test {
protected:
    void SetUp() override { section_selection_reset(); }
    void TearDown() override { section_selection_reset(); }
};

// A context that only knows which section is open at its current level:
// all that is_entry_selected reads.
struct FakeContext {
    AVTextContext tctx{};
    explicit FakeContext(int section_id)
    {
        // The section sits directly on the root at level 1, whatever its real depth in the tree,
        // since only the entry at the current level is read.
        tctx.level = 1;
        tctx.open_sections[0] = &sections[SECTION_ID_ROOT];
        tctx.open_sections[1] = &sections[section_id];
    }
};

bool selected(int section_id, const char *key)
{
    FakeContext f(section_id);
    return is_entry_selected(&f.tctx, key) != 0;
}

// Names repeat in the table, so one name can give several ids; they come back in table order.
std::vector<int> sections_with_name(const std::string &name)
{
    std::vector<int> ids;
    for (int i = 0; i < SECTION_COUNT; i++)
        if (name == sections[i].name)
            ids.push_back(i);
    return ids;
}

} // namespace

TEST(ProberSectionCatalogue, RowsAreIndexedAndChildrenAreValid)
{
    std::set<std::string> unique_names;
    for (int i = 0; i < SECTION_COUNT; i++) {
        const AVTextSection &s = sections[i];
        // Sections are looked up by using an id as the index, so a row out of place would hand out
        // the wrong section.
        EXPECT_EQ(s.id, i);
        ASSERT_NE(s.name, nullptr);
        int n = 0;
        // The child list ends at -1. A row lacking that terminator drives n to
        // SECTION_MAX_NB_CHILDREN + 1, which ends the loop before another slot is read and fails
        // the check after it.
        for (; n <= SECTION_MAX_NB_CHILDREN && s.children_ids[n] != -1; n++) {
            EXPECT_GE(s.children_ids[n], 0) << s.name;
            EXPECT_LT(s.children_ids[n], SECTION_COUNT) << s.name;
        }
        EXPECT_LE(n, SECTION_MAX_NB_CHILDREN) << s.name;
        if (s.unique_name) {
            // second is false for a name already in the set, so a duplicate fails here; rows
            // without a unique name are skipped.
            EXPECT_TRUE(unique_names.insert(s.unique_name).second) << s.unique_name;
        }
        // Typed sections have a type callback, and only they.
        EXPECT_EQ((s.flags & SECTION_FLAG_HAS_TYPE) != 0, s.get_type != nullptr) << s.name;
        EXPECT_EQ(s.id_key, nullptr);
    }
    EXPECT_EQ(sections[SECTION_ID_ROOT].flags, SECTION_FLAG_WRAPPER);
    EXPECT_EQ(sections[SECTION_ID_PACKETS_AND_FRAMES].flags,
              SECTION_FLAG_ARRAY | SECTION_FLAG_NUMBERED_BY_TYPE);
    EXPECT_EQ(sections_with_name("tags").size(), 9u);
}

TEST(ProberSectionCatalogue, TypeCallbacksNameTheLibraryTypes)
{
    AVPacketSideData psd{};
    psd.type = AV_PKT_DATA_DISPLAYMATRIX;
    EXPECT_STREQ(sections[SECTION_ID_STREAM_SIDE_DATA].get_type(&psd), "Display Matrix");
    psd.type = AV_PKT_DATA_NB; // a type the library has no name for
    EXPECT_STREQ(packet_side_data_type_name(&psd), "unknown");
    EXPECT_STREQ(packet_side_data_type_name(nullptr), "unknown");

    AVFrameSideData fsd{};
    fsd.type = AV_FRAME_DATA_DOWNMIX_INFO;
    EXPECT_STREQ(sections[SECTION_ID_FRAME_SIDE_DATA].get_type(&fsd),
                 "Metadata relevant to a downmix procedure");
    EXPECT_STREQ(frame_side_data_type_name(nullptr), "unknown");

    // The argument is itself the type name here, so the same text comes back.
    EXPECT_STREQ(section_type_of_literal("IAMF Audio Layer"), "IAMF Audio Layer");
    EXPECT_STREQ(stream_group_type_name(nullptr), "unknown");
}

TEST(ProberSectionsOption, PrintsLegendAndTree)
{
    std::ifstream in(std::string(PROBER_TEST_DATA_DIR) + "/sections_expected.txt");
    ASSERT_TRUE(in.good());
    std::stringstream expected_tree;
    expected_tree << in.rdbuf();

    testing::internal::CaptureStdout();
    EXPECT_EQ(handle_sections_option(nullptr, "sections", nullptr), 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string legend =
        "Sections:\n"
        "W... = Section is a wrapper (contains other sections, no local entries)\n"
        ".A.. = Section contains an array of elements of the same type\n"
        "..V. = Section may contain a variable number of fields with variable keys\n"
        "...T = Section contain a unique type\n"
        "FLAGS NAME/UNIQUE_NAME\n"
        "----\n";
    // Has to stop on a mismatch: the substr that cuts off the tree throws if the output is shorter
    // than the legend.
    ASSERT_EQ(out.substr(0, legend.size()), legend);
    const std::string tree = out.substr(legend.size());
    EXPECT_EQ(tree, expected_tree.str());
    // Kept apart from the comparison with the data file, so the line count and the missing
    // packets_and_frames still hold if that file is regenerated.
    EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), 67);
    EXPECT_EQ(tree.find("packets_and_frames"), std::string::npos);
}

TEST_F(ProberSelectionTest, TagsEntryListSelectsTheKeyInEveryTagsSection)
{
    // The result counts matched sections, not keys: nine sections are named tags.
    EXPECT_EQ(handle_show_entries_option(nullptr, "show_entries", "tags=title"), 9);
    for (int id : sections_with_name("tags")) {
        EXPECT_TRUE(selected(id, "title")) << id;
        // Entry keys match without regard to case.
        EXPECT_TRUE(selected(id, "TITLE")) << id;
        EXPECT_FALSE(selected(id, "language")) << id;
    }
    EXPECT_FALSE(selected(SECTION_ID_STREAM, "title"));
    EXPECT_TRUE(section_is_requested(SECTION_ID_FORMAT_TAGS));
    // The owner of a tags section is requested through its descendant.
    EXPECT_TRUE(has_selected_descendant(SECTION_ID_FORMAT));
    // Format itself carries no show-all flag, so code looking only at its own state would miss the
    // selected tags below it.
    EXPECT_FALSE(section_selection[SECTION_ID_FORMAT].show_all_entries);
}

TEST_F(ProberSelectionTest, EntryListLeavesChildrenAlone)
{
    // "stream" names the top-level, program and stream-group stream sections.
    EXPECT_EQ(handle_show_entries_option(nullptr, "show_entries", "stream=index"), 3);
    EXPECT_TRUE(selected(SECTION_ID_STREAM, "index"));
    EXPECT_FALSE(selected(SECTION_ID_STREAM, "codec_name"));
    // An entry list, unlike a bare section name, does not reach down to child sections.
    EXPECT_FALSE(section_is_requested(SECTION_ID_STREAM_DISPOSITION));
    EXPECT_FALSE(section_is_requested(SECTION_ID_STREAM_TAGS));
    EXPECT_TRUE(has_selected_descendant(SECTION_ID_STREAMS));
    EXPECT_TRUE(selected(SECTION_ID_PROGRAM_STREAM, "index"));
    EXPECT_TRUE(selected(SECTION_ID_STREAM_GROUP_STREAM, "INDEX"));
    EXPECT_FALSE(section_is_requested(SECTION_ID_PROGRAM_STREAM_TAGS));
}

TEST_F(ProberSelectionTest, BareSectionNameSelectsItsWholeSubtree)
{
    // The result is the match count of the last specification, not a sum. Here stream_tags matches
    // one section by its unique name, and the match for format is not added; likewise
    // "format=duration,size:stream=codec_name" gives 3, for stream alone.
    EXPECT_EQ(handle_show_entries_option(nullptr, "show_entries", "format:stream_tags"), 1);
    EXPECT_TRUE(selected(SECTION_ID_FORMAT, "anything"));
    EXPECT_TRUE(selected(SECTION_ID_FORMAT_TAGS, "anything"));
    EXPECT_TRUE(selected(SECTION_ID_STREAM_TAGS, "x"));
    EXPECT_FALSE(selected(SECTION_ID_PROGRAM_STREAM_TAGS, "x"));
    EXPECT_FALSE(selected(SECTION_ID_STREAM, "index"));
}

TEST_F(ProberSelectionTest, LaterOptionsAddToEarlierOnes)
{
    EXPECT_EQ(handle_show_entries_option(nullptr, "show_entries",
                                         "format=duration,size:stream=codec_name"),
              3);
    // Adds bit_rate to the entries from the first call; duration and size must survive.
    EXPECT_EQ(handle_show_entries_option(nullptr, "show_entries", "format=bit_rate"), 1);
    EXPECT_TRUE(selected(SECTION_ID_FORMAT, "duration"));
    EXPECT_TRUE(selected(SECTION_ID_FORMAT, "size"));
    EXPECT_TRUE(selected(SECTION_ID_FORMAT, "bit_rate"));
    EXPECT_FALSE(selected(SECTION_ID_FORMAT, "filename"));
    EXPECT_TRUE(selected(SECTION_ID_STREAM, "codec_name"));
    EXPECT_FALSE(section_is_requested(SECTION_ID_FORMAT_TAGS));
}

TEST_F(ProberSelectionTest, ShowVersionsSelectsTwoLeaves)
{
    EXPECT_EQ(handle_show_versions_option(nullptr, "show_versions", nullptr), 0);
    EXPECT_TRUE(section_selection[SECTION_ID_PROGRAM_VERSION].show_all_entries);
    EXPECT_TRUE(section_selection[SECTION_ID_LIBRARY_VERSION].show_all_entries);
    // The parent gets no flag of its own and counts as requested only through the selected leaf
    // below it.
    EXPECT_FALSE(section_selection[SECTION_ID_LIBRARY_VERSIONS].show_all_entries);
    EXPECT_TRUE(has_selected_descendant(SECTION_ID_LIBRARY_VERSIONS));
    EXPECT_TRUE(section_is_requested(SECTION_ID_LIBRARY_VERSIONS));
    int selected_count = 0;
    // Walks the whole state to show that nothing else was selected; a section with both a flag and
    // entries would still count once.
    for (const SectionSelection &sel : section_selection)
        selected_count += sel.show_all_entries || sel.entries;
    EXPECT_EQ(selected_count, 2);
}

struct ShowCase {
    int (*handler)(void *, const char *, const char *);
    std::vector<int> all;     // sections with show-all set afterwards
    std::vector<int> not_all; // sections left alone
};

TEST_F(ProberSelectionTest, ShowOptionsSelectTheirSubtrees)
{
    // The numbers are positions in the sections table, so inserting a row shifts them and these
    // lists must follow. Sections in neither list are not checked. The two version options mirror
    // each other: one sets 20 and leaves 38, the other sets 38 and leaves 20.
    const std::vector<ShowCase> cases = {
        { handle_show_chapters_option, { 2, 0, 1 }, { 4 } },
        { handle_show_error_option, { 3 }, { 60 } },
        { handle_show_format_option, { 4, 5 }, { 2 } },
        { handle_show_frames_option, { 7, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 67 }, { 21 } },
        { handle_show_library_versions_option, { 20, 19 }, { 38 } },
        { handle_show_packets_option, { 23, 21, 22, 25, 26 }, { 24, 6 } },
        { handle_show_pixel_formats_option, { 31, 27, 28, 29, 30 }, {} },
        { handle_show_program_version_option, { 38 }, { 20 } },
        { handle_show_programs_option, { 39, 34, 35, 36, 32, 33, 37 }, { 61 } },
        { handle_show_stream_groups_option, { 59, 42, 43, 44, 45, 46, 52, 55, 56, 57, 58 }, { 61 } },
        { handle_show_streams_option, { 63, 61, 62, 64, 65, 66 }, { 36 } },
    };
    for (const ShowCase &c : cases) {
        // Without this, flags set by an earlier handler would break the not_all checks of a later
        // one.
        section_selection_reset();
        EXPECT_EQ(c.handler(nullptr, "x", nullptr), 0);
        for (int id : c.all)
            EXPECT_TRUE(section_selection[id].show_all_entries) << sections[id].name;
        for (int id : c.not_all)
            EXPECT_FALSE(section_selection[id].show_all_entries) << sections[id].name;
    }
}

TEST_F(ProberSelectionTest, ShowEntriesErrorsAndMessages)
{
    struct Case {
        const char *arg;
        int result;
        const char *message;
        int level;
    };
    // Section names are case-sensitive, as Stream shows, although entry keys are not. The doubled
    // colon leaves an empty specification, refused like the missing name in "=index". An empty
    // argument selects nothing and returns 0. A null message means the log is not checked.
    const std::vector<Case> cases = {
        { "", 0, nullptr, 0 },
        { "Stream", AVERROR(EINVAL), "No match for section 'Stream'", AV_LOG_ERROR },
        { "=index", AVERROR(EINVAL), "Missing section name for option 'show_entries'",
          AV_LOG_ERROR },
        { "format::stream", AVERROR(EINVAL), "Missing section name for option 'show_entries'",
          AV_LOG_ERROR },
        { "stream=index,codec_name", 3,
          "Adding 'codec_name' to the entries to show in section 'stream'", AV_LOG_VERBOSE },
        { "tags", 9, "'tags' matches section with unique name 'stream_tags'", AV_LOG_DEBUG },
        { "error", 1, "'error' matches section with unique name 'error'", AV_LOG_DEBUG },
        { "'stream_tags'", 1, nullptr, 0 }, // the tokenizer's quoting
    };
    for (const Case &c : cases) {
        section_selection_reset();
        // A new capture per case keeps an earlier case's message from satisfying this one.
        LogCapture log;
        EXPECT_EQ(handle_show_entries_option(nullptr, "show_entries", c.arg), c.result) << c.arg;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message, c.level)) << c.arg << "\n" << log.dump();
        }
    }
    // Specifications before a failing one stay applied.
    section_selection_reset();
    // After such an error the selection is partly filled, so a caller wanting a clean start has to
    // call section_selection_reset.
    EXPECT_LT(handle_show_entries_option(nullptr, "show_entries", "stream=index:nosuch"), 0);
    EXPECT_TRUE(selected(SECTION_ID_STREAM, "index"));
}
