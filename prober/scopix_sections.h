// The prober's catalogue of sections and the choice of what is printed:
// -show_* select whole subtrees, -show_entries selects sections and single
// entries, -sections prints the catalogue as a tree.
#pragma once

#include "avtextformat.h"

extern "C" {
#include <libavutil/dict.h>
}

// Section ids; each equals its row's index in `sections`.
enum SectionId {
    SECTION_ID_CHAPTER = 0,
    SECTION_ID_CHAPTER_TAGS = 1,
    SECTION_ID_CHAPTERS = 2,
    SECTION_ID_ERROR = 3,
    SECTION_ID_FORMAT = 4,
    SECTION_ID_FORMAT_TAGS = 5,
    SECTION_ID_FRAME = 6,
    SECTION_ID_FRAMES = 7,
    SECTION_ID_FRAME_TAGS = 8,
    SECTION_ID_FRAME_SIDE_DATA_LIST = 9,
    SECTION_ID_FRAME_SIDE_DATA = 10,
    SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST = 11,
    SECTION_ID_FRAME_SIDE_DATA_TIMECODE = 12,
    SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST = 13,
    SECTION_ID_FRAME_SIDE_DATA_COMPONENT = 14,
    SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST = 15,
    SECTION_ID_FRAME_SIDE_DATA_PIECE = 16,
    SECTION_ID_FRAME_LOG = 17,
    SECTION_ID_FRAME_LOGS = 18,
    SECTION_ID_LIBRARY_VERSION = 19,
    SECTION_ID_LIBRARY_VERSIONS = 20,
    SECTION_ID_PACKET = 21,
    SECTION_ID_PACKET_TAGS = 22,
    SECTION_ID_PACKETS = 23,
    SECTION_ID_PACKETS_AND_FRAMES = 24,
    SECTION_ID_PACKET_SIDE_DATA_LIST = 25,
    SECTION_ID_PACKET_SIDE_DATA = 26,
    SECTION_ID_PIXEL_FORMAT = 27,
    SECTION_ID_PIXEL_FORMAT_FLAGS = 28,
    SECTION_ID_PIXEL_FORMAT_COMPONENT = 29,
    SECTION_ID_PIXEL_FORMAT_COMPONENTS = 30,
    SECTION_ID_PIXEL_FORMATS = 31,
    SECTION_ID_PROGRAM_STREAM_DISPOSITION = 32,
    SECTION_ID_PROGRAM_STREAM_TAGS = 33,
    SECTION_ID_PROGRAM = 34,
    SECTION_ID_PROGRAM_STREAMS = 35,
    SECTION_ID_PROGRAM_STREAM = 36,
    SECTION_ID_PROGRAM_TAGS = 37,
    SECTION_ID_PROGRAM_VERSION = 38,
    SECTION_ID_PROGRAMS = 39,
    SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION = 40,
    SECTION_ID_STREAM_GROUP_STREAM_TAGS = 41,
    SECTION_ID_STREAM_GROUP = 42,
    SECTION_ID_STREAM_GROUP_COMPONENTS = 43,
    SECTION_ID_STREAM_GROUP_COMPONENT = 44,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENTS = 45,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENT = 46,
    SECTION_ID_STREAM_GROUP_PIECES = 47,
    SECTION_ID_STREAM_GROUP_PIECE = 48,
    SECTION_ID_STREAM_GROUP_SUBPIECES = 49,
    SECTION_ID_STREAM_GROUP_SUBPIECE = 50,
    SECTION_ID_STREAM_GROUP_BLOCKS = 51,
    SECTION_ID_STREAM_GROUP_BLOCK = 52,
    SECTION_ID_STREAM_GROUP_SIDE_DATA_LIST = 53,
    SECTION_ID_STREAM_GROUP_SIDE_DATA = 54,
    SECTION_ID_STREAM_GROUP_STREAMS = 55,
    SECTION_ID_STREAM_GROUP_STREAM = 56,
    SECTION_ID_STREAM_GROUP_DISPOSITION = 57,
    SECTION_ID_STREAM_GROUP_TAGS = 58,
    SECTION_ID_STREAM_GROUPS = 59,
    SECTION_ID_ROOT = 60,
    SECTION_ID_STREAM = 61,
    SECTION_ID_STREAM_DISPOSITION = 62,
    SECTION_ID_STREAMS = 63,
    SECTION_ID_STREAM_TAGS = 64,
    SECTION_ID_STREAM_SIDE_DATA_LIST = 65,
    SECTION_ID_STREAM_SIDE_DATA = 66,
    SECTION_ID_SUBTITLE = 67,
    SECTION_COUNT = 68,
};

// The catalogue: 68 rows, row index == id, root 60.
extern const AVTextSection sections[SECTION_COUNT];

// Per-section selection (zeroed at start).
struct SectionSelection {
    int show_all_entries;  // 1: every entry of the section is printed
    AVDictionary *entries; // entry names to print, or null
};
extern SectionSelection section_selection[SECTION_COUNT];

// get_type callbacks of the typed sections; "unknown" when the library has
// no name.
const char *section_type_of_literal(const void *data);
const char *stream_group_type_name(const void *data);
const char *packet_side_data_type_name(const void *data);
const char *frame_side_data_type_name(const void *data);

// The key filter of the text context: 1 when the current section prints
// `key` (compared without case).
int is_entry_selected(AVTextContext *tctx, const char *key);
// 1 when any section below `id` (not `id` itself) is selected.
int has_selected_descendant(int id);
// 1 when the section itself is selected (show-all or an entry list) or has a
// selected descendant: the rule by which main decides what to print.
int section_is_requested(int id);
// 1 when the section itself is selected, or a section below it was selected
// by -show_entries under a name that no other section shares: what decides
// whether packets and frames are read at all.
int section_is_requested_directly(int id);
void select_subtree_all(int id);
void select_subtree_entries(int id, int show_all, const AVDictionary *entries);
// Frees every entry dictionary and clears the selection.
void section_selection_reset(void);

int handle_show_entries_option(void *optctx, const char *opt, const char *arg);
int handle_sections_option(void *optctx, const char *opt, const char *arg);
int handle_show_chapters_option(void *optctx, const char *opt, const char *arg);
int handle_show_error_option(void *optctx, const char *opt, const char *arg);
int handle_show_format_option(void *optctx, const char *opt, const char *arg);
int handle_show_frames_option(void *optctx, const char *opt, const char *arg);
int handle_show_library_versions_option(void *optctx, const char *opt, const char *arg);
int handle_show_packets_option(void *optctx, const char *opt, const char *arg);
int handle_show_pixel_formats_option(void *optctx, const char *opt, const char *arg);
int handle_show_program_version_option(void *optctx, const char *opt, const char *arg);
int handle_show_programs_option(void *optctx, const char *opt, const char *arg);
int handle_show_stream_groups_option(void *optctx, const char *opt, const char *arg);
int handle_show_streams_option(void *optctx, const char *opt, const char *arg);
int handle_show_versions_option(void *optctx, const char *opt, const char *arg);
