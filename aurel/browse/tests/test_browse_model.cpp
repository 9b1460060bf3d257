// Browse tree: device order and name rules, presence per network and the
// data kept when a type goes, node events, channels and labels, merging,
// session precedence between SAP and the domain manager, clearing.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "browse_model.h"

namespace {

// A flat copy of one node event: kind, name, event and, for devices only, the change type. Reports
// can then be compared after the records they came from have changed or been freed.
struct NodeReport {
    uint32_t kind;
    std::string name;
    int event;
    uint32_t change_type;

    // Lets EXPECT_EQ compare whole vectors of reports, field by field.
    bool operator==(const NodeReport &other) const
    {
        return kind == other.kind && name == other.name && event == other.event
            && change_type == other.change_type;
    }
};

// Gives gtest a readable form for failed comparisons, with the change type printed in hex and the
// stream put back to decimal afterwards.
std::ostream &operator<<(std::ostream &out, const NodeReport &report)
{
    return out << "{kind " << report.kind << ", " << report.name << ", event " << report.event << ", type 0x"
               << std::hex << report.change_type << std::dec << "}";
}

// The node callback is a plain function pointer with no user data, so it reaches the fixture's
// vector through this global. SetUp points it at the vector and TearDown sets it back to NULL.
std::vector<NodeReport> *g_reports;
// A made-up owner pointer that is never dereferenced; it only checks that the tree hands its owner
// back to each callback.
struct db_browse *const k_owner = reinterpret_cast<struct db_browse *>(0x1000);

// The name is read from the record by kind while the callback runs. Sessions are flattened to
// "key:name", with an empty name if the session has none. Any other kind fails the test but is
// still recorded.
void record_node(struct db_browse *owner, const db_browse_node_event *node, int event)
{
    EXPECT_EQ(owner, k_owner);
    NodeReport report{node->kind, "", event, 0};
    switch (node->kind) {
    case DB_BROWSE_NODE_DEVICE: {
        const db_browse_device *device = static_cast<const db_browse_device *>(node->record);
        report.name = device->name;
        report.change_type = device->change_type;
        break;
    }
    case DB_BROWSE_NODE_CHANNEL:
        report.name = static_cast<const db_browse_channel *>(node->record)->name;
        break;
    case DB_BROWSE_NODE_LABEL:
        report.name = static_cast<const db_browse_label *>(node->record)->name;
        break;
    case DB_BROWSE_NODE_SESSION: {
        const db_browse_session *session = static_cast<const db_browse_session *>(node->record);
        report.name = std::to_string(session->key) + ":" + (session->name ? session->name : "");
        break;
    }
    default:
        ADD_FAILURE() << "node kind " << node->kind;
    }
    g_reports->push_back(report);
}

NodeReport device_event(const char *name, int event, uint32_t type)
{
    return NodeReport{DB_BROWSE_NODE_DEVICE, name, event, type};
}

// Non-device reports always carry change type 0, matching what record_node leaves for channels,
// labels and sessions.
NodeReport node_event(uint32_t kind, const char *name, int event)
{
    return NodeReport{kind, name, event, 0};
}

// Fills each 8-byte id from the seed in its own range: device id seed+i, vid seed+0x10+i, mf
// seed+0x20+i and model seed+0x30+i. For seed 0x60 the mf first byte is 0x80, which the identity
// test reads back as the manufacturer id.
conmon_txt_record conmon_txt(uint8_t seed)
{
    conmon_txt_record txt;
    memset(&txt, 0, sizeof txt);
    for (unsigned int i = 0; i < 8; i++) {
        txt.instance_id.device_id.data[i] = (uint8_t)(seed + i);
        txt.vid.data[i] = (uint8_t)(seed + 0x10 + i);
        txt.mf.data[i] = (uint8_t)(seed + 0x20 + i);
        txt.model.data[i] = (uint8_t)(seed + 0x30 + i);
    }
    txt.instance_id.process_id = 7;
    txt.vba[0] = 239;
    txt.channels = 64;
    return txt;
}

// Fixed versions with router bugfix 300; the identical-update test bumps it to 301. The router
// text is cut to its field, whose last byte stays zero from the memset. mf first byte 0xaa and
// model 0xbb tell media ids apart from conmon ones.
arcp_txt_record arcp_txt(const char *router_info)
{
    arcp_txt_record txt;
    memset(&txt, 0, sizeof txt);
    txt.arcp_vers = aurel_version{2, 8, 1};
    txt.arcp_min = aurel_version{2, 0, 0};
    txt.router_vers = aurel_version{4, 1, 300};
    strncpy(txt.router_info, router_info, sizeof txt.router_info - 1);
    txt.mf.data[0] = 0xaa;
    txt.model.data[0] = 0xbb;
    return txt;
}

// One 24-bit encoding at the given rate, zeroed first so nothing else is set.
aurel_formats pcm_format(uint32_t rate)
{
    aurel_formats format;
    memset(&format, 0, sizeof format);
    format.sample_rate = rate;
    aurel_formats_add_encoding(&format, 24);
    return format;
}

// A parsed session made by hand: only the origin and the text matter to
// the tree.
sdp_object *make_sdp(uint64_t id, uint64_t version, uint32_t address, const char *text = NULL)
{
    // Allocated with calloc and strdup. The session tests pass it to the tree on success, and
    // after a refused add the same object is offered again, so a refusal leaves it with the
    // caller.
    sdp_object *object = static_cast<sdp_object *>(calloc(1, sizeof *object));
    // The default text embeds the id and version, so two objects differ in text exactly when
    // either differs. An explicit text lets a test reuse one origin's text at another version.
    std::string body = text ? text : "o=- " + std::to_string(id) + " " + std::to_string(version);
    object->text = strdup(body.c_str());
    object->length = body.size();
    object->session.origin_session_id = id;
    object->session.origin_session_version = version;
    object->session.origin_address = address;
    object->session.flags = SDP_SESSION_FLAG_ORIGIN;
    return object;
}

class BrowseTreeTest : public ::testing::Test {
protected:
    // Two networks and a tree browsing device types, media channels and sessions, so every test
    // below can mix them. Some tests rebuild with other types.
    void SetUp() override
    {
        g_reports = &reports;
        memset(&config, 0, sizeof config);
        config.num_networks = 2;
        make(DB_BROWSE_TYPES_DEVICES | DB_BROWSE_TYPE_MEDIA_CHANNEL | DB_BROWSE_TYPES_SESSIONS);
    }

