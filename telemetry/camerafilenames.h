// Chapter files of one recording: names, discovery beside the named file,
// and opening of the unbroken run of chapters around it.
#pragma once

#include <cstdint>

#include "GPMF_mp4reader.h"
#include "list.h"

enum CameraFamily : int {
    FAMILY_GH = 0,
    FAMILY_GX = 1,
    FAMILY_GF = 2,
    FAMILY_GB = 3,
    FAMILY_GP = 4,
};

struct ChapterFile {
    char *path;                 // owned
    Mp4PayloadSource *source;   // owned
};

// List of chapter paths (owned texts) in chapter order; never empty (none
// only when memory is short). *index is the input's position in it.
ListNode *get_related_filenames(const char *path, int single, uint32_t *index);
ListNode *make_node_if_exists(int file_number, ListNode *list, const char *directory,
                              int chapter_index, int family);
char *make_camera_mp4_name(int chapter_index, int file_number, int family);
// List of ChapterFile records, or none when the input itself does not open.
ListNode *filter_and_open_mp4s(ListNode *names, const char *path, uint32_t index);
ListNode *open_mp4_with_name(char *path);
// Releases a list of path texts made by get_related_filenames.
void free_filename_list(ListNode **names);
