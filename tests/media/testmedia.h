// Test media written at test time through the media libraries (lavfi
// sources, real encoders and muxers); nothing binary is kept in the tree.
//
// Recipes (stream order as listed; all media is 1 second long):
//
//   mkv_vaa_pic  Matroska: #0 video mpeg4 64x64 10 fps, title "main video";
//                #1 audio flac 44100 Hz mono, language eng, title "english",
//                   dispositions default+forced;
//                #2 audio flac 44100 Hz mono, language fra, title "french";
//                #3 a PNG cover (32x32) as an attachment named cover.png,
//                   which readers show as a video stream with the
//                   attached-picture disposition.
//   ts_prog      MPEG-TS with one program (service id 1):
//                #0 video mpeg2video 64x64 10 fps, PID 0x1011 (4113);
//                #1 audio mp2 44100 Hz mono, PID 0x1100 (4352), language eng.
//   mp4_rot90    MP4: #0 video mpeg4 64x64 10 fps whose display matrix turns
//                the picture 90 degrees clockwise; #1 audio aac 48000 Hz mono.
#pragma once

// Writes the named recipe to path. 0 on success, a negative library error
// code otherwise (AVERROR(EINVAL) for an unknown recipe); failures are
// logged through the library's logger.
int mkmedia_write(const char *path, const char *recipe);

// The recipe names, ending with a null entry.
extern const char *const mkmedia_recipes[];
