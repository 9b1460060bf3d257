// The advert handlers turn resolved adverts into tree entries: channel and
// label adverts with their formats, refused and malformed TXT records, the
// zero-port rules per type, and safe mode adverts entered with zeros where
// their TXT record falls short.

#include "mdns_fixture.h"

#include <cstring>

using namespace mdns_test;

namespace {

class MdnsHandlers : public MdnsFixture {
protected:
    void SetUp() override
    {
        MdnsFixture::SetUp();
        make(DB_BROWSE_TYPES_BROWSED);
        // One configured network whose interface is kNet0. Every resolved call below passes
        // network 0, so devices land in that network's presence word.
        browser->num_networks = 1;
        browser->interface_index[0] = kNet0;
    }

    // Runs row's resolved handler as a resolve reply would; answers the
    // error the handler left for the pass.
    aud_error resolved(unsigned row, const char *name, uint16_t port, const std::vector<uint8_t> &record)
    {
        // Value-initialised, so every field not set below starts at zero.
        db_adhoc_resolve resolve{};
        resolve.browser = browser;
        resolve.network = 0;
        resolve.row = row;
        // Copying at most sizeof - 1 bytes leaves the last byte as the zero from the
        // value-initialisation, so an overlong name is cut but stays terminated.
        std::strncpy(resolve.name, name, sizeof(resolve.name) - 1);
        // Cleared first so the value returned reflects only what this one handler call set, not an
        // earlier case.
        browser->pass_error = AUD_SUCCESS;
        // Calls the handler stored in this row's DB_INDEX_INFOS entry directly. The host is always
        // "host-a", and the record length is narrowed to uint16_t to match the handler's
        // parameter.
        DB_INDEX_INFOS[row].resolved(&resolve, "host-a", port, (uint16_t)record.size(), record.data());
        return browser->pass_error;
    }
};

TEST_F(MdnsHandlers, ChannelAdvertNamesTheChannelOrAddsALabel)
{
    ASSERT_EQ(resolved(DB_INDEX_MEDIA_CHANNEL, "ch1@dev", 4440,
                       txt({"default", "id=3", "rate=48000", "enc=24 32"})),
              AUD_SUCCESS);
    // The instance name splits at '@': the channel is named "ch1" and the device "dev". With
    // "enc=24 32" the first listed encoding, 24, becomes the default, and both are supported.
    db_browse_device *device = db_browse_tree_find_device(tree, "dev");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(db_browse_device_get_num_channels(device), 1u);
    db_browse_channel *channel = db_browse_device_get_channel(device, 0);
    EXPECT_STREQ(db_browse_channel_get_name(channel), "ch1");
    EXPECT_EQ(db_browse_channel_get_id(channel), 3);
    const aurel_formats *format = db_browse_channel_get_format(channel);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(aurel_formats_get_sample_rate(format), 48000u);
    EXPECT_EQ(aurel_formats_get_default_encoding(format), 24);
    EXPECT_TRUE(aurel_formats_supports_encoding(format, 24));
    EXPECT_TRUE(aurel_formats_supports_encoding(format, 32));

    // Same device and same id 3, but without "default": the advert does not make a second channel.
    // It becomes label "left" on channel 3.
    ASSERT_EQ(resolved(DB_INDEX_MEDIA_CHANNEL, "left@dev", 4440, txt({"id=3", "rate=48000", "enc=24"})),
              AUD_SUCCESS);
    ASSERT_EQ(db_browse_channel_get_num_labels(channel), 1u);
    EXPECT_STREQ(db_browse_label_get_name(db_browse_channel_get_label(channel, 0)), "left");
}

TEST_F(MdnsHandlers, MalformedChannelAdvertsStayOutOfTheTree)
{
    struct Case {
        const char *what;
        const char *name;
        std::vector<uint8_t> record;
        aud_error pass_error;
    } cases[] = {
        {"no @", "ch1dev", txt({"default", "id=3", "rate=48000", "enc=24"}), AUD_SUCCESS},
        {"no id", "ch1@dev", txt({"default", "rate=48000", "enc=24"}), AUD_SUCCESS},
        {"empty id", "ch1@dev", txt({"default", "id=", "rate=48000", "enc=24"}), AUD_SUCCESS},
        {"no rate", "ch1@dev", txt({"default", "id=3", "enc=24"}), AUD_SUCCESS},
        {"no enc", "ch1@dev", txt({"default", "id=3", "rate=48000"}), AUD_SUCCESS},
        {"nine encodings", "ch1@dev", txt({"default", "id=3", "rate=48000", "enc=16 24 32 1 2 3 4 5 6"}),
         AUD_ERR_NOMEMORY},
    };
    // The tree starts empty and no case enters a device. Only the nine-encoding list leaves
    // AUD_ERR_NOMEMORY behind; the other malformed adverts are dropped with the pass error still
    // AUD_SUCCESS.
    for (const Case &c : cases) {
        EXPECT_EQ(resolved(DB_INDEX_MEDIA_CHANNEL, c.name, 4440, c.record), c.pass_error) << c.what;
        EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u) << c.what;
    }
}