    void TearDown() override
    {
        db_browse_tree_delete(tree);
        g_reports = NULL;
    }

    void make(uint32_t types)
    {
        // Deletes any earlier tree before building a new one. On the first call tree is still
        // NULL, which delete accepts.
        db_browse_tree_delete(tree);
        tree = db_browse_tree_new(&config, types);
        ASSERT_NE(tree, nullptr);
        // Owner and callback are set on every new tree, so the first add already reports through
        // record_node with k_owner.
        db_browse_tree_set_owner(tree, k_owner);
        db_browse_tree_set_node_changed_callback(tree, record_node);
    }

    std::vector<std::string> device_names()
    {
        std::vector<std::string> names;
        for (unsigned int i = 0; i < db_browse_tree_get_num_devices(tree); i++) {
            names.push_back(db_browse_device_get_name(db_browse_tree_get_device(tree, i)));
        }
        return names;
    }

    // Every conmon add uses host "host.local", no address and port 8800. changed is optional; a
    // local stands in when the caller does not want it.
    aud_error add_conmon(unsigned int network, const char *name, uint8_t seed = 1, int *changed = NULL)
    {
        conmon_txt_record txt = conmon_txt(seed);
        int ignored = 0;
        return db_browse_tree_update_conmon_device(tree, network, name, "host.local", NULL, 8800, &txt,
                                                   changed ? changed : &ignored);
    }

    aud_error add_channel(unsigned int network, const char *device, const char *name, uint16_t id)
    {
        aurel_formats format = pcm_format(48000);
        int changed = 0;
        return db_browse_tree_add_channel(tree, network, device, name, id, &format, &changed);
    }

    aud_error add_label(unsigned int network, const char *device, const char *name, uint16_t id)
    {
        aurel_formats format = pcm_format(48000);
        int changed = 0;
        return db_browse_tree_add_label(tree, network, device, name, id, &format, &changed);
    }

    // Lists sessions in tree order as "key:name", the same form record_node reports them in.
    std::vector<std::string> session_names()
    {
        std::vector<std::string> names;
        for (unsigned int i = 0; i < db_browse_tree_get_num_sessions(tree); i++) {
            const db_browse_session *item = db_browse_tree_get_session_item(tree, i);
            names.push_back(std::to_string(item->key) + ":" + item->name);
        }
        return names;
    }

    db_browse_config config;
    db_browse_tree *tree = NULL;
    std::vector<NodeReport> reports;
};

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

TEST_F(BrowseTreeTest, DevicesSortCaseInsensitivelyButRemovalComparesExactly)
{
    // Sorted case-insensitively, so "Beta" falls between "alpha" and "gamma" although an exact
    // byte order would put it first.
    for (const char *name : {"gamma", "alpha", "Beta"}) {
        ASSERT_EQ(add_conmon(0, name), AUD_SUCCESS);
    }
    EXPECT_EQ(device_names(), (std::vector<std::string>{"alpha", "Beta", "gamma"}));

    // Insertion finds the stored device whatever the case...
    ASSERT_EQ(add_conmon(0, "ALPHA", 9), AUD_SUCCESS);
    EXPECT_EQ(device_names(), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
    // The report carries the stored spelling "alpha", not "ALPHA", and conmon as the change type,
    // because the new seed changed the conmon data.
    EXPECT_EQ(reports.back(), device_event("alpha", DB_BROWSE_NODE_CHANGED, DB_BROWSE_TYPE_CONMON_DEVICE));
    // ...while removals and lookups compare exactly.
    int changed = 0;
    // The exact-case miss returns DB_BROWSE_ERR_NO_DEVICE and leaves changed untouched at 0.
    EXPECT_EQ(db_browse_tree_remove_conmon_device(tree, 0, "ALPHA", &changed), DB_BROWSE_ERR_NO_DEVICE);
    EXPECT_EQ(db_browse_tree_find_device(tree, "ALPHA"), nullptr);
    EXPECT_NE(db_browse_tree_find_device(tree, "alpha"), nullptr);
    EXPECT_EQ(changed, 0);
}

TEST_F(BrowseTreeTest, NameLengthLimitAndMissingArguments)
{
    // DB_BROWSE_NAME_SIZE counts the terminator, so SIZE - 1 characters is the longest name
    // accepted and SIZE characters is refused.
    std::string longest(DB_BROWSE_NAME_SIZE - 1, 'n');
    std::string too_long(DB_BROWSE_NAME_SIZE, 'n');
    EXPECT_EQ(add_conmon(0, longest.c_str()), AUD_SUCCESS);
    EXPECT_EQ(add_conmon(0, too_long.c_str()), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 1u);

    int changed = 0;
    aurel_formats format = pcm_format(48000);
    // A NULL device name, a NULL channel name and an overlong label name are each refused before
    // anything is made. No "dev" device appears, and changed stays 0.
    EXPECT_EQ(db_browse_tree_update_media_device(tree, 0, NULL, NULL, NULL, 0, NULL, &changed),
              AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_tree_add_channel(tree, 0, "dev", NULL, 1, &format, &changed), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_tree_add_label(tree, 0, "dev", too_long.c_str(), 1, &format, &changed),
              AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 1u);
    EXPECT_EQ(changed, 0);
}

TEST_F(BrowseTreeTest, IdenticalUpdateIsReportedAsSeenAgainWithoutChange)
{
    arcp_txt_record txt = arcp_txt("router");
    int changed = 0;
    ASSERT_EQ(db_browse_tree_update_media_device(tree, 0, "amp", "amp.local", NULL, 4440, &txt, &changed),
              AUD_SUCCESS);
    // The first update adds the device and sets changed to 1.
    EXPECT_EQ(changed, 1);
    changed = 0;
    ASSERT_EQ(db_browse_tree_update_media_device(tree, 0, "amp", "amp.local", NULL, 4440, &txt, &changed),
              AUD_SUCCESS);
    // An identical update leaves changed at 0 but is still reported, as UNCHANGED.
    EXPECT_EQ(changed, 0);
    // A new value of any field of the type is a change.
    txt.router_vers.bugfix++;
    // One field that differs, here the router bugfix going from 300 to 301, makes the update count
    // as a change.
    ASSERT_EQ(db_browse_tree_update_media_device(tree, 0, "amp", "amp.local", NULL, 4440, &txt, &changed),
              AUD_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           device_event("amp", DB_BROWSE_NODE_ADDED, DB_BROWSE_TYPE_MEDIA_DEVICE),
                           device_event("amp", DB_BROWSE_NODE_UNCHANGED, DB_BROWSE_TYPE_MEDIA_DEVICE),
                           device_event("amp", DB_BROWSE_NODE_CHANGED, DB_BROWSE_TYPE_MEDIA_DEVICE),
                       }));
    const db_browse_device *device = db_browse_tree_find_device(tree, "amp");
    // The reports carried the media type, but once the update returns the device's change type
    // reads 0 again.
    EXPECT_EQ(db_browse_device_get_change_type(device), 0u);
    EXPECT_EQ(db_browse_device_get_media_port(device), 4440);
    EXPECT_STREQ(db_browse_device_get_router_info(device), "router");
    EXPECT_EQ(db_browse_device_get_router_version(device)->bugfix, 301);
}

