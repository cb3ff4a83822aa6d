// Chapter names, discovery beside the input, and the run of chapters that
// open as telemetry sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "camerafilenames.h"
#include "test_util.h"

namespace {

// Copies the strings out, so the result can still be compared after the list has been freed.
std::vector<std::string> texts(ListNode *list)
{
    std::vector<std::string> out;
    for (; list; list = list->next)
        out.push_back(static_cast<char *>(list->data));
    return out;
}

// Creates each file with a single zero byte. That is enough for tests of name discovery, which
// never open the files as MP4.
void touch(const TempDir &dir, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        dir.write(n, {0});
}

// k is a zero-based chapter index, but its printed form depends on the family. GH and GX print k +
// 1, so k = 2 gives GH03. GF, GB and GP have a separate name for k = 0 and print k itself after
// that, so k = 3 gives GF03 and k = 99 gives GP99.
TEST(TelemetryChapters, NamesOfEachFamily)
{
    struct Case {
        int k, n, family;
        const char *name;
    } cases[] = {
        {0, 123, FAMILY_GH, "GH010123.MP4"}, {2, 123, FAMILY_GH, "GH030123.MP4"},
        {0, 9, FAMILY_GX, "GX010009.MP4"},   {0, 77, FAMILY_GF, "GPFR0077.MP4"},
        {3, 77, FAMILY_GF, "GF030077.MP4"},  {0, 5, FAMILY_GB, "GPBK0005.MP4"},
        {1, 5, FAMILY_GB, "GB010005.MP4"},   {0, 456, FAMILY_GP, "GOPR0456.MP4"},
        {99, 456, FAMILY_GP, "GP990456.MP4"},
    };
    for (const Case &c : cases) {
        char *name = make_camera_mp4_name(c.k, c.n, c.family);
        EXPECT_STREQ(name, c.name);
        // The caller owns the returned name and releases it with free.
        free(name);
    }
    EXPECT_EQ(make_camera_mp4_name(0, 1, 7), nullptr);
}

// Chapter 05 is absent, so the list must stop at 04 and leave out 06 although that file exists.
// The input, chapter 03, has two chapters in front of it and therefore position 2. The index
// starts at 9 to show that the call overwrites it.
TEST(TelemetryChapters, FindsNeighboursInChapterOrder)
{
    TempDir dir;
    touch(dir, {"GH010123.MP4", "GH020123.MP4", "GH030123.MP4", "GH040123.MP4", "GH060123.MP4"});
    std::string input = dir.file("GH030123.MP4");
    uint32_t index = 9;
    ListNode *list = get_related_filenames(input.c_str(), 0, &index);
    EXPECT_EQ(texts(list), (std::vector<std::string>{dir.file("GH010123.MP4"),
                                                     dir.file("GH020123.MP4"), input,
                                                     dir.file("GH040123.MP4")}));
    EXPECT_EQ(index, 2u);
    free_filename_list(&list);
}

// The input itself does not have to exist: GP020456.MP4 and GPBK0005.MP4 are never created, yet
// both appear in their lists. Only the neighbours are looked up on disk. The separately named
// first file counts as position 0, so GP010456.MP4 is at 1.
TEST(TelemetryChapters, FamiliesWithASeparateFirstName)
{
    TempDir dir;
    touch(dir, {"GOPR0456.MP4", "GP010456.MP4", "GPFR0077.MP4", "GF010077.MP4", "GF020077.MP4"});
    struct Case {
        const char *input;
        std::vector<const char *> names;
        uint32_t index;
    } cases[] = {
        {"GOPR0456.MP4", {"GOPR0456.MP4", "GP010456.MP4"}, 0},
        {"GP010456.MP4", {"GOPR0456.MP4", "GP010456.MP4"}, 1},
        {"GP020456.MP4", {"GOPR0456.MP4", "GP010456.MP4", "GP020456.MP4"}, 2},
        {"GF020077.MP4", {"GPFR0077.MP4", "GF010077.MP4", "GF020077.MP4"}, 2},
        {"GPBK0005.MP4", {"GPBK0005.MP4"}, 0},
    };
    for (const Case &c : cases) {
        std::string input = dir.file(c.input);
        uint32_t index = 0;
        ListNode *list = get_related_filenames(input.c_str(), 0, &index);
        std::vector<std::string> expect;
        for (const char *n : c.names)
            expect.push_back(dir.file(n));
        EXPECT_EQ(texts(list), expect) << c.input;
        EXPECT_EQ(index, c.index) << c.input;
        free_filename_list(&list);
    }
}

TEST(TelemetryChapters, NamesOutsideTheFamiliesStandAlone)
{
    TempDir dir;
    touch(dir, {"GH010123.MP4", "GH020123.MP4", "GX020123.MP4", "GH010000.MP4", "GH020000.MP4"});
    const char *alone[] = {"GH000123.MP4", "GO010123.MP4", "GHAB0123.MP4", "GH010000.MP4",
                           "GH01012.MP4",  "GH010123.MOV", "GH01-123.MP4", "GH01 123.MP4",
                           "GPXX0123.MP4", "clip.mp4"};
    for (const char *name : alone) {
        std::string input = dir.file(name);
        uint32_t index = 5;
        ListNode *list = get_related_filenames(input.c_str(), 0, &index);
        EXPECT_EQ(texts(list), std::vector<std::string>{input}) << name;
        EXPECT_EQ(index, 0u);
        free_filename_list(&list);
    }
    // The single flag keeps a family name alone too.
    std::string input = dir.file("GX010123.MP4");
    uint32_t index = 0;
    // GH020123.MP4 exists, so the same call with 0 as its second argument would list two files.
    ListNode *list = get_related_filenames(dir.file("GH010123.MP4").c_str(), 1, &index);
    EXPECT_EQ(list_size(list), 1u);
    free_filename_list(&list);
}

// A lower-case input is recognised and keeps its own spelling in the list, while neighbours are
// looked up by upper-case names. The search therefore finds GH020123.MP4 and ends before
// gh030123.mp4. This expectation needs a case-sensitive file system.
TEST(TelemetryChapters, CaseOfTheInputAndUpperCaseNeighbours)
{
    TempDir dir;
    touch(dir, {"gh010123.mp4", "GH020123.MP4", "gh030123.mp4"});
    std::string input = dir.file("gh010123.mp4");
    uint32_t index = 0;
    ListNode *list = get_related_filenames(input.c_str(), 0, &index);
    EXPECT_EQ(texts(list), (std::vector<std::string>{input, dir.file("GH020123.MP4")}));
    free_filename_list(&list);
}

TEST(TelemetryChapters, DirectoryOfTheInput)
{
    TempDir dir;
    std::string sub = dir.file("sub");
    ASSERT_EQ(system(("mkdir -p '" + sub + "/deeper'").c_str()), 0);
    tfx::write_file(sub + "/deeper/GH010123.MP4", {0});
    tfx::write_file(sub + "/deeper/GH020123.MP4", {0});
    std::string input = sub + "/deeper/GH010123.MP4";
    uint32_t index = 0;
    ListNode *list = get_related_filenames(input.c_str(), 0, &index);
    EXPECT_EQ(texts(list), (std::vector<std::string>{input, sub + "/deeper/GH020123.MP4"}));
    free_filename_list(&list);

    // A bare name looks in the current directory.
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir((sub + "/deeper").c_str()), 0);
    list = get_related_filenames("GH010123.MP4", 0, &index);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"GH010123.MP4", "GH020123.MP4"}));
    free_filename_list(&list);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(TelemetryChapters, LastChapterNumberStopsTheSearch)
{
    TempDir dir;
    touch(dir, {"GH980123.MP4", "GH990123.MP4", "GP990456.MP4", "GP980456.MP4"});
    uint32_t index = 0;
    ListNode *list = get_related_filenames(dir.file("GH980123.MP4").c_str(), 0, &index);
    EXPECT_EQ(list_size(list), 2u);   // GH99 is chapter index 98, the last one
    free_filename_list(&list);
    // GP prints the index unchanged, so 99 is a valid chapter here too. Walking back from it finds
    // 98 and stops at the missing 97, which puts the input at position 1.
    list = get_related_filenames(dir.file("GP990456.MP4").c_str(), 0, &index);
    EXPECT_EQ(texts(list), (std::vector<std::string>{dir.file("GP980456.MP4"), dir.file("GP990456.MP4")}));
    EXPECT_EQ(index, 1u);
    free_filename_list(&list);
}