TEST_F(MdnsHandlers, ZeroPortRulesPerType)
{
    struct Case {
        unsigned row;
        std::vector<uint8_t> record;
        bool enteredWithoutFlag;
    } cases[] = {
        {DB_INDEX_MEDIA_DEVICE, txt({"arcp_vers=2.1.0"}), false},
        {DB_INDEX_CONMON_DEVICE, txt({"id=0011223344556677", "process=1"}), false},
        {DB_INDEX_VIA_DEVICE, txt({"id=0011223344556677", "process=1", "vers_min=1.0.0", "vers_curr=1.2.0"}),
         false},
        {DB_INDEX_MEDIA_CHANNEL, txt({"default", "id=3", "rate=48000", "enc=24"}), false},
        {DB_INDEX_SAFE_MODE_DEVICE, txt({"safe=1", "id=0011223344556677", "process=1"}), true},
        {DB_INDEX_UPGRADE_MODE_DEVICE, txt({"upgr=1", "id=0011223344556677", "process=1"}), true},
    };
    // Each case is resolved with port 0, once with zero ports refused and once with them accepted.
    // Only the safe mode and upgrade mode rows enter a device while the flag is 0; with the flag
    // set, all six do.
    for (int accept = 0; accept < 2; ++accept) {
        db_adhoc_browse_set_accept_zero_port(browser, accept);
        for (const Case &c : cases) {
            // Emptied before each case with 0 as the second argument, the same call the model
            // tests show makes no node reports, so the count at 107 sees only this case's device.
            db_browse_tree_clear(tree, 0);
            // A channel row needs an instance name with '@' (an '@'-less name is dropped in the
            // malformed cases), so channel adverts use "ch1@dev" while the other rows use the
            // plain "dev".
            const char *name = c.row == DB_INDEX_MEDIA_CHANNEL ? "ch1@dev" : "dev";
            EXPECT_EQ(resolved(c.row, name, 0, c.record), AUD_SUCCESS);
            bool entered = db_browse_tree_get_num_devices(tree) == 1;
            EXPECT_EQ(entered, accept || c.enteredWithoutFlag) << DB_INDEX_INFOS[c.row].display_name << accept;
        }
    }
}

TEST_F(MdnsHandlers, SafeModeAdvertIsEnteredWithZerosWhereItsRecordFallsShort)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> record;
        uint8_t firstIdByte;
    } cases[] = {
        {"whole record", txt({"safe=2", "id=a011223344556677", "process=9"}), 0xa0},
        {"short id", txt({"safe=2", "id=a0112233", "process=9"}), 0},
        {"id not hex", txt({"safe=2", "id=zz11223344556677", "process=9"}), 0},
        {"no id, no process", txt({"safe=2"}), 0},
    };
    for (const Case &c : cases) {
        db_browse_tree_clear(tree, 0);
        // Every case enters the device with only safe mode present on network 0, even when the id
        // is too short, not hex, or missing along with process.
        EXPECT_EQ(resolved(DB_INDEX_SAFE_MODE_DEVICE, "dev", 4440, c.record), AUD_SUCCESS) << c.what;
        db_browse_device *device = db_browse_tree_find_device(tree, "dev");
        ASSERT_NE(device, nullptr) << c.what;
        EXPECT_EQ(db_browse_device_get_network_presence(device, 0), (uint32_t)DB_BROWSE_TYPE_SAFE_MODE_DEVICE);
        const aurel_id64 *id = db_browse_device_get_safe_mode_device_id(device);
        // A null id pointer and a zeroed id both read as 0 here, so the short or unreadable cases
        // pass whichever way the tree stores them. Only the full 16 hex digits give the first byte
        // 0xa0.
        EXPECT_EQ(id ? id->data[0] : 0, c.firstIdByte) << c.what;
    }
}

TEST_F(MdnsHandlers, ViaAdvertWithBadIdIsRefused)
{
    // A four-digit id makes the via advert refused without leaving a pass error; the same record
    // with a full 16-digit id enters the device at 142.
    EXPECT_EQ(resolved(DB_INDEX_VIA_DEVICE, "dev", 4440,
                       txt({"id=0011", "process=1", "vers_min=1.0.0", "vers_curr=1.2.0"})),
              AUD_SUCCESS);
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u);
    EXPECT_EQ(resolved(DB_INDEX_VIA_DEVICE, "dev", 4440,
                       txt({"id=0011223344556677", "process=1", "vers_min=1.0.0", "vers_curr=1.2.0"})),
              AUD_SUCCESS);
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 1u);
}

TEST_F(MdnsHandlers, LostAdvertsOfUnknownDevicesAreNoFailure)
{
    // Cleared by hand because the lost handlers are called directly, not through the resolved
    // helper.
    browser->pass_error = AUD_SUCCESS;
    for (unsigned row = 0; row < DB_INDEX_COUNT; ++row) {
        // Every row's lost handler is given a name the tree has never seen. Only the channel row
        // gets an '@' name, matching how channel instances are named. None of them may turn the
        // absence into a pass error.
        DB_INDEX_INFOS[row].lost(browser, 0, row == DB_INDEX_MEDIA_CHANNEL ? "ch1@nobody" : "nobody");
    }
    EXPECT_EQ(browser->pass_error, AUD_SUCCESS);
}

}  // namespace
