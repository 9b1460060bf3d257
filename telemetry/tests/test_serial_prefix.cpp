#include "device.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexa::telemetry {
namespace {

// The prefix is read by the first create() of a process. Each case runs in
// a child forked from this process, which never creates a device itself, so
// every child starts with the prefix unread. (Forking, not re-executing the
// test program, also works where the tests run under an emulator.)
class SerialPrefix : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    static void writePrefix(const test::TempDir &root, const std::string &text)
    {
        root.write("mnt/cfg/telemetry/serial-prefix", text);
    }
};

TEST_F(SerialPrefix, ReadOnceAndSharedByEveryDevice)
{
    EXPECT_EXIT(
        {
            bool ok;
            {
                test::TempDir root;
                setenv("TELEMETRY_ROOT", root.path().c_str(), 1);
                writePrefix(root, "VX-\n");
                DevicePtr a = Device::create("100", "HQV30Z", "10.0.0.9", "m", "a", "NO", 1);
                writePrefix(root, "OTHER-\n");
                DevicePtr b = Device::create("200", "HQV30Z", "10.0.0.9", "m", "b", "NO", 1);
                b->setSerialId("300");
                ok = a->serialId == "VX-100" && b->serialId == "VX-300" && Device::serialPrefix == "VX-";
                std::fprintf(stderr, "a=%s b=%s\n", a->serialId.c_str(), b->serialId.c_str());
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SerialPrefix, FileAppearingLaterIsNotPickedUp)
{
    EXPECT_EXIT(
        {
            bool ok;
            {
                test::TempDir root;
                setenv("TELEMETRY_ROOT", root.path().c_str(), 1);
                DevicePtr a = Device::create("100", "HQV30Z", "10.0.0.9", "m", "a", "NO", 1);
                writePrefix(root, "VX-\n");
                DevicePtr b = Device::create("200", "HQV30Z", "10.0.0.9", "m", "b", "NO", 1);
                ok = a->serialId == "100" && b->serialId == "200";
                std::fprintf(stderr, "a=%s b=%s\n", a->serialId.c_str(), b->serialId.c_str());
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexa::telemetry
