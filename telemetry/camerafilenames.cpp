/*
 * Finds the chapters of one recording that lie beside a given file and opens them as telemetry
 * sources. get_related_filenames reads family, chapter index and file number out of the name, then
 * probes downwards and upwards until a chapter is missing. Its list of paths and the input's
 * position go to filter_and_open_mp4s, which opens outwards from the input and stops in each
 * direction at the first chapter that fails. Chapter records hold their own copies of the paths,
 * so the list of names can be released as soon as the chapters are open.
 */
#include "camerafilenames.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mystring.h"
#include "platform.h"
#include "utils.h"

namespace {

const uint32_t kMeta = MP4_FOURCC('m', 'e', 't', 'a');
const uint32_t kGpmd = MP4_FOURCC('g', 'p', 'm', 'd');

// Does not return null: running out of memory ends the program. The copy is released with free.
char *copy_text(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        exit_with_error("Out of memory");
    return copy;
}

bool two_digits(const char *p)
{
    // The casts keep isdigit defined for bytes above 127. When p[0] is the terminator, p[1] is not
    // read.
    return isdigit((unsigned char)p[0]) && isdigit((unsigned char)p[1]);
}

// Opens one chapter as a telemetry source; none when it has no track with
// a positive duration. Takes the path text.
ChapterFile *open_chapter(char *path)
{
    Mp4PayloadSource *source = OpenMP4Source(path, kMeta, kGpmd);
    // Written as a negated comparison so that a duration that is not a number is turned away along
    // with zero and negative ones.
    if (source && !(GetDuration(source) > 0)) {
        CloseSource(source);
        source = nullptr;
    }
    if (!source) {
        // The path was handed over by the caller, so it is released on failure too and must not be
        // used after the call.
        free(path);
        return nullptr;
    }
    ChapterFile *chapter = static_cast<ChapterFile *>(calloc(1, sizeof(ChapterFile)));
    if (!chapter)
        exit_with_error("Out of memory");
    chapter->path = path;
    chapter->source = source;
    return chapter;
}

// Opens a chapter beside the input. One that exists but does not open ends
// the run in its direction; it is named, so that the chapters left out are
// not lost without a word.
ChapterFile *open_neighbour(const char *path)
{
    // open_chapter takes over the text it gets, and frees it on failure. The copy leaves the
    // list's own text intact and keeps path valid for the warning.
    ChapterFile *chapter = open_chapter(copy_text(path));
    if (!chapter)
        fprintf(stderr,
                "Warning: chapter '%s' has no readable telemetry track; it and the chapters "
                "beyond it are not used.\n",
                path);
    return chapter;
}

}  // namespace

// chapter_index counts from 0 in each family, but the names differ. With file number 123, index 0
// is GH010123.MP4 or GOPR0123.MP4, and index 1 is GH020123.MP4 or GP010123.MP4. The caller frees
// the result; it is null for an unknown family or when memory is short.
char *make_camera_mp4_name(int chapter_index, int file_number, int family)
{
    char name[64];
    int k = chapter_index, n = file_number;
    switch (family) {
    case FAMILY_GH: snprintf(name, sizeof(name), "GH%02d%04d.MP4", k + 1, n); break;
    case FAMILY_GX: snprintf(name, sizeof(name), "GX%02d%04d.MP4", k + 1, n); break;
    case FAMILY_GF:
        if (k == 0) snprintf(name, sizeof(name), "GPFR%04d.MP4", n);
        else snprintf(name, sizeof(name), "GF%02d%04d.MP4", k, n);
        break;
    case FAMILY_GB:
        if (k == 0) snprintf(name, sizeof(name), "GPBK%04d.MP4", n);
        else snprintf(name, sizeof(name), "GB%02d%04d.MP4", k, n);
        break;
    case FAMILY_GP:
        if (k == 0) snprintf(name, sizeof(name), "GOPR%04d.MP4", n);
        else snprintf(name, sizeof(name), "GP%02d%04d.MP4", k, n);
        break;
    default: return nullptr;
    }
    return strdup(name);
}

// Returns a node owning the path, or null. A missing file and a lack of memory look the same to
// the caller, and either ends its search in that direction.
ListNode *make_node_if_exists(int file_number, ListNode *list, const char *directory,
                              int chapter_index, int family)
{
    (void)list;
    char *name = make_camera_mp4_name(chapter_index, file_number, family);
    if (!name)
        return nullptr;
    // Without a directory the name itself becomes the path, so there is one text to free on the
    // later exits.
    char *path = name;
    if (directory) {
        size_t len = strlen(directory) + strlen(preferred_path_separator) + strlen(name) + 1;
        path = static_cast<char *>(malloc(len));
        if (!path) {
            free(name);
            return nullptr;
        }
        snprintf(path, len, "%s%s%s", directory, preferred_path_separator, name);
        free(name);
    }
    if (!file_exists(path)) {
        free(path);
        return nullptr;
    }
    ListNode *node = list_node(path);
    if (!node)
        free(path);
    return node;
}