// One payload of five samples whose raw latitude rises by one each time. `first` shifts the start,
// so 10 gives 100000010 to 100000014 and files made with different values differ in content.
tfx::Bytes telemetry_file(int first)
{
    tfx::GpsPayload p;
    for (int i = 0; i < 5; i++)
        p.gps5.push_back({100000000 + first + i, 200000000, 1000, 0, 0});
    return tfx::simple_gps_mp4({p});
}

// A well-formed MP4 whose only track is video, for cases where a file exists but cannot open as a
// telemetry source.
tfx::Bytes video_file()
{
    tfx::Mp4Plan plan;
    tfx::TrackPlan t;
    t.handler = "vide";
    t.format = "avc1";
    t.payloads = {tfx::Bytes(100, 1)};
    plan.tracks.push_back(t);
    return tfx::make_mp4(plan);
}

std::vector<std::string> opened(ListNode *chapters)
{
    std::vector<std::string> out;
    for (ListNode *n = chapters; n; n = n->next)
        out.push_back(static_cast<ChapterFile *>(n->data)->path);
    return out;
}

// Each chapter holds three things to release: its open source, its path and the struct itself. The
// source is closed while the struct that points to it still exists.
void close_all(ListNode **chapters)
{
    while (*chapters) {
        ChapterFile *c = static_cast<ChapterFile *>(list_popleft(chapters));
        CloseSource(c->source);
        free(c->path);
        free(c);
    }
}

