// Per-stream codec options, dictionary utilities, preset search and display
// rotation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec_opts.h"
#include "opt_common.h"
#include "log_capture.h"

extern "C" {
#include <libavutil/display.h>
}

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Flag 0 makes av_dict_set copy both strings and replace an earlier entry with the same key; new
// keys go to the end, so the list order survives. An empty list gives a null dictionary. The
// caller frees the result with av_dict_free.
AVDictionary *make_dict(const Entries &e)
{
    AVDictionary *d = nullptr;
    for (const auto &[k, v] : e)
        av_dict_set(&d, k.c_str(), v.c_str(), 0);
    return d;
}

// Copies the entries out in dictionary order, so comparisons with an Entries list check the order
// as well as the content. A null dictionary gives an empty list.
Entries dict_entries(const AVDictionary *d)
{
    Entries out;
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_iterate(d, t)))
        out.emplace_back(t->key, t->value);
    return out;
}

// A format context with one stream per letter of `types` (v, a, s, d);
// an output context when `output` is set.
struct Ctx {
    // Owns the streams as well: avformat_free_context releases them, so a stream pointer taken
    // from here must not outlive the Ctx.
    AVFormatContext *s = nullptr;
    Ctx(bool output, const std::string &types)
    {
        if (output)
            avformat_alloc_output_context2(&s, nullptr, "nut", nullptr);
        else
            s = avformat_alloc_context();
        for (char c : types) {
            AVStream *st = avformat_new_stream(s, nullptr);
            // A letter other than v, a or s falls through to data, so a typo in `types` gives a
            // data stream and no error.
            st->codecpar->codec_type = c == 'v'   ? AVMEDIA_TYPE_VIDEO
                                       : c == 'a' ? AVMEDIA_TYPE_AUDIO
                                       : c == 's' ? AVMEDIA_TYPE_SUBTITLE
                                                  : AVMEDIA_TYPE_DATA;
        }
    }
    ~Ctx() { avformat_free_context(s); }
};

struct FilterCase {
    const char *what;
    bool output;         // output context (encoding flags) or input (decoding)
    const char *codec;   // encoder (output) or decoder (input) name, or null
    const char *types;
    // Zero-based index into `types`, counted over all streams and not per type.
    int stream;
    Entries entries;
    // Expected result in order, under the bare option names: "b:a" and "vb" both end up as "b".
    Entries kept;
    // Keys as they were given, with prefix or specifier, because the used dictionary has to be
    // matched against the caller's own options.
    std::vector<std::string> used;
};

} // namespace

