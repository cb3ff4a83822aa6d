// glanto_testgen OUT [key=value ...]: writes player test media (see
// glanto_testgen.h). Keys: video=WxH, fps, codes=1, seconds, audio=N, rate,
// channels, chapters, dvdsub=1, subrip=1, rotate=DEGREES, format=mp4.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glanto_testgen.h"

// Returns 2 for a bad command line, 1 when writing failed and 0 otherwise. Writing starts only
// after all arguments have been parsed, so a mistyped key leaves no file behind. When a key is
// given twice, the last one wins.
int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT [key=value ...]\n", argv[0]);
        return 2;
    }
    // Starts from the defaults in the header, so with only OUT given there is neither video nor
    // audio to encode.
    TestMediaSpec s;
    for (int i = 2; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (!eq) {
            fprintf(stderr, "bad argument %s\n", argv[i]);
            return 2;
        }
        // Splits at the first equals sign: video=32x24 gives the key video and the value 32x24,
        // and a later sign stays in the value.
        std::string key(argv[i], eq - argv[i]);
        const char *v = eq + 1;
        if (key == "video")
            sscanf(v, "%dx%d", &s.video_width, &s.video_height);
        else if (key == "fps")
            s.video_fps = atoi(v);
        else if (key == "codes")
            s.frame_codes = atoi(v) != 0;
        else if (key == "seconds")
            s.seconds = atof(v);
        else if (key == "audio")
            s.audio_streams = atoi(v);
        else if (key == "rate")
            s.audio_rate = atoi(v);
        else if (key == "channels")
            s.audio_channels = atoi(v);
        else if (key == "chapters")
            s.chapters = atoi(v);
        else if (key == "dvdsub")
            s.dvdsub = atoi(v) != 0;
        else if (key == "subrip")
            s.subrip = atoi(v) != 0;
        else if (key == "rotate")
            s.rotation = atoi(v);
        else if (key == "format")
            s.format = v;
        else {
            fprintf(stderr, "unknown key %s\n", key.c_str());
            return 2;
        }
    }
    return glanto_testgen_write(argv[1], s) < 0 ? 1 : 0;
}