TEST_F(BrowseTreeTest, LongRouterInformationIsCutToItsField)
{
    std::string info(200, 'r');
    arcp_txt_record txt = arcp_txt(info.c_str());
    int changed = 0;
    ASSERT_EQ(db_browse_tree_update_media_device(tree, 0, "amp", NULL, NULL, 1, &txt, &changed), AUD_SUCCESS);
    const char *stored = db_browse_device_get_router_info(db_browse_tree_find_device(tree, "amp"));
    // 200 characters are stored cut to DB_BROWSE_ROUTER_INFO_SIZE - 1 plus the terminator.
    EXPECT_EQ(strlen(stored), (size_t)DB_BROWSE_ROUTER_INFO_SIZE - 1);
    // The same long text again is no change: the comparison is of the cut
    // text.
    changed = 0;
    // The record text is still 200 characters; only comparing the cut text makes this no change.
    ASSERT_EQ(db_browse_tree_update_media_device(tree, 0, "amp", NULL, NULL, 1, &txt, &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 0);
}

TEST_F(BrowseTreeTest, TypeDataStaysUntilGoneFromEveryNetwork)
{
    ASSERT_EQ(add_conmon(0, "dsp"), AUD_SUCCESS);
    ASSERT_EQ(add_conmon(1, "dsp"), AUD_SUCCESS);
    aurel_instance_id safe_id = conmon_txt(0x40).instance_id;
    int changed = 0;
    // Safe mode is added on network 0 only, so that network keeps one type after conmon goes.
    ASSERT_EQ(db_browse_tree_update_safe_mode_device(tree, 0, "dsp", "dsp.local", &safe_id, 3, &changed),
              AUD_SUCCESS);
    reports.clear();
    const db_browse_device *device = db_browse_tree_find_device(tree, "dsp");

    changed = 0;
    // Conmon is still present on network 1, so its port and vendor id stay. Presence word 0 now
    // holds only safe mode, yet the removal counts as a change and is reported.
    ASSERT_EQ(db_browse_tree_remove_conmon_device(tree, 0, "dsp", &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(db_browse_device_get_conmon_port(device), 8800);
    EXPECT_NE(db_browse_device_get_vendor_id(device), nullptr);
    EXPECT_EQ(db_browse_device_get_network_presence(device, 0), (uint32_t)DB_BROWSE_TYPE_SAFE_MODE_DEVICE);

    ASSERT_EQ(db_browse_tree_remove_conmon_device(tree, 1, "dsp", &changed), AUD_SUCCESS);
    // Gone from both networks: the conmon port, channels value and vendor id are cleared. The host
    // "dsp.local" stays because safe mode set it too.
    EXPECT_EQ(db_browse_device_get_conmon_port(device), 0);
    EXPECT_EQ(db_browse_device_get_channels_value(device), 0u);
    EXPECT_EQ(db_browse_device_get_vendor_id(device), nullptr);
    EXPECT_STREQ(db_browse_device_get_host(device), "dsp.local");

    // Removing a type that is not there is silent.
    changed = 0;
    // Removing a type that is already absent returns AUD_SUCCESS with changed 0 and no report.
    EXPECT_EQ(db_browse_tree_remove_conmon_device(tree, 1, "dsp", &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 0);

    // Safe mode was the last type, so the device itself is removed. The REMOVED report carries
    // safe mode as its change type, and a second removal finds no device.
    ASSERT_EQ(db_browse_tree_remove_safe_mode_device(tree, 0, "dsp", &changed), AUD_SUCCESS);
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u);
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           device_event("dsp", DB_BROWSE_NODE_CHANGED, DB_BROWSE_TYPE_CONMON_DEVICE),
                           device_event("dsp", DB_BROWSE_NODE_CHANGED, DB_BROWSE_TYPE_CONMON_DEVICE),
                           device_event("dsp", DB_BROWSE_NODE_REMOVED, DB_BROWSE_TYPE_SAFE_MODE_DEVICE),
                       }));
    EXPECT_EQ(db_browse_tree_remove_safe_mode_device(tree, 0, "dsp", &changed), DB_BROWSE_ERR_NO_DEVICE);
}

