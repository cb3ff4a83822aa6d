// Lists, reverse string functions, running means, file names, fatal exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "list.h"
#include "mystring.h"
#include "platform.h"
#include "test_util.h"
#include "utils.h"

namespace {

// Checks the list, string, averaging and file helpers with small fixed inputs, among them the
// empty, null and out-of-range ones. The list nodes point at these four static integers, so a test
// recognises a node by the address of its data, and the data itself needs no freeing. Calls that
// may change the head of a list take its address. Popping returns the data, while removing by
// index returns the node, which the test then frees.
int a = 1, b = 2, c = 3, d = 4;

// Starts from a node, not from a null list, because appending to an empty list does nothing. The
// caller releases the result with list_free.
ListNode *abc()
{
    ListNode *list = list_node(&a);
    list_append(list_node(&b), list);
    list_append(list_node(&c), list);
    return list;
}

TEST(TelemetryList, AppendInsertIndexAndPop)
{
    ListNode *list = abc();
    // The new node becomes the head, giving d, a, b, c; hence index 3 is c and index 4 is past the
    // end.
    list_insert(list_node(&d), &list);
    EXPECT_EQ(list_size(list), 4u);
    EXPECT_EQ(list->data, &d);
    EXPECT_EQ(list_element_at_index(3, list)->data, &c);
    EXPECT_EQ(list_element_at_index(4, list), nullptr);
    EXPECT_EQ(list_tail(list)->data, &c);
    EXPECT_EQ(list_popleft(&list), &d);
    EXPECT_EQ(list_popleft(&list), &a);
    EXPECT_EQ(list_size(list), 2u);
    list_free(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(list_popleft(&list), nullptr);
}

TEST(TelemetryList, EmptyListsAreLeftAlone)
{
    ListNode *list = nullptr;
    ListNode *node = list_node(&a);
    list_insert(node, &list);
    // The node is not taken over by an empty list, so the test still owns it and frees it below.
    EXPECT_EQ(list, nullptr);
    list_append(node, list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(list_size(nullptr), 0u);
    EXPECT_EQ(list_tail(nullptr), nullptr);
    free(node);
}

TEST(TelemetryList, FindRemoveAndInsertAtIndex)
{
    ListNode *list = abc();
    ListNode *second = list_element_at_index(1, list);
    EXPECT_EQ(list_previous(second, list), list);
    EXPECT_EQ(list_previous(list, list), nullptr);
    EXPECT_EQ(list_find(second, list), 1);
    EXPECT_EQ(list_remove_one(second, &list), 1);
    EXPECT_EQ(list_find(second, list), 0);
    EXPECT_EQ(list_remove_one(second, &list), 0);
    // A removed node is cut off from its old neighbours, so it can be put back without dragging
    // the rest of the list along.
    EXPECT_EQ(second->next, nullptr);
    list_insert_at_index(1, second, list);
    EXPECT_EQ(list_element_at_index(1, list)->data, &b);
    ListNode *spare = list_node(&d);
    list_insert_at_index(0, spare, list);   // index 0: nothing
    list_insert_at_index(9, spare, list);   // past the end: nothing
    EXPECT_EQ(list_size(list), 3u);
    ListNode *removed = list_remove_at_index(0, &list);
    EXPECT_EQ(removed->data, &a);
    EXPECT_EQ(list_remove_at_index(5, &list), nullptr);
    // The removed node and the never linked spare belong to the test; second is back in the list
    // and goes with list_free.
    free(removed);
    free(spare);
    list_free(&list);
}

TEST(TelemetryString, ReverseSearches)
{
    const char *path = "dir/sub/GH010123.MP4";
    // The last '/' stands at index 7, after "dir/sub".
    EXPECT_EQ(strrpbrk(path, "/"), path + 7);
    EXPECT_EQ(strrpbrk(path, "\\"), nullptr);
    EXPECT_EQ(strrpbrk("", "/"), nullptr);
    EXPECT_EQ(strrpbrk(path, ""), nullptr);
    EXPECT_EQ(strrspn("abc//", "/"), 2u);
    EXPECT_EQ(strrspn("///", "/"), 3u);
    EXPECT_EQ(strrspn("", "/"), 0u);
    EXPECT_EQ(strrcspn("dir/file", "/"), 4u);
    EXPECT_EQ(strrcspn("file", "/"), 4u);
    // An empty set gives 0 here, unlike strcspn, which would give the whole length.
    EXPECT_EQ(strrcspn("file", ""), 0u);
}

TEST(TelemetryString, ReverseTokenizer)
{
    // A writable array, since the tokenizer cuts the text in place: after the first call only
    // "dir/sub" is left. A null first argument continues with the same text.
    char text[] = "dir/sub/GH010123.MP4";
    EXPECT_STREQ(strrtok(text, "/"), "GH010123.MP4");
    EXPECT_STREQ(text, "dir/sub");
    EXPECT_STREQ(strrtok(nullptr, "/"), "sub");
    EXPECT_STREQ(strrtok(nullptr, "/"), "dir");
    char trailing[] = "a//";
    EXPECT_STREQ(strrtok(trailing, "/"), "a");
    EXPECT_STREQ(trailing, "a");
    char only[] = "///";
    EXPECT_EQ(strrtok(only, "/"), nullptr);
    char empty[] = "";
    EXPECT_EQ(strrtok(empty, "/"), nullptr);
}

TEST(TelemetryUtils, RunningMean)
{
    double mean = 4;
    // The old mean 4 stands for two values, so the new one is (4 * 2 + 10) / 3 = 6.
    EXPECT_DOUBLE_EQ(update_average(10, &mean, 2), 6);
    EXPECT_DOUBLE_EQ(mean, 6);
    double fresh = 123;  // n = 0 takes the value itself
    EXPECT_DOUBLE_EQ(update_average(7, &fresh, 0), 7);
}

TEST(TelemetryUtils, FileNames)
{
    EXPECT_STREQ(path_separators, "/");
    EXPECT_STREQ(preferred_path_separator, "/");
    EXPECT_STREQ(file_name("dir/sub/telvik"), "telvik");
    EXPECT_STREQ(file_name("C:\\dir\\telvik.exe"), "C:\\dir\\telvik.exe");
    EXPECT_EQ(file_name(nullptr), nullptr);

    // A null expect means that no name may be derived. The extension is matched without regard to
    // case.
    struct Case {
        const char *path, *expect;
    } cases[] = {
        {"GH010123.MP4", "GH010123.gpx"},
        {"dir/GH010123.mp4", "dir/GH010123.gpx"},
        {"clip.mov", nullptr},
        {"noext", nullptr},
        {"dir.mp4/file", nullptr},     // the last '.' is in the directory
        {"dir.x/file.Mp4", "dir.x/file.gpx"},
    };
    for (const Case &k : cases) {
        char *out = filename_from_filename(k.path, "mp4", "gpx");
        if (k.expect) {
            EXPECT_STREQ(out, k.expect) << k.path;
        } else {
            EXPECT_EQ(out, nullptr) << k.path;
        }
        free(out);
    }
}

TEST(TelemetryUtils, FileExists)
{
    TempDir dir;
    std::string p = dir.write("x.bin", {1, 2, 3});
    EXPECT_EQ(file_exists(p.c_str()), 1);
    EXPECT_EQ(file_exists(dir.file("missing").c_str()), 0);
    EXPECT_EQ(file_exists(nullptr), 0);
}

TEST(TelemetryUtils, FatalErrorsEndWithStatusMinusOne)
{
    // The exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EXIT(exit_with_error("broken %d", 7), ::testing::ExitedWithCode(255), "broken 7\n");
    EXPECT_EXIT(exit_not_implemented(), ::testing::ExitedWithCode(255),
                "Work in progress. This functionality has not been implemented yet!\n\n");
}

}  // namespace
