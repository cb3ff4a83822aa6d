// Hardware device registry: the device-text grammar, automatic names,
// lookups and the device for filter graphs. A fake backend stands in for the
// library on this machine, which has no devices; the library's own errors are
// checked too.
#include <gtest/gtest.h>

#include "case_name.h"

#include <string>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "log_capture.h"
#include "vextra_hw.h"

namespace {

// One call into the fake backend: which function ran, the device text it got and its options
// flattened into one string.
struct FakeCall {
    std::string kind;
    std::string device;
    std::string opts;
};
// The backend is a pair of plain function pointers with no context argument, so the log and the
// result have to live at file scope. SetUp resets both.
std::vector<FakeCall> fake_calls;
// A negative value makes fake_create fail with that code. fake_derive does not look at it.
int fake_result = 0;

// Records the call before it decides on the result, so failed creations are logged too. A one-byte
// buffer takes the place of a real device context.
int fake_create(AVBufferRef **ref, enum AVHWDeviceType, const char *device, AVDictionary *opts, int)
{
    FakeCall c{"create", device ? device : "(none)", ""};
    const AVDictionaryEntry *e = nullptr;
    // An empty key with this flag matches each entry in turn, so the loop walks the whole
    // dictionary in its stored order.
    while ((e = av_dict_get(opts, "", e, AV_DICT_IGNORE_SUFFIX)))
        c.opts += std::string(e->key) + "=" + e->value + ";";
    fake_calls.push_back(c);
    if (fake_result < 0)
        return fake_result;
    *ref = av_buffer_alloc(1);
    return *ref ? 0 : AVERROR(ENOMEM);
}

// Notes only whether a source device was passed, then hands out a buffer of its own.
int fake_derive(AVBufferRef **ref, enum AVHWDeviceType, AVBufferRef *src, int)
{
    fake_calls.push_back({"derive", src ? "src" : "(none)", ""});
    *ref = av_buffer_alloc(1);
    return 0;
}

const HwDeviceBackend fake_backend = {fake_create, fake_derive};

// Gives each test an empty call log and the fake backend. TearDown empties the registry, so a name
// such as "va" from one test does not count as a duplicate in the next.
class hw_device : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_calls.clear();
        fake_result = 0;
        hw_device_set_backend(&fake_backend);
    }
    void TearDown() override
    {
        hw_devices_release();
        hw_device_set_backend(nullptr);
    }
};

}  // namespace

struct SpecCase {
    const char *spec;
    // Text expected after the quoted specification in the error message.
    const char *reason;  // null: success
};

class hw_device_spec : public hw_device, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(hw_device_spec, InvalidSpecificationsNameTheReason)
{
    const SpecCase c = GetParam();
    // Each row starts with "va" registered. The duplicate-name rows need it to fail, and
    // "vaapi=q@va" needs it as its source.
    ASSERT_EQ(hw_device_create_from_spec("vaapi=va", nullptr), 0);
    // Capturing starts after the setup call, so the log holds only messages about the row's own
    // specification.
    LogCapture log;
    int ret = hw_device_create_from_spec(c.spec, nullptr);
    if (!c.reason) {
        EXPECT_EQ(ret, 0) << log.dump();
        return;
    }
    EXPECT_EQ(ret, AVERROR(EINVAL));
    std::string msg = std::string("Invalid device specification \"") + c.spec + "\": " + c.reason + "";
    EXPECT_TRUE(log.contains(msg, AV_LOG_ERROR)) << log.dump();
}

// The row number keeps test names unique: "vaapi:,novalue" and "vaapi,novalue" both reduce to
// vaapi_novalue and become vaapi_novalue_4 and vaapi_novalue_5.
INSTANTIATE_TEST_SUITE_P(
    grammar, hw_device_spec,
    ::testing::Values(SpecCase{"foo", "unknown device type"}, SpecCase{"vaapi=va", "named device already exists"},
                      SpecCase{"vaapi=va:/dev/dri/renderD128", "named device already exists"},
                      SpecCase{"vaapi=a@nosuch", "invalid source device name"},
                      SpecCase{"vaapi:,novalue", "failed to parse options"},
                      SpecCase{"vaapi,novalue", "failed to parse options"},
                      SpecCase{"vaapi=q@va", nullptr},
                      SpecCase{"vaapi:/dev/dri/renderD129", nullptr}, SpecCase{"vaapi,driver=x", nullptr}),
    [](const auto &tp) { return case_name(tp.param.spec, tp.index); });