TEST_F(BrowseTreeTest, NetworkIndexPastTheConfiguredCountUsesTheOtherWord)
{
    struct Case {
        uint32_t configured;
        unsigned int network;
        unsigned int word;
    };
    // Each case gives the configured network count, the network index added on, and the presence
    // word the conmon bit must land in. The last two cases share a count but use different
    // indexes.
    const Case cases[] = {
        {1, 0, 0}, {1, 1, DB_BROWSE_PRESENCE_OTHER}, {2, 1, 1}, {2, 2, DB_BROWSE_PRESENCE_OTHER}, {2, 9, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.configured << " networks, network " << c.network);
        config.num_networks = c.configured;
        make(DB_BROWSE_TYPES_DEVICES);
        ASSERT_EQ(add_conmon(c.network, "dev"), AUD_SUCCESS);
        const db_browse_device *device = db_browse_tree_find_device(tree, "dev");
        // Exactly one of the DB_BROWSE_NUM_PRESENCE words holds the conmon bit, and get_networks
        // reports that word as bit 1 << word. Media, never added, reports no network.
        for (unsigned int word = 0; word < DB_BROWSE_NUM_PRESENCE; word++) {
            EXPECT_EQ(db_browse_device_get_network_presence(device, word),
                      word == c.word ? (uint32_t)DB_BROWSE_TYPE_CONMON_DEVICE : 0u);
        }
        EXPECT_EQ(db_browse_device_get_networks(device, DB_BROWSE_TYPE_CONMON_DEVICE), 1u << c.word);
        EXPECT_EQ(db_browse_device_get_networks(device, DB_BROWSE_TYPE_MEDIA_DEVICE), 0u);
    }
}

TEST_F(BrowseTreeTest, IdentitiesFollowWhichTypesArePresent)
{
    int changed = 0;
    arcp_txt_record arcp = arcp_txt("r");
    ASSERT_EQ(db_browse_tree_update_media_device(tree, 0, "dev", NULL, NULL, 1, &arcp, &changed), AUD_SUCCESS);
    const db_browse_device *device = db_browse_tree_find_device(tree, "dev");
    // Media alone: the media ids; no instance.
    ASSERT_NE(db_browse_device_get_manufacturer_id(device), nullptr);
    // Media alone gives the arcp manufacturer id (0xaa) but no instance id.
    EXPECT_EQ(db_browse_device_get_manufacturer_id(device)->data[0], 0xaa);
    EXPECT_EQ(db_browse_device_get_instance_id(device), nullptr);

    aurel_instance_id via_id = conmon_txt(0x50).instance_id;
    aurel_version min{1, 0, 0}, current{1, 2, 3};
    db_browse_address address = {0x0a000001, 4455};
    ASSERT_EQ(db_browse_tree_update_via_device(tree, 0, "dev", NULL, &address, 4455, &via_id, &min, &current,
                                               &changed),
              AUD_SUCCESS);
    // Via brings its own instance id (seed 0x50, so first byte 0x50) and the device address.
    EXPECT_EQ(db_browse_device_get_instance_id(device)->device_id.data[0], 0x50);
    EXPECT_EQ(db_browse_device_get_address(device).address, 0x0a000001u);

    ASSERT_EQ(add_conmon(0, "dev", 0x60), AUD_SUCCESS);
    // Conmon wins while present and set.
    EXPECT_EQ(db_browse_device_get_instance_id(device)->device_id.data[0], 0x60);
    // While conmon is present its ids win over the others: instance id 0x60 and manufacturer 0x60
    // + 0x20 = 0x80. Lookup by instance id then finds this device.
    EXPECT_EQ(db_browse_device_get_manufacturer_id(device)->data[0], 0x80);
    aurel_instance_id wanted = conmon_txt(0x60).instance_id;
    EXPECT_EQ(db_browse_tree_find_device_by_instance(tree, &wanted), device);

    ASSERT_EQ(db_browse_tree_remove_conmon_device(tree, 0, "dev", &changed), AUD_SUCCESS);
    // With conmon gone, each identity falls back to the type still present: via's instance id 0x50
    // and media's manufacturer 0xaa. The vendor broadcast address, which only conmon gave, is
    // gone.
    EXPECT_EQ(db_browse_device_get_instance_id(device)->device_id.data[0], 0x50);
    EXPECT_EQ(db_browse_tree_find_device_by_instance(tree, &wanted), nullptr);
    EXPECT_EQ(db_browse_device_get_manufacturer_id(device)->data[0], 0xaa);
    EXPECT_EQ(db_browse_device_get_via_port(device), 4455);
    EXPECT_EQ(db_browse_device_get_vendor_broadcast_address(device), nullptr);
}

