// Stand-ins for the steps of other parts of the converter that the outputs
// call. Each is a weak definition: the real one, once linked in, takes its
// place. Encoding reports that it is missing; the queries of graph outputs
// answer as for an output that does not exist (there are no graphs without
// the filtering part).
#include <cerrno>

#include "vextra.h"

#define STAND_IN __attribute__((weak))

STAND_IN int input_stream_use(InputStream *ist, int decode, const ViewSpecifier *vs, NodeRef *src)
{
    av_log(nullptr, AV_LOG_ERROR, "Using input streams is not available in this build\n");
    return AVERROR(ENOSYS);
}

STAND_IN AVRational input_stream_framerate_forced(const InputStream *ist)
{
    return AVRational{0, 0};
}

STAND_IN int output_stream_encoder_create(OutputFile *of, OutputStream *ost, const AVCodec *enc)
{
    av_log(ost, AV_LOG_ERROR, "Encoding is not available in this build\n");
    return AVERROR(ENOSYS);
}

STAND_IN int output_stream_encoder_configure(OutputFile *of, PerFileOptions *o, OutputStream *ost,
                                             AVDictionary **encoder_opts, const ViewSpecifier *vs)
{
    av_log(ost, AV_LOG_ERROR, "Encoding is not available in this build\n");
    return AVERROR(ENOSYS);
}

STAND_IN void encoder_release(Encoder **penc)
{
    av_freep(penc);
}

STAND_IN void stats_line_write(OutputStream *ost, StatsFormat *sf, AVFrame *frame,
                               const AVPacket *pkt, uint64_t frame_num)
{
}

STAND_IN const char *graph_output_link_label(const OutputFilter *ofilter)
{
    return nullptr;
}

STAND_IN enum AVMediaType graph_output_media_type(const OutputFilter *ofilter)
{
    return AVMEDIA_TYPE_UNKNOWN;
}

STAND_IN int graph_output_is_bound(const OutputFilter *ofilter)
{
    return 0;
}

STAND_IN int graph_output_index_in_graph(const OutputFilter *ofilter)
{
    return 0;
}
