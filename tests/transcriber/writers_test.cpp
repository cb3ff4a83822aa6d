/*
 * Compares transcript writers with expected text, mostly byte for byte. The first tests build a
 * transcript_result in memory and send it through render, which collects a writer's FILE output in
 * a string without touching the disk. The OutputFiles tests then cover how fout_factory opens,
 * names and finishes real files, and the karaoke tests join both parts by running output_wts
 * through such a factory and reading the script back. A file gets its final name when the factory
 * opens the next format or is destroyed, so the reads come after that point.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "karaoke.h"
#include "writers.h"

namespace {

using writer = void (*)(FILE *, const transcript_result &, const whisper_params &, const channel_lists &);

// The memory stream settles buf and len for good at fclose, so the stream is closed before they
// are read. The buffer then belongs to the caller and has to be freed. Building the string from
// the length keeps a zero byte instead of ending the text there.
std::string render(writer w, const transcript_result &r, const whisper_params &p, const channel_lists &ch = {}) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    w(f, r, p, ch);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

// Times count units of 10 ms, as the expected strings show: 372550 comes out as 3725500 ms. A
// value of -1 means that the time is not known.
result_token tok(int id, const char *text, float p, int64_t t0, int64_t t1, int64_t t_dtw = -1) {
    result_token t;
    t.id = id;
    t.text = text;
    t.p = p;
    t.t0 = t0;
    t.t1 = t1;
    t.t_dtw = t_dtw;
    return t;
}

// Two segments: one an hour in with quotes and a backslash, one with a
// control character and a byte that is not UTF-8; a special token and a
// token without times.
transcript_result fixture() {
    transcript_result r;
    r.token_eot = 50256;
    r.language = "en";
    r.system_info = "CPU : AVX = 1 | ";
    r.model = {"tiny", false, 51864, 1500, 64, 1, 4, 448, 64, 1, 4, 80, 0};
    result_segment a;
    a.t0 = 372550;
    a.t1 = 372600;
    a.text = " He said \"hi\" \\ ok";
    a.tokens = {tok(50257, "[_SOT_]", 1.0f, -1, -1), tok(11, " He", 0.5f, 372550, 372560, 372555),
                tok(12, " said", 1.0625f, -1, 372600)};
    result_segment b;
    b.t0 = 0;
    b.t1 = 6123;
    b.text = "tab\there\x01\xff";
    b.speaker_turn_next = true;
    b.tokens = {tok(13, "x", 1e-05f, 0, 6123)};
    r.segments = {a, b};
    return r;
}

}  // namespace

// Time 372550 is 3725.5 s, or 1 h 2 min 5.5 s. VTT and SRT print that with hours and milliseconds,
// while LRC has no hours and runs the minutes on to 62, with hundredths. CSV gives plain
// milliseconds and doubles each inner quote. The control character and the invalid byte pass
// through these formats unchanged.
TEST(Writers, TextFormatsByteForByte) {
    const transcript_result r = fixture();
    whisper_params p;
    // Shifts the SRT numbering: the first segment becomes 0 + 1 + 10 = 11.
    p.offset_n = 10;
    EXPECT_EQ(render(output_txt, r, p), " He said \"hi\" \\ ok\ntab\there\x01\xff\n");
    EXPECT_EQ(render(output_vtt, r, p),
              "WEBVTT\n\n01:02:05.500 --> 01:02:06.000\n He said \"hi\" \\ ok\n\n"
              "00:00:00.000 --> 00:01:01.230\ntab\there\x01\xff\n\n");
    EXPECT_EQ(render(output_srt, r, p),
              "11\n01:02:05,500 --> 01:02:06,000\n He said \"hi\" \\ ok\n\n"
              "12\n00:00:00,000 --> 00:01:01,230\ntab\there\x01\xff\n\n");
    EXPECT_EQ(render(output_csv, r, p),
              "start,end,text\n3725500,3726000,\" He said \"\"hi\"\" \\ ok\"\n0,61230,\"tab\there\x01\xff\"\n");
    EXPECT_EQ(render(output_lrc, r, p), "[by:quillon]\n[62:05.50] He said \"hi\" \\ ok\n[00:00.00]tab\there\x01\xff\n");
    EXPECT_EQ(render(output_score, r, p), "[_SOT_]\t1\n He\t0.5\n said\t1.0625\nx\t1e-05\n");
}

TEST(Writers, JsonDocument) {
    const transcript_result r = fixture();
    whisper_params p;
    p.model = "m.bin";
    p.output_json_full = true;
    p.tinydiarize = true;
    const std::string expected =
        "{\n"
        "\t\"systeminfo\": \"CPU : AVX = 1 | \",\n"
        "\t\"model\": {\n"
        "\t\t\"type\": \"tiny\",\n\t\t\"multilingual\": false,\n\t\t\"vocab\": 51864,\n"
        "\t\t\"audio\": {\n\t\t\t\"ctx\": 1500,\n\t\t\t\"state\": 64,\n\t\t\t\"head\": 1,\n\t\t\t\"layer\": 4\n\t\t},\n"
        "\t\t\"text\": {\n\t\t\t\"ctx\": 448,\n\t\t\t\"state\": 64,\n\t\t\t\"head\": 1,\n\t\t\t\"layer\": 4\n\t\t},\n"
        "\t\t\"mels\": 80,\n\t\t\"ftype\": 0\n"
        "\t},\n"
        "\t\"params\": {\n\t\t\"model\": \"m.bin\",\n\t\t\"language\": \"en\",\n\t\t\"translate\": false\n\t},\n"
        "\t\"result\": {\n\t\t\"language\": \"en\"\n\t},\n"
        "\t\"transcription\": [\n"
        "\t\t{\n"
        "\t\t\t\"timestamps\": {\n\t\t\t\t\"from\": \"01:02:05,500\",\n\t\t\t\t\"to\": \"01:02:06,000\"\n\t\t\t},\n"
        "\t\t\t\"offsets\": {\n\t\t\t\t\"from\": 3725500,\n\t\t\t\t\"to\": 3726000\n\t\t\t},\n"
        "\t\t\t\"text\": \" He said \\\"hi\\\" \\\\ ok\",\n"
        "\t\t\t\"tokens\": [\n"
        "\t\t\t\t{\n\t\t\t\t\t\"text\": \"[_SOT_]\",\n\t\t\t\t\t\"id\": 50257,\n\t\t\t\t\t\"p\": 1,\n"
        "\t\t\t\t\t\"t_dtw\": -1\n\t\t\t\t},\n"
        "\t\t\t\t{\n\t\t\t\t\t\"text\": \" He\",\n"
        "\t\t\t\t\t\"timestamps\": {\n\t\t\t\t\t\t\"from\": \"01:02:05,500\",\n\t\t\t\t\t\t\"to\": \"01:02:05,600\"\n\t\t\t\t\t},\n"
        "\t\t\t\t\t\"offsets\": {\n\t\t\t\t\t\t\"from\": 3725500,\n\t\t\t\t\t\t\"to\": 3725600\n\t\t\t\t\t},\n"
        "\t\t\t\t\t\"id\": 11,\n\t\t\t\t\t\"p\": 0.5,\n\t\t\t\t\t\"t_dtw\": 372555\n\t\t\t\t},\n"
        "\t\t\t\t{\n\t\t\t\t\t\"text\": \" said\",\n\t\t\t\t\t\"id\": 12,\n\t\t\t\t\t\"p\": 1.0625,\n"
        "\t\t\t\t\t\"t_dtw\": -1\n\t\t\t\t}\n"
        "\t\t\t],\n"
        "\t\t\t\"speaker_turn_next\": false\n"
        "\t\t},\n"
        "\t\t{\n"
        "\t\t\t\"timestamps\": {\n\t\t\t\t\"from\": \"00:00:00,000\",\n\t\t\t\t\"to\": \"00:01:01,230\"\n\t\t\t},\n"
        "\t\t\t\"offsets\": {\n\t\t\t\t\"from\": 0,\n\t\t\t\t\"to\": 61230\n\t\t\t},\n"
        "\t\t\t\"text\": \"tab\\there\\u0001\\ufffd\",\n"
        "\t\t\t\"tokens\": [\n"
        "\t\t\t\t{\n\t\t\t\t\t\"text\": \"x\",\n"
        "\t\t\t\t\t\"timestamps\": {\n\t\t\t\t\t\t\"from\": \"00:00:00,000\",\n\t\t\t\t\t\t\"to\": \"00:01:01,230\"\n\t\t\t\t\t},\n"
        "\t\t\t\t\t\"offsets\": {\n\t\t\t\t\t\t\"from\": 0,\n\t\t\t\t\t\t\"to\": 61230\n\t\t\t\t\t},\n"
        "\t\t\t\t\t\"id\": 13,\n\t\t\t\t\t\"p\": 1e-05,\n\t\t\t\t\t\"t_dtw\": -1\n\t\t\t\t}\n"
        "\t\t\t],\n"
        "\t\t\t\"speaker_turn_next\": true\n"
        "\t\t}\n"
        "\t]\n"
        "}\n";
    EXPECT_EQ(render(output_json, r, p), expected);
}

TEST(Writers, JsonEmptyResultAndPlainSegments) {
    transcript_result r = fixture();
    whisper_params p;
    std::string out = render(output_json, r, p);
    // without tokens, speaker or turn the text is the segment's last member
    EXPECT_NE(out.find("\t\t\t\"text\": \" He said \\\"hi\\\" \\\\ ok\"\n\t\t},\n"), std::string::npos) << out;
    r.segments.clear();
    out = render(output_json, r, p);
    // An empty list still gives a closed array. If the key were absent, find would return npos and
    // substr would throw, which fails the test as well.
    EXPECT_EQ(out.substr(out.find("\t\"transcription\"")), "\t\"transcription\": [\n\t]\n}\n");
}

TEST(Writers, SpeakerLabelsOnlyWithTwoChannels) {
    transcript_result r;
    r.token_eot = 50256;
    r.model.type = "tiny";
    result_segment s;
    s.tokens = {};
    // Naming std::tuple in the first element fixes the element type of the list, so the other
    // braces can convert to it.
    for (auto [t0, t1, text] : {std::tuple{0, 100, "left"}, {100, 200, "right"}, {150, 150, "none"}}) {
        s.t0 = t0;
        s.t1 = t1;
        s.text = text;
        r.segments.push_back(s);
    }
    // left loud in the first second, right loud in the second
    channel_lists ch(2, std::vector<float>(32000, 0.0f));
    // At 16000 samples per second, index 16000 is time 100 in segment units, so "left" and "right"
    // each lie in the half where one channel is louder. "none" runs from 150 to 150 and has no
    // samples to compare, so it gets a question mark although the right channel is loud there.
    for (int i = 0; i < 32000; i++) {
        ch[0][i] = i < 16000 ? 0.5f : 0.01f;
        ch[1][i] = i < 16000 ? 0.01f : 0.5f;
    }
    whisper_params p;
    p.diarize = true;
    EXPECT_EQ(render(output_txt, r, p, ch), "(speaker 0)left\n(speaker 1)right\n(speaker ?)none\n");
    EXPECT_EQ(render(output_csv, r, p, ch), "start,end,speaker,text\n0,1000,0,\"left\"\n1000,2000,1,\"right\"\n"
                                            "1500,1500,?,\"none\"\n");
    EXPECT_NE(render(output_vtt, r, p, ch).find("00:00:00.000 --> 00:00:01.000\n<v Speaker0>left\n\n"),
              std::string::npos);
    EXPECT_NE(render(output_lrc, r, p, ch).find("[00:01.00](speaker 1)right\n"), std::string::npos);
    std::string json = render(output_json, r, p, ch);
    EXPECT_NE(json.find("\"text\": \"left\",\n\t\t\t\"speaker\": \"0\"\n\t\t},"), std::string::npos) << json;
    // a mono source keeps no channel lists: no label anywhere
    EXPECT_EQ(render(output_csv, r, p, {}), "start,end,text\n0,1000,\"left\"\n1000,2000,\"right\"\n1500,1500,\"none\"\n");
    EXPECT_EQ(render(output_txt, r, p, {}), "left\nright\nnone\n");
}

TEST(Writers, JsonEscapes) {
    // Invalid input gives one replacement per bad byte, so a cut three-byte sequence yields two.
    // C0 AF would decode to 0x2F, a slash in more bytes than it needs, and ED A0 80 to U+D800,
    // half of a surrogate pair; both are refused byte by byte. The last case splits its literal
    // because \xffb would be read as a single hex escape.
    const std::pair<const char *, const char *> cases[] = {
        {"plain", "plain"},
        {"q\"b\\", "q\\\"b\\\\"},
        {"\n\r\t\b\f\x1f", "\\n\\r\\t\\b\\f\\u001f"},
        {"caf\xc3\xa9 \xe2\x80\x99 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x99 \xf0\x9f\x98\x80"},
        {"\xc3", "\\ufffd"},                   // cut sequence
        {"\xe2\x80", "\\ufffd\\ufffd"},        // cut three-byte sequence
        {"\xc0\xaf", "\\ufffd\\ufffd"},        // overlong
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
        {"a\xff" "b", "a\\ufffdb"},
    };
    for (const auto &c : cases) EXPECT_EQ(escape_json_text(c.first), c.second) << c.first;
}

TEST(OutputFiles, WrittenUnderATemporaryNameAndRenamed) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char dir[] = "/tmp/voxlet-fout-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = std::string(dir) + "/talk.wav";
    {
        fout_factory fout(base, nullptr);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(fout.open(".txt", "output_txt"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "output_txt: saving output to '" + base + ".txt'\n");
        fputs("partial", fout.stream);
        std::ifstream early(base + ".txt");
        EXPECT_FALSE(early.good()) << "the final name appears only when the file is complete";
        testing::internal::CaptureStderr();
        ASSERT_TRUE(fout.open(".srt", "output_srt"));  // closes the .txt
        testing::internal::GetCapturedStderr();
        // This file is still open when the block ends, so the later check of .srt shows that the
        // destructor finishes and renames too.
        fputs("second", fout.stream);
    }
    std::ifstream txt(base + ".txt"), srt(base + ".srt");
    std::string a, b;
    std::getline(txt, a);
    std::getline(srt, b);
    EXPECT_EQ(a, "partial");
    EXPECT_EQ(b, "second");

    fout_factory missing(std::string(dir) + "/no/such/dir/x", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.open(".txt", "output_txt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open: failed to open '" + std::string(dir) +
                                                          "/no/such/dir/x.txt' for writing\n");
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(OutputFiles, StandardOutputServesOneFormat) {
    fout_factory fout("-", nullptr);
    EXPECT_TRUE(fout.is_stdout);
    EXPECT_EQ(fout.segment_callback, nullptr);
    // One capture spans both open calls, so the exact comparison also shows that opening stdout
    // prints no saving message.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(fout.open(".txt", "output_txt"));
    EXPECT_EQ(fout.stream, stdout);
    EXPECT_FALSE(fout.open(".srt", "output_srt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: Not appending multiple file formats to stdout\n");
    EXPECT_EQ(fout.path, "-");
}

namespace {

// Runs output_wts into a file and returns the script.
std::string karaoke(const transcript_result &r, const whisper_params &p, const channel_lists &ch,
                    const std::string &input, std::string *err = nullptr) {
    char dir[] = "/tmp/voxlet-wts-XXXXXX";
    if (!mkdtemp(dir)) return "";
    const std::string base = std::string(dir) + "/in";
    // The factory sits in an inner block because its destructor gives the script its final name;
    // the read below depends on that. A failed mkdtemp or clean-up returns an empty string.
    std::string script;
    {
        fout_factory fout(base, nullptr);
        testing::internal::CaptureStderr();
        if (fout.open(".wts", "output_wts")) output_wts(r, fout, p, ch, input, 1.0625f, base + ".wts");
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
    }
    std::ifstream in(base + ".wts");
    script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string cmd = std::string("rm -rf ") + dir;
    if (system(cmd.c_str()) != 0) return "";
    return script;
}

}  // namespace

TEST(Karaoke, HelloWorldScript) {
    // the font is latched at the first call of the process: every test here uses this one
    const char *font = "/proc/self/exe";
    transcript_result r;
    r.token_eot = 50256;
    result_segment s;
    s.t0 = 50;
    s.t1 = 250;
    s.tokens = {tok(50257, "[_BEG_]", 1, 50, 50), tok(1, " Hello", 1, 50, 150), tok(2, " world", 1, 150, 250)};
    r.segments = {s};
    whisper_params p;
    p.font_path = font;
    std::string err;
    const std::string script = karaoke(r, p, {}, "talk.wav", &err);
    const std::string d = std::string("drawtext=fontfile='") + font + "':fontsize=24:";
    const std::string hl = "fontcolor=lightgreen:x=(w-text_w)/2+8:";
    // The special token is not drawn. After an empty text and the gray line for the whole segment,
    // each word gets a green copy and an underline for its own time span. Escaped spaces keep the
    // columns: while " Hello" is lit, six of them stand for " world"; its underline has two for ">
    // ", six marks, then six more. For " world" the underline starts after 2 + 6 = 8.
    const std::string chain =
        d + "fontcolor=gray:x=(w-text_w)/2:y=h/2:text='':enable='between(t,0.5,0.5)'," + d +
        "fontcolor=gray:x=(w-text_w)/2:y=h/2:text='>  Hello world':enable='between(t,0.5,2.5)'," + d + hl +
        "y=h/2:text='>  Hello|\\ \\ \\ \\ \\ \\ ':enable='between(t,0.5,1.5)'," + d + hl +
        "y=h/2+16:text='\\ \\ ______\\ \\ \\ \\ \\ \\ ':enable='between(t,0.5,1.5)'," + d + hl +
        "y=h/2:text='> \\ \\ \\ \\ \\ \\  world|':enable='between(t,1.5,2.5)'," + d + hl +
        "y=h/2+16:text='\\ \\ \\ \\ \\ \\ \\ \\ ______':enable='between(t,1.5,2.5)'";
    EXPECT_EQ(script, "#!/bin/bash\n\nvextra -i talk.wav -f lavfi -i color=size=1200x120:duration=1.0625:rate=25:"
                      "color=black -vf \"" + chain + "\" -c:v libx264 -pix_fmt yuv420p -y talk.wav.mp4\n\n\n"
                      "echo \"Your video has been saved to talk.wav.mp4\"\n\necho \"  glanto talk.wav.mp4\"\n\n");
    EXPECT_NE(err.find("# output_wts: run 'source "), std::string::npos);

    // an apostrophe is drawn typographic in background and highlight; a double
    // quote reaches the converter as itself
    r.segments[0].tokens = {tok(1, " it's", 1, 50, 150), tok(2, " \"x\"", 1, 150, 250)};
    const std::string quoted = karaoke(r, p, {}, "talk.wav");
    EXPECT_NE(quoted.find("text='>  it\xE2\x80\x99s \\\"x\\\"'"), std::string::npos) << quoted;
    // Two spaces for "> ", five marks for " it's" and four spaces for the second word: the
    // three-byte apostrophe counts as one column.
    EXPECT_NE(quoted.find("text='\\ \\ _____\\ \\ \\ \\ '"), std::string::npos) << quoted;

    // with two channels every line starts with the speaker, the underline with 11 escaped spaces
    whisper_params di = p;
    di.diarize = true;
    channel_lists ch(2, std::vector<float>(48000, 0.0f));
    for (int i = 0; i < 48000; i++) ch[0][i] = 0.5f;
    r.segments[0].tokens = {tok(1, " Hi", 1, 50, 150)};
    const std::string two = karaoke(r, di, ch, "talk.wav");
    EXPECT_NE(two.find("text='(speaker 0)>  Hi':"), std::string::npos) << two;
    EXPECT_NE(two.find("text='(speaker 0)>  Hi|':"), std::string::npos) << two;
    std::string under;
    // Eleven spaces for "(speaker 0)" plus two for "> " make 13, and the three marks lie under "
    // Hi".
    for (int i = 0; i < 13; i++) under += "\\ ";
    EXPECT_NE(two.find("text='" + under + "___':"), std::string::npos) << two;
}

TEST(Karaoke, ShellWords) {
    // A plain word stays bare; others go into double quotes, where $, backquote and the double
    // quote need a backslash. A backslash before a space is literal there and stays single, but
    // one before a quote or at the end is doubled, or it would escape that quote. An empty word
    // needs quotes to remain an argument.
    const std::pair<const char *, const char *> cases[] = {
        {"talk.wav", "talk.wav"},
        {"a b", "\"a b\""},
        {"$(touch x)`y`", "\"\\$(touch x)\\`y\\`\""},
        {"q\"uote", "\"q\\\"uote\""},
        {"it's", "\"it's\""},
        {"\\ space", "\"\\ space\""},
        {"end\\", "\"end\\\\\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) EXPECT_EQ(shell_word(c.first), c.second) << c.first;
}

TEST(Karaoke, ReplaceAllNeverRescansInsertedText) {
    std::string s = "aaa";
    // The search resumes after the inserted text; looking at it again would find a new "a" each
    // time and never end.
    replace_all(s, "a", "aa");
    EXPECT_EQ(s, "aaaaaa");
    s = "it's 'x'";
    replace_all(s, "'", "\xE2\x80\x99");
    EXPECT_EQ(s, "it\xE2\x80\x99s \xE2\x80\x99x\xE2\x80\x99");
}