TEST_F(BrowseTreeTest, RemovalOnNetworkClearsEveryTypeButKeepsADeviceWithChannels)
{
    ASSERT_EQ(add_conmon(0, "dev"), AUD_SUCCESS);
    ASSERT_EQ(add_conmon(1, "dev"), AUD_SUCCESS);
    ASSERT_EQ(add_channel(0, "dev", "ch1", 1), AUD_SUCCESS);
    reports.clear();
    int changed = 0;
    // Every type on network 0 is cleared. The first report still names conmon, which remains on
    // network 1.
    ASSERT_EQ(db_browse_tree_remove_device_on_network(tree, 0, "dev", &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 1);
    // Still on network 1: reported as changed with what is left.
    ASSERT_EQ(db_browse_tree_remove_device_on_network(tree, 1, "dev", &changed), AUD_SUCCESS);
    // Nothing left but a channel: the device stays.
    ASSERT_EQ(db_browse_tree_remove_device_on_network(tree, 1, "dev", &changed), AUD_SUCCESS);
    // The second and third reports carry change type 0. The device keeps being reported as
    // changed, and stays in the tree because of its channel.
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           device_event("dev", DB_BROWSE_NODE_CHANGED, DB_BROWSE_TYPE_CONMON_DEVICE),
                           device_event("dev", DB_BROWSE_NODE_CHANGED, 0),
                           device_event("dev", DB_BROWSE_NODE_CHANGED, 0),
                       }));
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 1u);
    // The host is emptied once no type is left, while the channel keeps the device.
    EXPECT_STREQ(db_browse_device_get_host(db_browse_tree_find_device(tree, "dev")), "");
    // An unknown name is DB_BROWSE_ERR_NO_DEVICE.
    EXPECT_EQ(db_browse_tree_remove_device_on_network(tree, 0, "none", &changed), DB_BROWSE_ERR_NO_DEVICE);
}

TEST_F(BrowseTreeTest, MergeAppliesTheRecordsTypesForOneNetwork)
{
    db_browse_device record;
    memset(&record, 0, sizeof record);
    strcpy(record.name, "dm-dev");
    strcpy(record.host, "dm-dev.local");
    record.presence = DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE;
    record.address = db_browse_address{0x0a000002, 4440};
    record.media.port = 4440;
    record.conmon.port = 8800;
    int changed = 0;
    // The record's presence bits are the types applied to network 0. The name, host, address and
    // ports come from the record fields filled in above.
    ASSERT_EQ(db_browse_tree_merge_device(tree, 0, &record, &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 1);
    const db_browse_device *device = db_browse_tree_find_device(tree, "dm-dev");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(db_browse_device_get_network_presence(device, 0), record.presence);

    // The same record again changes nothing.
    changed = 0;
    // Merging an identical record leaves changed at 0.
    ASSERT_EQ(db_browse_tree_merge_device(tree, 0, &record, &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 0);

    // Conmon gone from the record: removed from the device, which stays.
    record.presence = DB_BROWSE_TYPE_MEDIA_DEVICE;
    // A type missing from the record is removed from that network. The device stays with media,
    // and the conmon port drops to 0.
    ASSERT_EQ(db_browse_tree_merge_device(tree, 0, &record, &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(db_browse_device_get_presence(device), (uint32_t)DB_BROWSE_TYPE_MEDIA_DEVICE);
    EXPECT_EQ(db_browse_device_get_conmon_port(device), 0);

    // Nothing left in the record: the device goes.
    reports.clear();
    record.presence = 0;
    // A record with presence 0 removes the last type, so the device goes with a REMOVED report.
    ASSERT_EQ(db_browse_tree_merge_device(tree, 0, &record, &changed), AUD_SUCCESS);
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u);
    EXPECT_EQ(reports.back().event, DB_BROWSE_NODE_REMOVED);

    // A name that fills its field without a NUL is refused, not read past.
    memset(record.name, 'x', sizeof record.name);
    record.presence = DB_BROWSE_TYPE_MEDIA_DEVICE;
    // The name field filled with 'x' to its full size has no terminator. The merge is refused and
    // no device is made.
    EXPECT_EQ(db_browse_tree_merge_device(tree, 0, &record, &changed), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u);
}

// ---------------------------------------------------------------------------
// Channels and labels
// ---------------------------------------------------------------------------

TEST_F(BrowseTreeTest, ChannelsKeepIdOrderAndTheirFirstName)
{
    for (uint16_t id : {3, 1, 2}) {
        // The channel add creates device "dev" on its own. The ids arrive as 3, 1, 2 and are
        // stored in id order.
        ASSERT_EQ(add_channel(0, "dev", ("ch" + std::to_string(id)).c_str(), id), AUD_SUCCESS);
    }
    const db_browse_device *device = db_browse_tree_find_device(tree, "dev");
    ASSERT_EQ(db_browse_device_get_num_channels(device), 3u);
    for (unsigned int i = 0; i < 3; i++) {
        EXPECT_EQ(db_browse_channel_get_id(db_browse_device_get_channel(device, i)), i + 1);
    }
    const db_browse_channel *first = db_browse_device_get_channel(device, 0);
    EXPECT_EQ(db_browse_channel_get_sample_rate(first), 48000u);
    ASSERT_EQ(db_browse_channel_get_num_encodings(first), 1u);
    EXPECT_EQ(db_browse_channel_get_encoding(first, 0), 24);

    // Seen again on the same network under a new name: nothing happens.
    reports.clear();
    aurel_formats format = pcm_format(96000);
    int changed = 0;
    // Same id, same network, new name and rate: the add succeeds but changes nothing, sends no
    // report, and keeps "ch1".
    ASSERT_EQ(db_browse_tree_add_channel(tree, 0, "dev", "renamed", 1, &format, &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_STREQ(db_browse_channel_get_name(first), "ch1");
    // On the other network it counts, and takes the new name.
    ASSERT_EQ(db_browse_tree_add_channel(tree, 1, "dev", "renamed", 1, &format, &changed), AUD_SUCCESS);
    // On network 1 the channel counts as newly seen there. It takes the new name and is reported
    // with event 1, while its format stays at the first one, 48000.
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(reports, (std::vector<NodeReport>{node_event(DB_BROWSE_NODE_CHANNEL, "renamed", 1)}));
    EXPECT_EQ(db_browse_channel_get_sample_rate(first), 48000u);
}

TEST_F(BrowseTreeTest, LabelRemovalTakesEmptiedChannelAndDeviceWithIt)
{
    ASSERT_EQ(add_label(0, "dev", "right", 5), AUD_SUCCESS);
    ASSERT_EQ(add_label(0, "dev", "left", 5), AUD_SUCCESS);
    ASSERT_EQ(add_label(1, "dev", "left", 5), AUD_SUCCESS);
    // Both labels share id 5, so there is one channel. It has no name because no channel advert
    // named it, and it holds both labels. The second "left" is on network 1 and is reported as a
    // change, not an add.
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           device_event("dev", DB_BROWSE_NODE_ADDED, 0),
                           node_event(DB_BROWSE_NODE_CHANNEL, "", DB_BROWSE_NODE_ADDED),
                           node_event(DB_BROWSE_NODE_LABEL, "right", DB_BROWSE_NODE_ADDED),
                           node_event(DB_BROWSE_NODE_LABEL, "left", DB_BROWSE_NODE_ADDED),
                           node_event(DB_BROWSE_NODE_LABEL, "left", DB_BROWSE_NODE_CHANGED),
                       }));
    const db_browse_channel *channel = db_browse_device_get_channel(db_browse_tree_find_device(tree, "dev"), 0);
    ASSERT_EQ(db_browse_channel_get_num_labels(channel), 2u);
    // "left" is label 0 although it was added after "right".
    EXPECT_STREQ(db_browse_label_get_name(db_browse_channel_get_label(channel, 0)), "left");
    // Finding by label name with DB_BROWSE_FIND_LABEL returns the shared channel, whose device
    // pointer leads back to the same device.
    EXPECT_EQ(db_browse_tree_find_device(tree, "dev"),
              db_browse_channel_get_device(db_browse_device_find_channel(db_browse_tree_find_device(tree, "dev"),
                                                                         "right", DB_BROWSE_FIND_LABEL)));

    reports.clear();
    int changed = 0;
    // Still present on network 1: no report.
    ASSERT_EQ(db_browse_tree_remove_channel(tree, 0, "dev", "left", &changed), AUD_SUCCESS);
    EXPECT_TRUE(reports.empty());
    // Labels are removed through remove_channel by their own names. Once "left" is gone from both
    // networks and "right" from network 0, the emptied channel and then the label-only device are
    // removed, in that order.
    ASSERT_EQ(db_browse_tree_remove_channel(tree, 1, "dev", "left", &changed), AUD_SUCCESS);
    ASSERT_EQ(db_browse_tree_remove_channel(tree, 0, "dev", "right", &changed), AUD_SUCCESS);
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           node_event(DB_BROWSE_NODE_LABEL, "left", DB_BROWSE_NODE_REMOVED),
                           node_event(DB_BROWSE_NODE_LABEL, "right", DB_BROWSE_NODE_REMOVED),
                           node_event(DB_BROWSE_NODE_CHANNEL, "", DB_BROWSE_NODE_REMOVED),
                           device_event("dev", DB_BROWSE_NODE_REMOVED, 0),
                       }));
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u);
}

