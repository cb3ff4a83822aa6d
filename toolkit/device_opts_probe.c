/* Run once when the build is configured: prints, as C string literals, the
 * name of every option that a device format's private class (or one of its
 * children) offers. Option routing loads the device library only for these
 * names, so a run whose options no device knows never loads it. */
#include <stdio.h>

#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>

static void print_class(const AVClass *cls)
{
    if (!cls)
        return;
    const AVOption *o = NULL;
    while ((o = av_opt_next(&cls, o)))
        if (o->flags && o->type != AV_OPT_TYPE_CONST)
            printf("\"%s\",\n", o->name);
    void *iter = NULL;
    const AVClass *child;
    while ((child = av_opt_child_class_iterate(cls, &iter)))
        print_class(child);
}

int main(void)
{
    avdevice_register_all();
    const AVInputFormat *i = NULL;
    while ((i = av_input_audio_device_next(i)))
        print_class(i->priv_class);
    while ((i = av_input_video_device_next(i)))
        print_class(i->priv_class);
    const AVOutputFormat *o = NULL;
    while ((o = av_output_audio_device_next(o)))
        print_class(o->priv_class);
    while ((o = av_output_video_device_next(o)))
        print_class(o->priv_class);
    return 0;
}