// Chapter 02 has no telemetry and splits the recording. Starting from 04, the run reaches back to
// 03 and on to 05; starting from 01, it ends at once. When the input itself is the file that does
// not open, the result is empty, even with good files on both sides.
TEST(TelemetryChapters, OpensTheUnbrokenRunAroundTheInput)
{
    TempDir dir;
    dir.write("GH010124.MP4", telemetry_file(0));
    dir.write("GH020124.MP4", video_file());
    dir.write("GH030124.MP4", telemetry_file(10));
    dir.write("GH040124.MP4", telemetry_file(20));
    dir.write("GH050124.MP4", telemetry_file(30));

    struct Case {
        const char *input;
        std::vector<const char *> expect;
    } cases[] = {
        {"GH010124.MP4", {"GH010124.MP4"}},
        {"GH040124.MP4", {"GH030124.MP4", "GH040124.MP4", "GH050124.MP4"}},
        {"GH030124.MP4", {"GH030124.MP4", "GH040124.MP4", "GH050124.MP4"}},
        {"GH020124.MP4", {}},
    };
    for (const Case &c : cases) {
        std::string input = dir.file(c.input);
        uint32_t index = 0;
        ListNode *names = get_related_filenames(input.c_str(), 0, &index);
        ListNode *chapters = filter_and_open_mp4s(names, input.c_str(), index);
        // The names go before the chapters are read, so a ChapterFile path must not point into
        // this list.
        free_filename_list(&names);
        std::vector<std::string> expect;
        for (const char *n : c.expect)
            expect.push_back(dir.file(n));
        EXPECT_EQ(opened(chapters), expect) << c.input;
        close_all(&chapters);
    }
}

TEST(TelemetryChapters, OpenOneByName)
{
    TempDir dir;
    std::string good = dir.write("GH010124.MP4", telemetry_file(0));
    std::string bad = dir.write("GH020124.MP4", video_file());
    // A heap copy is passed and not freed here, because close_all calls free on the path the
    // chapter holds.
    char *path = strdup(good.c_str());
    ListNode *one = open_mp4_with_name(path);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(list_size(one), 1u);
    close_all(&one);
    // This path is a stack array, so a failed open must leave it to the caller and not free it.
    char bad_path[256];
    snprintf(bad_path, sizeof(bad_path), "%s", bad.c_str());
    EXPECT_EQ(open_mp4_with_name(bad_path), nullptr);
    EXPECT_EQ(filter_and_open_mp4s(nullptr, good.c_str(), 0), nullptr);
}

}  // namespace