TEST_F(BrowseTreeTest, ChannelRemovalReportsAndErrors)
{
    ASSERT_EQ(add_conmon(0, "bare"), AUD_SUCCESS);
    ASSERT_EQ(add_channel(0, "dev", "ch1", 1), AUD_SUCCESS);
    ASSERT_EQ(add_label(0, "dev", "lab", 1), AUD_SUCCESS);
    reports.clear();
    int changed = 0;
    // An unknown device gives NO_DEVICE. A device with no such channel, or an unknown name, gives
    // NO_CHANNEL. changed stays 0 through all three.
    EXPECT_EQ(db_browse_tree_remove_channel(tree, 0, "none", "ch1", &changed), DB_BROWSE_ERR_NO_DEVICE);
    EXPECT_EQ(db_browse_tree_remove_channel(tree, 0, "bare", "ch1", &changed), DB_BROWSE_ERR_NO_CHANNEL);
    EXPECT_EQ(db_browse_tree_remove_channel(tree, 0, "dev", "other", &changed), DB_BROWSE_ERR_NO_CHANNEL);
    EXPECT_EQ(changed, 0);
    // A channel that still has a label stays and is reported as changed.
    ASSERT_EQ(db_browse_tree_remove_channel(tree, 0, "dev", "ch1", &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 1);
    // ch1 and the label share id 1, so the channel stays for its label and is reported with event
    // 1 under the name "ch1".
    EXPECT_EQ(reports, (std::vector<NodeReport>{node_event(DB_BROWSE_NODE_CHANNEL, "ch1", 1)}));
    EXPECT_EQ(db_browse_device_get_num_channels(db_browse_tree_find_device(tree, "dev")), 1u);
}

TEST_F(BrowseTreeTest, DeviceWithChannelsOutlivesItsLastType)
{
    ASSERT_EQ(add_conmon(0, "dev"), AUD_SUCCESS);
    ASSERT_EQ(add_channel(0, "dev", "ch1", 1), AUD_SUCCESS);
    int changed = 0;
    // The channel keeps the device after its only type is removed.
    ASSERT_EQ(db_browse_tree_remove_conmon_device(tree, 0, "dev", &changed), AUD_SUCCESS);
    ASSERT_EQ(db_browse_tree_get_num_devices(tree), 1u);
    reports.clear();
    ASSERT_EQ(db_browse_tree_remove_channel(tree, 0, "dev", "ch1", &changed), AUD_SUCCESS);
    // Removing the last channel removes the now-empty device as well, with a report for each.
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           node_event(DB_BROWSE_NODE_CHANNEL, "ch1", DB_BROWSE_NODE_REMOVED),
                           device_event("dev", DB_BROWSE_NODE_REMOVED, 0),
                       }));
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