// The input's path is put in the list before the name is examined, so a name that fits no pattern
// still yields a list of one, with *index at 0.
ListNode *get_related_filenames(const char *path, int single, uint32_t *index)
{
    if (index)
        *index = 0;
    if (!path)
        return nullptr;
    char *own = strdup(path);
    if (!own)
        return nullptr;
    ListNode *list = list_node(own);
    if (!list) {
        free(own);
        return nullptr;
    }
    const char *name = file_name(path);
    // Twelve characters are four of prefix, four digits and ".MP4". The length test also makes the
    // fixed indexes into name below valid.
    if (single || strlen(name) != 12 || strcasecmp(name + 8, ".MP4") != 0)
        return list;
    // The file number: exactly four digits, not 0.
    for (int i = 4; i < 8; i++)
        if (!isdigit((unsigned char)name[i]))
            return list;
    int number = (name[4] - '0') * 1000 + (name[5] - '0') * 100 + (name[6] - '0') * 10 + (name[7] - '0');
    if (number == 0)
        return list;

    // k is the chapter index as make_camera_mp4_name counts it: GH02 gives 1, GP02 gives 2, and
    // the GPFR, GPBK and GOPR names keep 0.
    int family = -1, k = 0;
    char p1[3] = {name[0], name[1], 0}, p2[3] = {name[2], name[3], 0};
    if (two_digits(p2)) {
        int c = (p2[0] - '0') * 10 + (p2[1] - '0');
        // No family writes chapter 00, and for GH and GX it would make k -1.
        if (c == 0)
            return list;
        if (!strcasecmp(p1, "GH")) { family = FAMILY_GH; k = c - 1; }
        else if (!strcasecmp(p1, "GX")) { family = FAMILY_GX; k = c - 1; }
        else if (!strcasecmp(p1, "GP")) { family = FAMILY_GP; k = c; }
        else if (!strcasecmp(p1, "GF")) { family = FAMILY_GF; k = c; }
        else if (!strcasecmp(p1, "GB")) { family = FAMILY_GB; k = c; }
    } else if (!strcasecmp(p1, "GP") && !strcasecmp(p2, "FR")) {
        family = FAMILY_GF;
    } else if (!strcasecmp(p1, "GP") && !strcasecmp(p2, "BK")) {
        family = FAMILY_GB;
    } else if (!strcasecmp(p1, "GO") && !strcasecmp(p2, "PR")) {
        family = FAMILY_GP;
    }
    if (family < 0)
        return list;

    char *dir_copy = nullptr;
    // Stays null when the path has no separator, so the neighbours are then looked up by bare
    // name.
    const char *directory = nullptr;
    if (strrpbrk(path, path_separators)) {
        dir_copy = strdup(path);
        if (!dir_copy)
            return list;
        strrtok(dir_copy, path_separators);
        directory = dir_copy;
    }
    // Walking down and inserting at the front keeps chapter order, and each insertion moves the
    // input one place on. With k = 2 and both earlier chapters present, *index ends at 2.
    for (int j = k - 1; j >= 0; j--) {
        ListNode *node = make_node_if_exists(number, list, directory, j, family);
        if (!node)
            break;
        list_insert(node, &list);
        if (index)
            (*index)++;
    }
    // The name has two digits for the chapter, so 99 is the highest. GH and GX write index + 1 and
    // stop at index 98; the others write the index itself.
    int last = family == FAMILY_GH || family == FAMILY_GX ? 98 : 99;
    for (int j = k + 1; j <= last; j++) {
        ListNode *node = make_node_if_exists(number, list, directory, j, family);
        if (!node)
            break;
        list_append(node, list);
    }
    free(dir_copy);
    return list;
}

// index must be the input's position in names, as get_related_filenames reports it. The list of
// names is only read.
ListNode *filter_and_open_mp4s(ListNode *names, const char *path, uint32_t index)
{
    if (!names || !path)
        return nullptr;
    ChapterFile *input = open_chapter(copy_text(path));
    if (!input)
        return nullptr;
    ListNode *chapters = list_node(input);
    if (!chapters)
        exit_with_error("Out of memory");
    // Counts down with j - 1 as the position, so the unsigned j does not wrap and index 0 skips
    // the loop. If the input is at 3 and chapter 1 fails to open, chapter 2 is kept and chapter 0
    // is not tried.
    for (uint32_t j = index; j > 0; j--) {
        ListNode *name = list_element_at_index(j - 1, names);
        if (!name)
            break;
        ChapterFile *chapter = open_neighbour(static_cast<char *>(name->data));
        if (!chapter)
            break;
        ListNode *node = list_node(chapter);
        if (!node)
            exit_with_error("Out of memory");
        list_insert(node, &chapters);
    }
    // Null when index lies beyond the list; the loop below then has nothing to do.
    ListNode *at = list_element_at_index(index, names);
    for (ListNode *name = at ? at->next : nullptr; name; name = name->next) {
        ChapterFile *chapter = open_neighbour(static_cast<char *>(name->data));
        if (!chapter)
            break;
        ListNode *node = list_node(chapter);
        if (!node)
            exit_with_error("Out of memory");
        list_append(node, chapters);
    }
    return chapters;
}

// On success the record keeps path itself, not a copy, so it must come from malloc if it is to be
// freed with the chapter. On failure path stays with the caller, unlike in open_chapter.
ListNode *open_mp4_with_name(char *path)
{
    if (!path)
        return nullptr;
    Mp4PayloadSource *source = OpenMP4Source(path, kMeta, kGpmd);
    if (!source)
        return nullptr;
    if (!(GetDuration(source) > 0)) {
        CloseSource(source);
        return nullptr;
    }
    ChapterFile *chapter = static_cast<ChapterFile *>(calloc(1, sizeof(ChapterFile)));
    ListNode *node = chapter ? list_node(chapter) : nullptr;
    if (!node)
        exit_with_error("Out of memory");
    chapter->path = path;
    chapter->source = source;
    return node;
}

// The texts go first, since the nodes hold the pointers to them; list_free then releases the nodes
// and sets *names to null.
void free_filename_list(ListNode **names)
{
    if (!names)
        return;
    for (ListNode *n = *names; n; n = n->next)
        free(n->data);
    list_free(names);
}