TEST_F(hw_device, DeviceTextAndOptionsReachTheCreator)
{
    HwDevice *dev = nullptr;
    // The text splits into the type before '=', the name up to ':', the device up to the first ','
    // and then key=value options.
    ASSERT_EQ(hw_device_create_from_spec("vaapi=va:/dev/dri/renderD128,driver=d1,kernel_driver=k", &dev), 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->name, "va");
    EXPECT_EQ(dev->type, AV_HWDEVICE_TYPE_VAAPI);
    ASSERT_EQ(fake_calls.size(), 1u);
    EXPECT_EQ(fake_calls[0].device, "/dev/dri/renderD128");
    EXPECT_EQ(fake_calls[0].opts, "driver=d1;kernel_driver=k;");

    // Nothing stands between ':' and ',', so the creator gets a null device and not an empty
    // string; the fake logs that as "(none)".
    ASSERT_EQ(hw_device_create_from_spec("vaapi:,a=1", nullptr), 0);
    EXPECT_EQ(fake_calls[1].device, "(none)");
    EXPECT_EQ(fake_calls[1].opts, "a=1;");

    // The type also ends at ',' so options may follow it directly.
    ASSERT_EQ(hw_device_create_from_spec("vaapi,b=2", nullptr), 0);
    EXPECT_EQ(fake_calls[2].device, "(none)");
    EXPECT_EQ(fake_calls[2].opts, "b=2;");

    // With '@' the name after it is an existing device to derive from, so the call goes to the
    // derive function and not to the creator.
    ASSERT_EQ(hw_device_create_from_spec("qsv=q@va", &dev), 0);
    EXPECT_EQ(fake_calls[3].kind, "derive");
    EXPECT_STREQ(dev->name, "q");
}

TEST_F(hw_device, AutomaticNamesAndLookupByType)
{
    HwDevice *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(hw_device_create_from_spec("cuda", &a), 0);
    // Looked up while there is a single cuda device; once the second exists, the same lookup gives
    // null.
    EXPECT_EQ(hw_device_by_type(AV_HWDEVICE_TYPE_CUDA), a);
    ASSERT_EQ(hw_device_create_from_spec("cuda", &b), 0);
    EXPECT_STREQ(a->name, "cuda0");
    EXPECT_STREQ(b->name, "cuda1");
    EXPECT_EQ(hw_device_by_name("cuda1"), b);
    EXPECT_EQ(hw_device_by_name("cuda2"), nullptr);
    // Two of the type: none is picked.
    EXPECT_EQ(hw_device_by_type(AV_HWDEVICE_TYPE_CUDA), nullptr);
    EXPECT_EQ(hw_device_by_type(AV_HWDEVICE_TYPE_VAAPI), nullptr);

    // This path shares the numbering: cuda0 and cuda1 are taken, so the new device becomes cuda2.
    ASSERT_EQ(hw_device_create_default(AV_HWDEVICE_TYPE_CUDA, "1", &c), 0);
    EXPECT_STREQ(c->name, "cuda2");
    // Only works out the next free name and registers nothing. The caller owns the string.
    char *next = hw_device_default_name(AV_HWDEVICE_TYPE_CUDA);
    EXPECT_STREQ(next, "cuda3");
    av_free(next);
}

TEST_F(hw_device, FilterDeviceIsTheLastOneWithAWarningWhenSeveral)
{
    EXPECT_EQ(hw_device_for_graphs(), nullptr);
    HwDevice *a = nullptr, *b = nullptr;
    ASSERT_EQ(hw_device_create_from_spec("vaapi=va", &a), 0);
    {
        LogCapture log;
        // The result is the device's own reference and not a new one, so nothing is released here.
        EXPECT_EQ(hw_device_for_graphs(), a->device_ref);
        EXPECT_FALSE(log.contains("hardware devices", AV_LOG_WARNING));
    }
    ASSERT_EQ(hw_device_create_from_spec("vulkan=vk", &b), 0);
    LogCapture log;
    EXPECT_EQ(hw_device_for_graphs(), b->device_ref);
    EXPECT_TRUE(log.contains("There are 2 hardware devices. device vk of type vulkan is picked for filters by "
                             "default. Set hardware device explicitly with the filter_hw_device option if device "
                             "vk is not usable for filters.",
                             AV_LOG_WARNING))
        << log.dump();
    // An explicit choice wins over the device created last.
    filter_hw_device = a;
    EXPECT_EQ(hw_device_for_graphs(), a->device_ref);
}

TEST_F(hw_device, CreationFailureIsReportedWithItsCode)
{
    fake_result = AVERROR_EXTERNAL;
    LogCapture log;
    EXPECT_EQ(hw_device_create_from_spec("vaapi=va", nullptr), AVERROR_EXTERNAL);
    // The number is the value of AVERROR_EXTERNAL, so the backend's code reaches the log
    // unchanged.
    EXPECT_TRUE(log.contains("Device creation failed: -542398533.", AV_LOG_ERROR)) << log.dump();
    // A failed creation must not leave its name in the registry.
    EXPECT_EQ(hw_device_by_name("va"), nullptr);
    EXPECT_EQ(hw_device_create_default(AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr), AVERROR_EXTERNAL);
}

// This machine has no devices: the library's own creation fails cleanly and
// leaves nothing registered.
TEST(hw_device_library, CreationFailsWithoutDevices)
{
    // A null backend selects the library's own functions.
    hw_device_set_backend(nullptr);
    LogCapture log;
    int ret = hw_device_create_from_spec("vaapi=va:/nonexistent/render", nullptr);
    EXPECT_LT(ret, 0);
    // The exact code depends on the library and the machine, so the expected text is built from
    // the returned value.
    EXPECT_TRUE(log.contains("Device creation failed: " + std::to_string(ret) + ".", AV_LOG_ERROR)) << log.dump();
    EXPECT_EQ(hw_device_by_name("va"), nullptr);
    hw_devices_release();
}