TEST_F(BrowseTreeTest, HigherVersionOfAnOriginStaysWhicheverArrivesFirst)
{
    const uint64_t orders[2][2] = {{5, 4}, {4, 5}};
    for (const auto &order : orders) {
        SCOPED_TRACE(testing::Message() << "versions " << order[0] << " then " << order[1]);
        // A fresh tree for each order, so both orders start empty.
        make(DB_BROWSE_TYPES_SESSIONS);
        int changed = 0;
        // The two names differ but share origin 77 at address 1, so they compete for one entry.
        ASSERT_EQ(db_browse_tree_add_session(tree, DB_BROWSE_SESSION_KEY_SAP, "a1", make_sdp(77, order[0], 1),
                                             &changed),
                  AUD_SUCCESS);
        int stored = -1;
        changed = 0;
        ASSERT_EQ(db_browse_tree_add_session_stored(tree, DB_BROWSE_SESSION_KEY_SAP, "b2",
                                                    make_sdp(77, order[1], 1), &changed, &stored),
                  AUD_SUCCESS);
        // stored says whether the offered session was kept: only when its version is higher.
        // changed follows it, and version 5 remains either way.
        EXPECT_EQ(stored, order[1] > order[0] ? 1 : 0);
        EXPECT_EQ(changed, stored);
        ASSERT_EQ(db_browse_tree_get_num_sessions(tree), 1u);
        EXPECT_EQ(sdp_session_get_origin_session_version(db_browse_tree_get_session(tree, 0)), 5u);
    }
}

TEST_F(BrowseTreeTest, AtEqualVersionsTheDomainManagerReplacesSapNeverTheReverse)
{
    int changed = 0;
    ASSERT_EQ(db_browse_tree_add_session(tree, DB_BROWSE_SESSION_KEY_SAP, "1a2b", make_sdp(9, 3, 1), &changed),
              AUD_SUCCESS);
    ASSERT_EQ(db_browse_tree_add_session(tree, DB_BROWSE_SESSION_KEY_DDM, "stage", make_sdp(9, 3, 1, "other text"),
                                         &changed),
              AUD_SUCCESS);
    // Keys 0 and 1 are the SAP and domain manager keys. At the same version the domain manager
    // entry replaces the SAP one in place, and the change is reported under its own name.
    EXPECT_EQ(session_names(), (std::vector<std::string>{"1:stage"}));
    int stored = -1;
    ASSERT_EQ(db_browse_tree_add_session_stored(tree, DB_BROWSE_SESSION_KEY_SAP, "1a2b", make_sdp(9, 3, 1),
                                                &changed, &stored),
              AUD_SUCCESS);
    // A SAP offer at the same version does not displace the domain manager entry. Nothing is
    // stored and nothing is reported.
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(session_names(), (std::vector<std::string>{"1:stage"}));
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           node_event(DB_BROWSE_NODE_SESSION, "0:1a2b", DB_BROWSE_NODE_ADDED),
                           node_event(DB_BROWSE_NODE_SESSION, "1:stage", DB_BROWSE_NODE_CHANGED),
                       }));
}

TEST_F(BrowseTreeTest, ReannouncementReplacesInPlaceAndReportsOnlyNewText)
{
    int changed = 0;
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s1", make_sdp(1, 1, 1), &changed), AUD_SUCCESS);
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s2", make_sdp(2, 1, 1), &changed), AUD_SUCCESS);
    reports.clear();
    // The same text again at a higher version replaces it silently (the
    // text does not differ)...
    changed = 0;
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s1", make_sdp(1, 2, 1, "o=- 1 1"), &changed), AUD_SUCCESS);
    // Version 2 with the version-1 text "o=- 1 1" replaces the entry and sets changed, but no
    // report goes out because the text is unchanged.
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(reports.empty());
    // ...a new text is reported as changed, in its place.
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s1", make_sdp(1, 3, 1), &changed), AUD_SUCCESS);
    EXPECT_EQ(reports, (std::vector<NodeReport>{node_event(DB_BROWSE_NODE_SESSION, "0:s1", 1)}));
    // The changed text is reported as event 1, and s1 keeps its place before s2.
    EXPECT_EQ(session_names(), (std::vector<std::string>{"0:s1", "0:s2"}));
    EXPECT_EQ(sdp_session_get_origin_session_version(db_browse_tree_get_session(tree, 0)), 3u);
}

TEST_F(BrowseTreeTest, NameThatNowAnnouncesAnotherOriginDropsItsOldEntry)
{
    int changed = 0;
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s1", make_sdp(1, 1, 1), &changed), AUD_SUCCESS);
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s2", make_sdp(2, 7, 1), &changed), AUD_SUCCESS);
    reports.clear();
    // s1 now describes origin 3 (new): its old entry goes, a new one comes.
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s1", make_sdp(3, 1, 1), &changed), AUD_SUCCESS);
    // Origin 3 is new, so s1's old entry is removed and the new one is added after s2.
    EXPECT_EQ(session_names(), (std::vector<std::string>{"0:s2", "0:s1"}));
    // s1 now describes origin 2, which s2 holds at a higher version: the old
    // entry goes, and the offered one loses.
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s1", make_sdp(2, 1, 1), &changed), AUD_SUCCESS);
    // Origin 2 is held by s2 at version 7. s1's old entry is still removed, and its version-1
    // offer is dropped, leaving only s2.
    EXPECT_EQ(session_names(), (std::vector<std::string>{"0:s2"}));
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           node_event(DB_BROWSE_NODE_SESSION, "0:s1", DB_BROWSE_NODE_REMOVED),
                           node_event(DB_BROWSE_NODE_SESSION, "0:s1", DB_BROWSE_NODE_ADDED),
                           node_event(DB_BROWSE_NODE_SESSION, "0:s1", DB_BROWSE_NODE_REMOVED),
                       }));
    // Same id from another address is another origin.
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s3", make_sdp(2, 1, 2), &changed), AUD_SUCCESS);
    // Origin id 2 at address 2 is a different origin from s2's, so it makes a second entry.
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 2u);
}