TEST(CodecOptionsForStream, KeepsWhatTheStreamAndCodecKnow)
{
    // The number in "b:a:1" counts audio streams only. In "vaa", stream 1 is audio number 0 and
    // gets nothing, while stream 2 is audio number 1 and gets b=64k. A type letter in front works
    // like a specifier: "vb" reaches a video stream as "b" and is dropped for an audio one.
    const FilterCase cases[] = {
        { "audio encoder drops crf, keeps b:a as b", true, "aac", "va", 1,
          { { "crf", "20" }, { "b:a", "128k" } }, { { "b", "128k" } }, { "b:a" } },
        { "video encoder with a private crf skips b:a", true, "libx264", "va", 0,
          { { "crf", "20" }, { "b:a", "128k" } }, { { "crf", "20" } }, { "crf" } },
        { "prefixed vb becomes b", true, "mpeg4", "v", 0, { { "vb", "1M" } },
          { { "b", "1M" } }, { "vb" } },
        { "prefix of another type is dropped", true, "aac", "a", 0,
          { { "vb", "1M" }, { "aflags", "+bitexact" } }, { { "flags", "+bitexact" } },
          { "aflags" } },
        { "no codec keeps every unspecified entry", false, nullptr, "va", 0,
          { { "crf", "20" }, { "b:a", "128k" }, { "threads", "2" } },
          { { "crf", "20" }, { "threads", "2" } }, { "crf", "threads" } },
        { "no codec, audio stream", false, nullptr, "va", 1,
          { { "b:a", "128k" }, { "b:v", "1M" } }, { { "b", "128k" } }, { "b:a" } },
        { "index among audio streams: not this one", false, nullptr, "vaa", 1,
          { { "b:a:1", "64k" } }, {}, {} },
        { "index among audio streams: this one", false, nullptr, "vaa", 2,
          { { "b:a:1", "64k" } }, { { "b", "64k" } }, { "b:a:1" } },
        { "decoder keeps decoding options only", false, "h264", "v", 0,
          { { "threads", "4" }, { "crf", "20" }, { "b", "1M" } }, { { "threads", "4" } },
          { "threads" } },
        { "subtitle prefix", true, "subrip", "s", 0, { { "sflags", "+bitexact" }, { "ab", "1" } },
          { { "flags", "+bitexact" } }, { "sflags" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const AVCodec *codec = nullptr;
        if (c.codec) {
            codec = c.output ? avcodec_find_encoder_by_name(c.codec)
                             : avcodec_find_decoder_by_name(c.codec);
            // Stops the test when the linked library lacks the named codec; going on with null
            // would silently run the "no codec" rules instead.
            ASSERT_NE(codec, nullptr) << c.codec;
        }
        Ctx ctx(c.output, c.types);
        AVDictionary *opts = make_dict(c.entries);
        AVDictionary *out = nullptr, *used = nullptr;
        ASSERT_EQ(codec_options_for_stream(opts, codec ? codec->id : AV_CODEC_ID_NONE, ctx.s,
                                           ctx.s->streams[c.stream], codec, &out, &used),
                  0);
        EXPECT_EQ(dict_entries(out), c.kept);
        std::vector<std::string> used_keys;
        // The information is in the keys. The dictionary has the shape dict_remove_keys takes as
        // its second argument, so used options can be struck off a list of all options.
        for (const auto &[k, v] : dict_entries(used)) {
            EXPECT_EQ(v, "");
            used_keys.push_back(k);
        }
        EXPECT_EQ(used_keys, c.used);
        av_dict_free(&out);
        av_dict_free(&used);
        av_dict_free(&opts);
    }
}

TEST(CodecOptionsForStream, BadSpecifierFailsAndFreesTheResult)
{
    Ctx ctx(false, "v");
    // The valid entry comes first, so a call that works through the entries in order already has
    // something in its result when it meets the bad specifier.
    AVDictionary *opts = make_dict({ { "threads", "2" }, { "x:zzz", "1" } });
    AVDictionary *out = nullptr;
    EXPECT_EQ(codec_options_for_stream(opts, AV_CODEC_ID_NONE, ctx.s, ctx.s->streams[0],
                                       nullptr, &out, nullptr),
              AVERROR(EINVAL));
    // On failure the caller gets null and has nothing to free. The null passed for the used
    // dictionary shows that this output is optional.
    EXPECT_EQ(out, nullptr);
    av_dict_free(&opts);
}

TEST(StreamInfoOptions, OneDictionaryPerStream)
{
    {
        Ctx empty(false, "");
        // Starts from a non-null junk value, so the null check below passes only if the call
        // itself writes the pointer.
        AVDictionary **per = (AVDictionary **)0x1;
        EXPECT_EQ(stream_info_options_for_file(empty.s, nullptr, &per), 0);
        EXPECT_EQ(per, nullptr);
    }
    Ctx ctx(false, "va");
    AVDictionary *opts = make_dict({ { "b:a", "1" }, { "threads", "2" }, { "crf:v", "20" } });
    AVDictionary **per = nullptr;
    ASSERT_EQ(stream_info_options_for_file(ctx.s, opts, &per), 0);
    ASSERT_NE(per, nullptr);
    // "threads" names no stream and reaches both dictionaries; "crf:v" goes to stream 0 only and
    // "b:a" to stream 1 only, each without its specifier.
    EXPECT_EQ(dict_entries(per[0]), (Entries{ { "threads", "2" }, { "crf", "20" } }));
    EXPECT_EQ(dict_entries(per[1]), (Entries{ { "b", "1" }, { "threads", "2" } }));
    // The caller owns both levels: first the dictionary of each stream, then the array, since
    // freeing the array alone would leak the dictionaries.
    for (unsigned i = 0; i < ctx.s->nb_streams; i++)
        av_dict_free(&per[i]);
    av_freep(&per);

    AVDictionary *bad = make_dict({ { "threads", "2" }, { "b:zzz", "1" } });
    per = nullptr;
    // One bad specifier fails the whole call, even though "threads" would fit both streams, and no
    // array is handed out.
    EXPECT_EQ(stream_info_options_for_file(ctx.s, bad, &per), AVERROR(EINVAL));
    EXPECT_EQ(per, nullptr);
    av_dict_free(&bad);
    av_dict_free(&opts);
}

TEST(DictUtils, RemoveKeysAndCheckUnused)
{
    AVDictionary *target = make_dict({ { "preset", "slow" }, { "tune", "film" }, { "crf", "20" } });
    // Removal goes by key alone: "crf" is removed although the values are not the same, and a key
    // missing from the target is ignored.
    AVDictionary *keys = make_dict({ { "crf", "" }, { "absent", "" } });
    dict_remove_keys(&target, keys);
    EXPECT_EQ(dict_entries(target), (Entries{ { "preset", "slow" }, { "tune", "film" } }));

    LogCapture cap;
    EXPECT_EQ(dict_check_unused(target), AVERROR_OPTION_NOT_FOUND);
    auto lines = cap.lines();
    // Two entries are left over but only the first, "preset", is reported. The size is asserted
    // because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << cap.dump();
    EXPECT_EQ(lines[0].level, AV_LOG_FATAL);
    EXPECT_EQ(lines[0].text, "Option preset not found.");

    cap.clear();
    AVDictionary *empty = nullptr;
    // A null dictionary counts as fully used: the call returns 0 and logs nothing.
    EXPECT_EQ(dict_check_unused(empty), 0);
    EXPECT_TRUE(cap.lines().empty());
    av_dict_free(&target);
    av_dict_free(&keys);
}

TEST(DictUtils, PrintAlignsContinuationLines)
{
    // One entry for each rule of the printer: a line feed starts a continuation line, a carriage
    // return becomes a space, backspace, vertical tab and form feed vanish, and a long value is
    // cut.
    AVDictionary *m = make_dict({ { "title", "line one\nline two" },
                                  { "cr", "a\rb" },
                                  { "ctl", "x\by\vz\fw" },
                                  { "long", std::string(300, 'x') } });
    LogCapture cap;
    dict_print(nullptr, nullptr, "Nothing", "", AV_LOG_INFO);
    EXPECT_TRUE(cap.lines().empty());

    dict_print(nullptr, m, "Metadata", "  ", AV_LOG_INFO);
    std::string all;
    for (const auto &l : cap.lines()) {
        EXPECT_EQ(l.level, AV_LOG_INFO);
        // The captured text carries no line end, so one is put back to compare the output as a
        // single block.
        all += l.text + "\n";
    }
    // Keys sit two columns deeper than the heading and are padded to 16, so a continuation line
    // has 4 + 16 = 20 blanks before its colon. Of the 300 x characters, 255 are printed and the
    // rest is dropped.
    const std::string expected = "  Metadata:\n"
                                 "    title           : line one\n"
                                 "                    : line two\n"
                                 "    cr              : a b\n"
                                 "    ctl             : xyzw\n"
                                 "    long            : " +
                                 std::string(255, 'x') + "\n";
    EXPECT_EQ(all, expected);
    av_dict_free(&m);
}

namespace {

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/tk2presetXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

void touch(const fs::path &p)
{
    // An ofstream does not create missing folders, so the parents have to exist before the file is
    // opened.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "b=1M\n";
}

// Restores an environment variable when it goes out of scope.
struct EnvGuard {
    std::string name;
    // Tells an unset variable from one set to an empty value; the destructor must unset the first
    // and restore the second.
    bool had;
    // A copy, because the pointer from getenv may become invalid once setenv or unsetenv changes
    // the variable.
    std::string old;
    EnvGuard(const char *n, const char *value) : name(n)
    {
        const char *v = getenv(n);
        had = v != nullptr;
        if (had)
            old = v;
        // Null means the variable is to be absent during the test, which is not the same as being
        // empty.
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

} // namespace

TEST(PresetFileOpen, SearchOrderAcrossBases)
{
    TempDir data, home;
    // Within a base, "slow" is tried before "libx264-slow"; only then comes the next base.
    // VEXTRA_DATADIR comes before HOME, and HOME is searched in its .vextra subfolder.
    struct Case {
        const char *what;
        std::vector<std::string> files; // relative to "data:" or "home:"
        std::string expect;             // "" = nothing opens
    } cases[] = {
        { "home codec-specific", { "home:.vextra/libx264-slow.zqpreset" },
          "home:.vextra/libx264-slow.zqpreset" },
        { "plain name before codec name in one base",
          { "home:.vextra/slow.zqpreset", "home:.vextra/libx264-slow.zqpreset" },
          "home:.vextra/slow.zqpreset" },
        { "first base wins, even with the codec name",
          { "data:libx264-slow.zqpreset", "home:.vextra/slow.zqpreset" },
          "data:libx264-slow.zqpreset" },
        { "nothing", {}, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are emptied for each case, since a preset left by an earlier one could win
        // the search.
        fs::remove_all(data.path);
        fs::create_directories(data.path);
        fs::remove_all(home.path);
        fs::create_directories(home.path);
        auto resolve = [&](const std::string &f) {
            // Both prefixes are 5 characters long, so one substr(5) serves either:
            // "data:libx264-slow.zqpreset" becomes libx264-slow.zqpreset under the data folder.
            return f.rfind("data:", 0) == 0 ? data.path / f.substr(5) : home.path / f.substr(5);
        };
        for (const auto &f : c.files)
            touch(resolve(f));
        EnvGuard d("VEXTRA_DATADIR", data.path.c_str());
        EnvGuard h("HOME", home.path.c_str());
        char buf[4096];
        FILE *f = preset_file_open(buf, sizeof(buf), "slow", 0, "libx264");
        if (c.expect.empty()) {
            EXPECT_EQ(f, nullptr);
        } else {
            ASSERT_NE(f, nullptr);
            // The buffer returns the path that was opened, which shows which candidate won; the
            // files' contents are all the same.
            EXPECT_EQ(std::string(buf), resolve(c.expect).string());
            fclose(f);
        }
    }
}

TEST(PresetFileOpen, ProgramFolderIsTheLastBase)
{
    // With both variables unset, neither of the earlier bases can supply the preset.
    EnvGuard d("VEXTRA_DATADIR", nullptr);
    EnvGuard h("HOME", nullptr);
    char self[4096];
    // readlink adds no terminating NUL, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The unusual name keeps a preset installed elsewhere from matching by chance.
    fs::path preset = fs::path(self).parent_path() / "zqpresets" / "tk2-only-here.zqpreset";
    touch(preset);
    char buf[4096];
    FILE *f = preset_file_open(buf, sizeof(buf), "tk2-only-here", 0, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(buf), preset.string());
    fclose(f);
    fs::remove(preset);
}

TEST(PresetFileOpen, NameThatDoesNotFitOpensNothing)
{
    TempDir home;
    EnvGuard d("VEXTRA_DATADIR", nullptr);
    EnvGuard h("HOME", home.path.c_str());
    // The cut candidate names exist: they must not be opened instead.
    const std::string full = (home.path / ".vextra/slow.zqpreset").string();
    char buf[64];
    ASSERT_LT(full.size() - 4, sizeof(buf));
    // With a 20-character temporary folder the full path has 42 characters, so size is 38 and
    // holds 37 plus the NUL. The file touched next is therefore the one ending in "slow.zqp",
    // exactly what a cut name would open.
    const size_t size = full.size() - 4; // room for all but the last 4 bytes and NUL
    touch(full.substr(0, size - 1));
    FILE *f = preset_file_open(buf, size, "slow", 0, nullptr);
    EXPECT_EQ(f, nullptr);

    // With an explicit path: nothing opened, ENAMETOOLONG.
    errno = 0;
    // The 1 makes the name a path to open as it stands, without a search. errno was cleared just
    // before, so the value checked below comes from this call.
    f = preset_file_open(buf, size, full.c_str(), 1, nullptr);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // The same path with room opens only when the file is there.
    char big[4096];
    // Only the cut name exists so far, so this must fail for want of the file and not for want of
    // room.
    EXPECT_EQ(preset_file_open(big, sizeof(big), full.c_str(), 1, nullptr), nullptr);
    touch(full);
    f = preset_file_open(big, sizeof(big), full.c_str(), 1, nullptr);
    ASSERT_NE(f, nullptr);
    fclose(f);
}

TEST(PresetFileOpen, LongNestedPathOpens)
{
    TempDir dir;
    fs::path p = dir.path;
    // Each step adds 41 characters with the slash: from 20 the path grows to 307 after seven
    // folders, and the file name brings it to 321. Length comes from nesting because a single name
    // is limited to 255 bytes on common file systems.
    while (p.string().size() < 300)
        p /= std::string(40, 'd');
    p /= "deep.zqpreset";
    touch(p);
    ASSERT_GT(p.string().size(), 300u);
    char buf[4096];
    FILE *f = preset_file_open(buf, sizeof(buf), p.c_str(), 1, nullptr);
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Opens the same path directly, without the preset lookup, to cover the helper by itself.
    f = fopen_utf8_path(p.c_str());
    ASSERT_NE(f, nullptr);
    fclose(f);
}

TEST(DisplayRotation, Degrees)
{
    struct Case {
        const char *what;
        // Positive is clockwise here and in the result, which is rounded to whole degrees and
        // brought into 0 to 359: -90 gives 270, and -0.4 gives 0.
        double set_clockwise; // angle handed to the library's matrix setter
        bool zero_matrix;
        double expect;
        // True when the angle is more than 2 degrees from a multiple of 90: 2 stays quiet, 3
        // warns, and 315 is 45 away from both 270 and 360.
        bool odd;
    } cases[] = {
        { "90 clockwise", 90, false, 90, false },
        { "90 counter-clockwise", -90, false, 270, false },
        { "180", 180, false, 180, false },
        { "45 counter-clockwise", -45, false, 315, true },
        { "0.4 counter-clockwise", -0.4, false, 0, false },
        { "2 degrees is still near 0", 2, false, 2, false },
        { "3 degrees is odd", 3, false, 3, true },
        { "zero matrix", 0, true, 0, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t m[9];
        if (c.zero_matrix)
            memset(m, 0, sizeof(m));
        else
            av_display_rotation_set(m, c.set_clockwise);
        LogCapture cap;
        double deg = display_rotation_degrees(m);
        EXPECT_EQ(deg, c.expect);
        // EXPECT_EQ takes -0.0 and 0 as equal, so the sign needs its own check. Small negative
        // angles such as -0.4 can round to -0.0.
        EXPECT_FALSE(std::signbit(deg));
        auto lines = cap.lines();
        if (c.odd) {
            ASSERT_EQ(lines.size(), 2u) << cap.dump();
            EXPECT_EQ(lines[0].level, AV_LOG_WARNING);
            EXPECT_EQ(lines[0].text, "Odd rotation angle.");
            EXPECT_EQ(lines[1].level, AV_LOG_WARNING);
            EXPECT_NE(lines[1].text.find("sample"), std::string::npos);
        } else {
            EXPECT_TRUE(lines.empty()) << cap.dump();
        }
    }
    // A missing matrix means no rotation, so callers need not test for null first.
    EXPECT_EQ(display_rotation_degrees(nullptr), 0);
}
