// The two embedded resources: gzip data compiled in at build time, inflated
// on first use into a process-wide cache.
#include "resource_manager.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <zlib.h>

extern "C" {
// Serves embedded gzip texts by id as null-terminated strings. A request finds its table row, then
// looks in a dictionary shared by the whole process under a mutex; on a miss it inflates the data,
// stores a copy and returns that copy. Returned strings belong to the cache and stay valid until
// everything is released.
extern const unsigned char graph_css_gz[];
extern const unsigned long graph_css_gz_len;
extern const unsigned char graph_html_gz[];
extern const unsigned long graph_html_gz_len;
}

namespace {

struct ResourceDefinition {
    int id;
    const char *name;
    const unsigned char *data;
    // Held as an address because the length is defined in another translation unit, so its value
    // is not a compile-time constant here.
    const unsigned long *size;
};

const ResourceDefinition resource_definitions[] = {
    {RESOURCE_GRAPH_CSS, "graph.css", graph_css_gz, &graph_css_gz_len},
    {RESOURCE_GRAPH_HTML, "graph.html", graph_html_gz, &graph_html_gz_len},
};

const AVClass resman_class = {
    .class_name = "ResourceManager",
    .item_name = av_default_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
};

// The class pointer must stay first, since av_log reads it from the start of the object it is
// given.
struct ResourceManagerContext {
    const AVClass *av_class;
    AVDictionary *resource_dic;
};

ResourceManagerContext resman_ctx = {&resman_class, nullptr};
std::mutex resman_mutex;

// The output buffer of one inflation, as the texts are a few kilobytes.
constexpr size_t kDecompressBufferSize = 65535;

} // namespace

// Returns a new string that the caller frees with av_free, or null on failure. out_capacity
// includes the terminator: 65535 leaves room for 65534 bytes of text.
char *resource_inflate_gzip(const unsigned char *data, size_t size, size_t out_capacity)
{
    if (out_capacity < 2)
        return nullptr;
    char *buf = static_cast<char *>(av_mallocz(out_capacity));
    if (!buf) {
        av_log(&resman_ctx, AV_LOG_ERROR, "Failed to allocate decompression buffer\n");
        return nullptr;
    }

    z_stream strm;
    memset(&strm, 0, sizeof(strm));
    int ret = inflateInit2(&strm, 31); // gzip input
    if (ret != Z_OK) {
        av_log(&resman_ctx, AV_LOG_ERROR, "Error during zlib initialization: %s\n",
               strm.msg ? strm.msg : zError(ret));
        av_free(buf);
        return nullptr;
    }

    strm.next_in = const_cast<Bytef *>(data);
    strm.avail_in = static_cast<uInt>(size);
    strm.next_out = reinterpret_cast<Bytef *>(buf);
    strm.avail_out = static_cast<uInt>(out_capacity - 1);

    // Z_FINISH expects the whole stream in one call, which works because all input and the full
    // output buffer are supplied up front.
    ret = inflate(&strm, Z_FINISH);
    // A text that did not reach the end of its stream is never handed out: a
    // cut page or style sheet would silently break the diagram.
    if (ret != Z_STREAM_END) {
        // No output space left points to a text larger than the buffer; otherwise the data is
        // damaged or incomplete.
        if (strm.avail_out == 0)
            av_log(&resman_ctx, AV_LOG_WARNING, "Decompression buffer may be too small\n");
        else
            av_log(&resman_ctx, AV_LOG_ERROR, "Inflate failed: %d, %s\n", ret,
                   strm.msg ? strm.msg : zError(ret));
        inflateEnd(&strm);
        av_free(buf);
        return nullptr;
    }
    // total_out is at most out_capacity - 1, so the terminator always fits.
    buf[strm.total_out] = '\0';
    inflateEnd(&strm);
    return buf;
}

char *resource_get(int resource_id)
{
    const ResourceDefinition *def = nullptr;
    for (const ResourceDefinition &d : resource_definitions)
        if (d.id == resource_id)
            def = &d;
    if (!def)
        return nullptr;

    // Held through the inflation too, so threads asking for the same text at once inflate it only
    // once.
    std::lock_guard<std::mutex> lock(resman_mutex);

    const AVDictionaryEntry *entry = av_dict_get(resman_ctx.resource_dic, def->name, nullptr, 0);
    if (entry)
        return entry->value;

    char *text = resource_inflate_gzip(def->data, *def->size, kDecompressBufferSize);
    if (text) {
        // With flags 0 the dictionary copies key and value, so text is freed whether or not
        // storing worked.
        int ret = av_dict_set(&resman_ctx.resource_dic, def->name, text, 0);
        av_free(text);
        if (ret < 0) {
            av_log(&resman_ctx, AV_LOG_ERROR,
                   "Failed to store decompressed resource in dictionary: %d\n", ret);
        } else {
            // Looked up again because the caller must get the cache's copy, not the freed buffer.
            entry = av_dict_get(resman_ctx.resource_dic, def->name, nullptr, 0);
            if (entry)
                return entry->value;
            av_log(&resman_ctx, AV_LOG_ERROR,
                   "Failed to retrieve resource from dictionary after storing it\n");
        }
    }
    av_log(&resman_ctx, AV_LOG_ERROR, "Unable to decompress the resource with ID %d\n", resource_id);
    return nullptr;
}

// Invalidates every string resource_get has returned. The dictionary pointer becomes null, so a
// later request simply inflates again.
void resource_release_all(void)
{
    std::lock_guard<std::mutex> lock(resman_mutex);
    av_dict_free(&resman_ctx.resource_dic);
}