TEST_F(BrowseTreeTest, SessionRemovalAndArgumentErrors)
{
    int changed = 0;
    sdp_object *sdp = make_sdp(1, 1, 1);
    // A NULL name, NULL tree or NULL object is refused, and sdp can still be added afterwards.
    EXPECT_EQ(db_browse_tree_add_session(tree, 0, NULL, sdp, &changed), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_tree_add_session(NULL, 0, "s", sdp, &changed), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_tree_add_session(tree, 0, "s", NULL, &changed), AUD_ERR_INVALIDPARAMETER);
    // An error leaves the object with the caller.
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s", sdp, &changed), AUD_SUCCESS);
    // Removal needs both the key and the name to match: key 1 or name "t" gives NO_SESSION, while
    // the session stays findable.
    EXPECT_EQ(db_browse_tree_remove_session(tree, 1, "s", &changed), DB_BROWSE_ERR_NO_SESSION);
    EXPECT_EQ(db_browse_tree_remove_session(tree, 0, "t", &changed), DB_BROWSE_ERR_NO_SESSION);
    EXPECT_NE(db_browse_tree_find_session(tree, 0, "s"), nullptr);
    changed = 0;
    EXPECT_EQ(db_browse_tree_remove_session(tree, 0, "s", &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 0u);
    // After the last session goes, asking for index 0 gives NULL.
    EXPECT_EQ(db_browse_tree_get_session(tree, 0), nullptr);
}

TEST_F(BrowseTreeTest, ArraysGrowPastTheirInitialCapacity)
{
    int changed = 0;
    // Twenty rounds push each array past any small starting size. Device names arrive in
    // descending order, and channel ids from 100 down to 81.
    for (unsigned int i = 0; i < 20; i++) {
        char name[16];
        snprintf(name, sizeof name, "dev%02u", 19 - i);
        ASSERT_EQ(add_conmon(0, name), AUD_SUCCESS);
        ASSERT_EQ(add_channel(0, "multi", name, (uint16_t)(100 - i)), AUD_SUCCESS);
        // Every label uses id 7, so all twenty labels land on one more channel.
        ASSERT_EQ(add_label(0, "multi", name, 7), AUD_SUCCESS);
        ASSERT_EQ(db_browse_tree_add_session(tree, 0, name, make_sdp(i, 1, 1), &changed), AUD_SUCCESS);
    }
    // 21 devices: the twenty conmon ones plus "multi", created by its channel adds. In sorted
    // order "dev00" comes first and "multi" last.
    ASSERT_EQ(db_browse_tree_get_num_devices(tree), 21u);
    EXPECT_STREQ(db_browse_device_get_name(db_browse_tree_get_device(tree, 0)), "dev00");
    EXPECT_STREQ(db_browse_device_get_name(db_browse_tree_get_device(tree, 20)), "multi");
    const db_browse_device *multi = db_browse_tree_find_device(tree, "multi");
    ASSERT_EQ(db_browse_device_get_num_channels(multi), 21u);
    // 21 channels: ids 81 to 100 plus the label channel id 7, which sorts first and holds the
    // twenty labels.
    EXPECT_EQ(db_browse_channel_get_id(db_browse_device_get_channel(multi, 0)), 7);
    EXPECT_EQ(db_browse_channel_get_num_labels(db_browse_device_get_channel(multi, 0)), 20u);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 20u);
}

TEST_F(BrowseTreeTest, ClearReportsDevicesThenSessionsOnlyWhenAsked)
{
    ASSERT_EQ(add_conmon(0, "b"), AUD_SUCCESS);
    ASSERT_EQ(add_channel(0, "a", "ch", 1), AUD_SUCCESS);
    int changed = 0;
    ASSERT_EQ(db_browse_tree_add_session(tree, 0, "s", make_sdp(1, 1, 1), &changed), AUD_SUCCESS);
    reports.clear();
    db_browse_tree_clear(tree, 1);
    // Clearing with 1 reports every device in tree order, "a" (made by a channel alone, change
    // type 0) before "b", then every session.
    EXPECT_EQ(reports, (std::vector<NodeReport>{
                           device_event("a", DB_BROWSE_NODE_REMOVED, 0),
                           device_event("b", DB_BROWSE_NODE_REMOVED, 0),
                           node_event(DB_BROWSE_NODE_SESSION, "0:s", DB_BROWSE_NODE_REMOVED),
                       }));
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 0u);

    ASSERT_EQ(add_conmon(0, "c"), AUD_SUCCESS);
    reports.clear();
    // Clearing with 0 empties the tree without any report.
    db_browse_tree_clear(tree, 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u);
}

TEST_F(BrowseTreeTest, TreeChangedCallbackGetsTheOwner)
{
    // Static because a lambda without captures is needed to convert to the plain callback pointer,
    // so the result is stored outside it.
    static struct db_browse *seen;
    seen = NULL;
    db_browse_tree_set_tree_changed_callback(tree, [](struct db_browse *owner) { seen = owner; });
    db_browse_tree_notify_changed(tree);
    EXPECT_EQ(seen, k_owner);
    // Deleting NULL and asking a NULL device for its name are both accepted, and an index past the
    // end of the empty device array gives NULL.
    db_browse_tree_delete(NULL);
    EXPECT_EQ(db_browse_device_get_name(NULL), nullptr);
    EXPECT_EQ(db_browse_tree_get_device(tree, 0), nullptr);
}

}  // namespace
