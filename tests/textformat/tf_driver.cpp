// Test-only driver: prints one built-in section tree through the text
// context, so the formats can be checked end to end by outside readers.
//
//   tf_driver -of NAME[=opts] [-o URL | -buffer] [-unit] [-prefix] [-binary]
//             [-sexagesimal] [-sv MODE] [-svr TEXT] [-hash NAME]
//             [-dump xxd|base64] [-optional N] [-nosetup] [-template FILE]
//             [-xmlcodes] FIXTURE
//
// FIXTURE: stream values escapes mixed typed graph graphx er
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
}

#include "avtextformat.h"
#include "avtextwriters.h"
#include "resource_manager.h"

namespace {

// Each value is also the index of its row in sections[], since both lists keep the same order. A
// new section needs an entry at the same position in both, plus its id in the child list of
// whichever section may contain it.
enum SectionId {
    S_ROOT,
    S_STREAMS,
    S_STREAM,
    S_STREAM_TAGS,
    S_VALUES,
    S_ESCAPES,
    S_PACKETS_AND_FRAMES,
    S_PACKET,
    S_FRAME,
    S_FRAMES,
    S_SIDE_DATA_LIST,
    S_SIDE_DATA,
    S_GRAPH,
    S_NODE,
    S_LINK,
    S_NOTE,
    S_ENTITY,
    S_ESCAPE_TAGS,
    S_FRAME_TAGS,
};

// Type callback of the side data row. A section opened without data has no type, so a null pointer
// gives a null type instead of being dereferenced.
const char *side_data_type(const void *data)
{
    const AVTextSectionData *d = static_cast<const AVTextSectionData *>(data);
    return d ? d->type : nullptr;
}

// Child lists end with -1. Three sections share the printed name "tags", so each has its own
// second name, such as "stream_tags", to tell them apart. The trailing key names of the link and
// entity rows ("src", "dest", "id", "ref", "kind") must match the keys the graph and entity
// fixtures print.
const AVTextSection sections[] = {
    {S_ROOT, "root", SECTION_FLAG_WRAPPER, {S_STREAMS, S_VALUES, S_ESCAPES, S_PACKETS_AND_FRAMES, S_FRAMES, S_GRAPH, S_ENTITY, -1}},
    {S_STREAMS, "streams", SECTION_FLAG_ARRAY, {S_STREAM, -1}},
    {S_STREAM, "stream", 0, {S_STREAM_TAGS, -1}},
    {S_STREAM_TAGS, "tags", SECTION_FLAG_VARIABLE_FIELDS, {-1}, "tag", "stream_tags"},
    {S_VALUES, "values", 0, {-1}},
    {S_ESCAPES, "escapes", 0, {S_ESCAPE_TAGS, -1}},
    {S_PACKETS_AND_FRAMES, "packets_and_frames", SECTION_FLAG_ARRAY | SECTION_FLAG_NUMBERED_BY_TYPE, {S_PACKET, S_FRAME, -1}},
    {S_PACKET, "packet", 0, {-1}},
    {S_FRAME, "frame", 0, {S_FRAME_TAGS, S_SIDE_DATA_LIST, -1}},
    {S_FRAMES, "frames", SECTION_FLAG_ARRAY, {S_FRAME, -1}},
    {S_SIDE_DATA_LIST, "side_data_list", SECTION_FLAG_ARRAY, {S_SIDE_DATA, -1}, "side_data"},
    {S_SIDE_DATA, "side_data", SECTION_FLAG_HAS_TYPE, {-1}, nullptr, nullptr, side_data_type},
    {S_GRAPH, "graph", SECTION_FLAG_SUBGRAPH, {S_NODE, S_LINK, S_NOTE, -1}},
    {S_NODE, "node", SECTION_FLAG_NODE | SECTION_FLAG_DIV, {-1}},
    {S_LINK, "link", SECTION_FLAG_LINK, {-1}, nullptr, nullptr, nullptr, nullptr, "src", "dest"},
    {S_NOTE, "note", SECTION_FLAG_NODE, {-1}},
    {S_ENTITY, "entity", SECTION_FLAG_NODE | SECTION_FLAG_LINK, {-1}, nullptr, nullptr, nullptr, "id", "id", "ref", "kind"},
    {S_ESCAPE_TAGS, "tags", SECTION_FLAG_VARIABLE_FIELDS, {-1}, "tag", "escape_tags"},
    {S_FRAME_TAGS, "tags", SECTION_FLAG_VARIABLE_FIELDS, {-1}, "tag", "frame_tags"},
};
// Derived from the table, now 19 rows, so adding a row needs no change here.
const int nb_sections = sizeof(sections) / sizeof(sections[0]);

// Takes the id before the data, the reverse of the library call, so that most fixtures can leave
// the data out.
void begin(AVTextContext *t, int id, const AVTextSectionData *d = nullptr)
{
    avtextformat_section_begin(t, d, id);
}
// No id is passed, so a fixture must close its sections in the reverse order of opening them.
void end(AVTextContext *t)
{
    avtextformat_section_end(t);
}
void str(AVTextContext *t, const char *k, const char *v, int flags = 0)
{
    avtextformat_print_string(t, k, v, flags);
}
void num(AVTextContext *t, const char *k, int64_t v, int flags = 0)
{
    avtextformat_print_int(t, k, v, flags);
}

// The smallest nested tree: an array, one element with an integer and a string, and a tag section
// inside that element. The three closing calls end the tags, the stream and the array.
void fixture_stream(AVTextContext *t)
{
    begin(t, S_STREAMS);
    begin(t, S_STREAM);
    num(t, "index", 0);
    str(t, "codec_type", "video");
    begin(t, S_STREAM_TAGS);
    str(t, "language", "und");
    end(t);
    end(t);
    end(t);
}

// One field for each kind of value printer, with the edge values that the -unit, -prefix, -binary,
// -sexagesimal, -dump and -hash settings can change.
void fixture_values(AVTextContext *t)
{
    static const uint8_t ab[] = {65, 66, 10};
    uint8_t hundred[100];
    for (int i = 0; i < 100; i++)
        hundred[i] = static_cast<uint8_t>(i);
    // A time base of 1/100 s: the time value 372550 below becomes 372550 / 100 = 3725.5 s, the
    // same moment as "dur".
    AVRational centi = {1, 100};

    begin(t, S_VALUES);
    // 2048 is exactly 2 * 1024 while 1500 is 1.5 * 1000, so decimal and binary prefixes give
    // different digits for the two.
    avtextformat_print_unit_int(t, "bytes", 1500, AV_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
    avtextformat_print_unit_int(t, "bytes2048", 2048, AV_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
    avtextformat_print_unit_int(t, "big", 3000000, AV_TEXTFORMAT_VALUE_FMT_INT, "bit/s");
    avtextformat_print_unit_int(t, "one", 1, AV_TEXTFORMAT_VALUE_FMT_INT, "bit/s");
    // 3725.5 s is 1 h, 2 min and 5.5 s, which puts something in each part of a clock-style output.
    avtextformat_print_unit_double(t, "dur", 3725.5, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s");
    avtextformat_print_unit_double(t, "negdur", -3725.5, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s");
    // The whole-second part is zero, so the minus sign is lost if it is taken from an integer
    // hour, minute or second.
    avtextformat_print_unit_double(t, "smallneg", -0.021333, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s");
    // NaN and infinity have no integer value, so they can't be split into hours, minutes and
    // seconds like the numbers above.
    avtextformat_print_unit_double(t, "nan", NAN, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s");
    avtextformat_print_unit_double(t, "inf", INFINITY, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s");
    // 1e14 s is 1e20 microseconds, beyond the int64 maximum of about 9.2e18, so this value can't
    // go through a microsecond count.
    avtextformat_print_unit_double(t, "huge", 1e14, AV_TEXTFORMAT_VALUE_FMT_SECONDS, "s");
    avtextformat_print_unit_double(t, "db", 0.5, AV_TEXTFORMAT_VALUE_FMT_DECIBELS, "dB");
    avtextformat_print_unit_double(t, "rate", 44100.0, AV_TEXTFORMAT_VALUE_FMT_DOUBLE, "Hz");
    avtextformat_print_rational(t, "sar", AVRational{16, 9}, ':');
    avtextformat_print_time(t, "time", 372550, &centi, 0);
    // AV_NOPTS_VALUE marks an unknown time and must not be multiplied by the time base like a real
    // one.
    avtextformat_print_time(t, "time_na", AV_NOPTS_VALUE, &centi, 0);
    // Differs from the two calls above in its last argument, 1 instead of 0, and passes a plain
    // zero rather than AV_NOPTS_VALUE.
    avtextformat_print_time(t, "dur_na", 0, &centi, 1);
    avtextformat_print_ts(t, "ts", 12345, 0);
    avtextformat_print_ts(t, "ts_na", AV_NOPTS_VALUE, 0);
    num(t, "count", 42);
    // The one field with the optional flag; -optional N sets show_optional_fields, which governs
    // such fields.
    num(t, "opt", 7, PRINT_FLAG_OPTIONAL);
    avtextformat_print_data_dump(t, "dump", ab, sizeof(ab));
    avtextformat_print_data_dump(t, "dump100", hundred, sizeof(hundred));
    avtextformat_print_hash(t, "hash", hundred, sizeof(hundred));
    end(t);
}

// Each string holds a character that is special in at least one output syntax, and its key names
// that character, so a reader can tell which escape went wrong.
void fixture_escapes(AVTextContext *t)
{
    begin(t, S_ESCAPES);
    str(t, "pipe", "a|b");
    str(t, "comma", "a,b");
    str(t, "quote", "say \"hi\"");
    str(t, "tab", "a\tb");
    str(t, "newline", "a\nb");
    str(t, "cr", "a\rb");
    str(t, "dollar", "$HOME");
    str(t, "backquote", "`id`");
    str(t, "backslash", "a\\b");
    // The literal is split because a hex escape takes every hex digit that follows: "\x01b" in one
    // piece would be the single byte 0x1b.
    str(t, "ctrl", "a\x01" "b");
    str(t, "lt", "<tag>");
    str(t, "amp", "a&b");
    str(t, "apos", "it's");
    str(t, "slash", "a/b");
    // A dash in the key instead of the value; the integer field after it repeats this for the
    // number printer.
    str(t, "key-with-dash", "dash");
    num(t, "int-key", 5);
    // The byte 0xFF can't occur in UTF-8, so this value gives the validation flag something to act
    // on. No split is needed here, as 'o' is not a hex digit.
    str(t, "invalid", "f\xFFo", PRINT_FLAG_VALIDATE);
    begin(t, S_ESCAPE_TAGS);
    // Both the key and the value need escaping, which matters where a format writes tag keys as
    // text too.
    str(t, "x<y", "1&2\"3");
    end(t);
    end(t);
}

// Packets and frames alternate in one array, in the order packet, frame, frame, packet.
void fixture_mixed(AVTextContext *t)
{
    begin(t, S_PACKETS_AND_FRAMES);
    begin(t, S_PACKET);
    num(t, "stream_index", 0);
    num(t, "pts", 0);
    end(t);
    begin(t, S_FRAME);
    begin(t, S_FRAME_TAGS);
    str(t, "comment", "first child right after the type");
    end(t);
    end(t);
    begin(t, S_FRAME);
    str(t, "media_type", "video");
    num(t, "pts", 0);
    end(t);
    // This is the fourth element but the second packet, so numbering by type and numbering by
    // position give different results.
    begin(t, S_PACKET);
    num(t, "stream_index", 0);
    num(t, "pts", 1);
    end(t);
    end(t);
}

// The section data are locals that live until the function returns, so the pointers stay valid for
// as long as the sections are open.
void fixture_typed(AVTextContext *t)
{
    AVTextSectionData matrix = {nullptr, "Display Matrix", 0};
    AVTextSectionData stereo = {nullptr, "Stereo 3D", 0};
    begin(t, S_FRAMES);
    begin(t, S_FRAME);
    num(t, "key_frame", 1);
    begin(t, S_SIDE_DATA_LIST);
    begin(t, S_SIDE_DATA, &matrix);
    str(t, "side_data_type", "Display Matrix");
    num(t, "rotation", -90);
    end(t);
    begin(t, S_SIDE_DATA, &stereo);
    // A field whose key is "type" inside a section that already has the type "Stereo 3D", so a
    // format that writes the section type under that key meets the name twice.
    str(t, "type", "2D");
    end(t);
    end(t);
    end(t);
    end(t);
}

// The example of the diagram formatters, plus a second link between the same
// ends that must not be drawn again.
void fixture_graph(AVTextContext *t)
{
    // The graph has an id and no type, the node has both, and the link has a type but no id: its
    // ends come from the "src" and "dest" fields.
    AVTextSectionData g1 = {"G1", nullptr, 0};
    AVTextSectionData n1 = {"N1", "video", 0};
    AVTextSectionData lk = {nullptr, "video", 0};
    begin(t, S_GRAPH, &g1);
    str(t, "name", "main");
    begin(t, S_NODE, &n1);
    str(t, "name", "scale");
    end(t);
    begin(t, S_LINK, &lk);
    str(t, "src", "N1");
    // N2 is never opened as a node, so this link points to an id that is known from the link
    // alone.
    str(t, "dest", "N2");
    str(t, "fmt", "yuv420p");
    end(t);
    begin(t, S_LINK, &lk);
    str(t, "src", "N1");
    str(t, "dest", "N2");
    // The label differs from that of the first link, so a second drawing would show up in the
    // output.
    str(t, "fmt", "drawn once");
    end(t);
    end(t);
}

// More shapes: text and rounded nodes, integer entries, an outside value
// that looks like markup, links with several label lines and without label.
void fixture_graphx(AVTextContext *t)
{
    AVTextSectionData g1 = {"G1", nullptr, 0};
    AVTextSectionData g2 = {"G2", nullptr, 0};
    AVTextSectionData in = {"IN", "audio", SECTION_DATA_FLAG_TEXT_SHAPE};
    AVTextSectionData dec = {"DEC", "audio", SECTION_DATA_FLAG_ROUNDED};
    AVTextSectionData flt = {"FLT", nullptr, 0};
    AVTextSectionData la = {nullptr, "audio", 0};
    AVTextSectionData plain = {nullptr, nullptr, 0};
    begin(t, S_GRAPH, &g1);
    str(t, "name", "inputs");
    num(t, "count", 2);
    begin(t, S_NOTE, &in);
    str(t, "url", "<img src=x onerror=\"alert(1)\">.mp4");
    end(t);
    begin(t, S_NODE, &dec);
    str(t, "name", "pcm & more");
    num(t, "index", 3);
    end(t);
    begin(t, S_LINK, &la);
    str(t, "src", "IN");
    str(t, "dest", "DEC");
    str(t, "format", "s16");
    num(t, "channels", 2);
    end(t);
    end(t);
    begin(t, S_GRAPH, &g2);
    str(t, "name", "filters");
    begin(t, S_NODE, &flt);
    str(t, "name", "volume");
    end(t);
    begin(t, S_LINK, &plain);
    // DEC was opened inside the first graph and FLT in this one, so the link crosses from one
    // graph into the other.
    str(t, "src", "DEC");
    str(t, "dest", "FLT");
    end(t);
    end(t);
}

// Each section is an entity and a link at once. The rows form a chain, customer to order to item,
// and the last has no reference.
void fixture_er(AVTextContext *t)
{
    struct {
        const char *id, *ref;
        int kind;
    } rows[] = {{"customer", "order", 0}, {"order", "item", 1}, {"item", nullptr, 0}};
    for (auto &r : rows) {
        AVTextSectionData d = {r.id, nullptr, 0};
        begin(t, S_ENTITY, &d);
        str(t, "id", r.id);
        // A null reference leaves the key out altogether, so the item row must come out as an
        // entity without a link.
        if (r.ref)
            str(t, "ref", r.ref);
        num(t, "kind", r.kind);
        str(t, "name", r.id);
        str(t, "_hidden", "never listed");
        // Repeats the reference under a key that the section table doesn't name, so here it is an
        // ordinary field.
        if (r.ref)
            str(t, "points_to", r.ref);
        str(t, "note", "plain");
        end(t);
    }
}

// diagram_type goes into the diagram setup in main(); it is 1 for the entity fixture and 0 for the
// others.
struct Fixture {
    const char *name;
    void (*emit)(AVTextContext *);
    int diagram_type;
};

const Fixture fixtures[] = {
    {"stream", fixture_stream, 0}, {"values", fixture_values, 0}, {"escapes", fixture_escapes, 0},
    {"mixed", fixture_mixed, 0},   {"typed", fixture_typed, 0},   {"graph", fixture_graph, 0},
    {"graphx", fixture_graphx, 0}, {"er", fixture_er, 1},
};

// Status 2 means a bad command line; main() returns 1 when setting up or writing the output fails.
int usage()
{
    fprintf(stderr, "usage: tf_driver -of NAME[=opts] [-o URL | -buffer] [-unit] [-prefix] [-binary] "
                    "[-sexagesimal] [-sv MODE] [-svr TEXT] [-hash NAME] [-dump xxd|base64] "
                    "[-optional N] [-nosetup] [-template FILE] [-xmlcodes] FIXTURE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // have_url is kept apart from url so that an empty -o argument still reaches the URL writer
    // instead of falling back to standard output.
    std::string of = "default", url, sv, svr, hash, tmpl_file;
    bool use_buffer = false, have_url = false, nosetup = false, xmlcodes = false;
    AVTextContextSettings settings = {};
    // Replaces the zero from the initializer, so that -optional 0 differs from giving no option.
    settings.show_optional_fields = -1;
    const Fixture *fixture = nullptr;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves i on only if a word is left. A value option at the end of the line gets null,
        // fails its own test, falls through the rest of the chain and ends in usage().
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v;
        // next() must stay to the right of the name test, or a branch that doesn't match would
        // swallow a word. Once a fixture is set, a second plain word fails the last test and also
        // ends in usage().
        if (a == "-of" && (v = next())) of = v;
        else if (a == "-o" && (v = next())) url = v, have_url = true;
        else if (a == "-buffer") use_buffer = true;
        else if (a == "-unit") settings.show_unit = 1;
        else if (a == "-prefix") settings.use_prefix = 1;
        else if (a == "-binary") settings.use_byte_binary_prefix = 1;
        else if (a == "-sexagesimal") settings.use_sexagesimal = 1;
        else if (a == "-sv" && (v = next())) sv = v;
        else if (a == "-svr" && (v = next())) svr = v;
        else if (a == "-hash" && (v = next())) hash = v;
        else if (a == "-dump" && (v = next())) settings.data_dump_format = !strcmp(v, "base64");
        else if (a == "-optional" && (v = next())) settings.show_optional_fields = atoi(v);
        else if (a == "-nosetup") nosetup = true;
        else if (a == "-template" && (v = next())) tmpl_file = v;
        else if (a == "-xmlcodes") xmlcodes = true;
        else if (a[0] != '-' && !fixture) {
            for (const Fixture &f : fixtures)
                if (a == f.name)
                    fixture = &f;
            if (!fixture) {
                fprintf(stderr, "tf_driver: unknown fixture %s\n", a.c_str());
                return 2;
            }
        } else
            return usage();
    }
    if (!fixture)
        return usage();

    std::string name = of, fmt_opts;
    size_t eq = of.find('=');
    // Splits at the first '=', so "xml=a=1:b=2" gives the name "xml" and the options "a=1:b=2".
    if (eq != std::string::npos) {
        name = of.substr(0, eq);
        fmt_opts = of.substr(eq + 1);
    }
    // The lookup gets the whole text, options included; the separated name serves the error
    // message.
    const AVTextFormatDef *formatter = avtextformat_find_formatter(of.c_str());
    if (!formatter) {
        fprintf(stderr, "tf_driver: unknown output format %s\n", name.c_str());
        return 1;
    }
    // -sv and -svr are appended as further options, with ':' between entries: "a=1" and -sv M give
    // "a=1:sv=M", while empty options give just "sv=M".
    std::string opts = fmt_opts;
    if (!sv.empty())
        opts += (opts.empty() ? "" : ":") + std::string("sv=") + sv;
    if (!svr.empty())
        opts += (opts.empty() ? "" : ":") + std::string("svr=") + svr;

    AVTextWriterContext *wctx = nullptr;
    AVBPrint buffer;
    // Initialized whichever writer is chosen, so the finalize calls below need no condition.
    av_bprint_init(&buffer, 0, AV_BPRINT_SIZE_UNLIMITED);
    int ret;
    if (use_buffer)
        ret = avtextwriter_create_buffer(&wctx, &buffer);
    else if (have_url)
        ret = avtextwriter_create_url(&wctx, url.c_str());
    else
        ret = avtextwriter_create_stdio(&wctx);
    if (ret < 0)
        return 1;

    AVTextContext *tctx = nullptr;
    ret = avtextformat_open(&tctx, formatter, wctx, opts.empty() ? nullptr : opts.c_str(), sections,
                            nb_sections, &settings, hash.empty() ? nullptr : hash.c_str());
    if (ret < 0) {
        // A failed open leaves the writer with this function, which closes it before the buffer it
        // may write to is freed.
        avtextwriter_close(&wctx);
        av_bprint_finalize(&buffer, nullptr);
        return 1;
    }
    // Must come after the open, which creates the context, and before the first print. The flag is
    // added to those already set.
    if (xmlcodes)
        tctx->utf8_flags |= AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;

    MermaidDiagramSetup setup = {fixture->diagram_type, nullptr, nullptr};
    // Declared outside the block because setup.html_template points into it and is still in use
    // while the fixture prints.
    std::string tmpl_text;
    if ((formatter->flags & FMT_FLAG_DIAGRAM) && !nosetup) {
        setup.css = resource_get(RESOURCE_GRAPH_CSS);
        if (!tmpl_file.empty()) {
            std::ifstream in(tmpl_file, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            tmpl_text = ss.str();
            setup.html_template = tmpl_text.c_str();
        } else {
            setup.html_template = resource_get(RESOURCE_GRAPH_HTML);
        }
        mermaid_set_diagram_setup(tctx, &setup);
    }

    begin(tctx, S_ROOT);
    fixture->emit(tctx);
    end(tctx);

    // Both closes run and both results are kept, so a failure of the first neither skips the
    // second nor gets lost.
    int wret = avtextwriter_close(&wctx);
    int fret = avtextformat_close(&tctx);
    if (use_buffer) {
        // Written by length, so a zero byte in the text doesn't cut the output short.
        fwrite(buffer.str, 1, buffer.len, stdout);
    }
    av_bprint_finalize(&buffer, nullptr);
    // Comes after the context is closed, since the setup holds pointers to the style sheet and
    // page released here.
    resource_release_all();
    fflush(stdout);
    return (wret < 0 || fret < 0) ? 1 : 0;
}
