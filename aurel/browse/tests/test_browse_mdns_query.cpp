// What the mDNS browser asks of the daemon and the wire besides browsing:
// the one-shot query bytes, reconfirmations with their record data, and
// re-resolution of devices already in the tree.

#include "browse_mdns_query.h"
#include "mdns_fixture.h"

#include <arpa/inet.h>

using namespace mdns_test;
using fake_dnssd::Op;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a name in DNS wire form with no compression: each label as one length byte followed by
// its bytes, then a zero byte. For example {"_udp", "local"} becomes 4 "_udp" 5 "local" 0, which
// is 12 bytes.
void putName(Bytes &out, std::initializer_list<std::string> labels)
{
    for (const std::string &label : labels) {
        out.push_back((uint8_t)label.size());
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

// Appends one question entry: the name, then the 16-bit type high byte first, then the 16-bit
// class.
void putQuestion(Bytes &out, std::initializer_list<std::string> labels, uint16_t type)
{
    putName(out, labels);
    out.push_back((uint8_t)(type >> 8));
    out.push_back((uint8_t)type);
    out.push_back(0);
    out.push_back(1);  // class IN
}

// A 12-byte DNS header that is all zero except byte 5, the low byte of the question count. The id
// and flags stay 0, and only counts up to 255 can be written.
Bytes header(uint8_t questions)
{
    Bytes out(12, 0);
    out[5] = questions;
    return out;
}

// Types 12, 16 and 33 are the DNS PTR, TXT and SRV types. Kinds 0 asks for both service types with
// PTR questions; a named instance is asked for its TXT and SRV records instead.
TEST(MdnsQuery, MessageBytesPerKind)
{
    Bytes both = header(2);
    putQuestion(both, {"_netaudio-arc", "_udp", "local"}, 12);
    putQuestion(both, {"_netaudio-cmc", "_udp", "local"}, 12);
    Bytes media = header(1);
    putQuestion(media, {"_netaudio-arc", "_udp", "local"}, 12);
    Bytes conmon = header(1);
    putQuestion(conmon, {"_netaudio-cmc", "_udp", "local"}, 12);
    Bytes instance = header(2);
    putQuestion(instance, {"amp.1", "_netaudio-cmc", "_udp", "local"}, 16);
    putQuestion(instance, {"amp.1", "_netaudio-cmc", "_udp", "local"}, 33);

    struct Case {
        const char *what;
        uint32_t kinds;
        const char *instance;
        Bytes expected;
    } cases[] = {
        {"both kinds", 0, nullptr, both},
        {"media devices", DB_QUERY_MEDIA_DEVICE, nullptr, media},
        {"conmon devices", DB_QUERY_CONMON_DEVICE, nullptr, conmon},
        // A dot in an instance name stays inside its one label.
        {"one conmon instance", DB_QUERY_CONMON_DEVICE, "amp.1", instance},
    };
    for (const Case &c : cases) {
        uint8_t buffer[k_db_query_message_size];
        size_t length = 0;
        // The buffer is the size the query module declares for a message. length receives the
        // bytes written, and only that prefix is compared.
        ASSERT_EQ(db_adhoc_query_build(c.kinds, c.instance, buffer, sizeof(buffer), &length), AUD_SUCCESS)
            << c.what;
        EXPECT_EQ(Bytes(buffer, buffer + length), c.expected) << c.what;
    }
}

TEST(MdnsQuery, QuestionsThatDoNotFitAreRefused)
{
    uint8_t buffer[k_db_query_message_size];
    size_t length = 0;
    // 64 bytes is one more than the 63 a DNS label may hold.
    std::string longName(64, 'x');
    EXPECT_EQ(db_adhoc_query_build(0, longName.c_str(), buffer, sizeof(buffer), &length), AUD_ERR_TRUNCATED);
    // Forty bytes cannot hold even the header plus one question. The header is 12 bytes and one
    // "_netaudio-arc._udp.local" question is 1+13+1+4+1+5+1 = 26 bytes of name plus 4 of type and
    // class, 42 in all.
    EXPECT_EQ(db_adhoc_query_build(0, nullptr, buffer, 40, &length), AUD_ERR_TRUNCATED);
}

class MdnsReconfirm : public MdnsFixture {
protected:
    void SetUp() override
    {
        MdnsFixture::SetUp();
        // Set before start so the browser is started with localhost answers refused.
        config.accept_localhost = 0;
        start(DB_BROWSE_TYPES_BROWSED);
    }

    // Reports the row's advert for name to the fake daemon, then answers its resolve with port
    // 4440 and the given TXT record, so the device goes into the tree the way a real browse would
    // put it there.
    void enter(unsigned row, const char *name, const std::vector<uint8_t> &record)
    {
        advert(row, name);
        answer(name, 4440, record);
    }
};

TEST_F(MdnsReconfirm, DeviceReconfirmsEachTypeOnItsNetwork)
{
    enter(DB_INDEX_CONMON_DEVICE, "amp", txt({"id=0011223344556677", "process=1"}));
    enter(DB_INDEX_MEDIA_DEVICE, "amp", txt({"arcp_vers=2.1.0"}));
    db_browse_device *device = db_browse_tree_find_device(tree, "amp");
    ASSERT_NE(device, nullptr);

    // With types 0, each type present on the device is reconfirmed: two calls, media before
    // conmon, although conmon was entered first.
    ASSERT_EQ(db_adhoc_browse_reconfirm_device(browser, device, 0, 0), AUD_SUCCESS);
    auto calls = callsOf(Op::ReconfirmRecord);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "_netaudio-arc._udp.local.");
    EXPECT_EQ(calls[1].name, "_netaudio-cmc._udp.local.");
    Bytes rdata;
    putName(rdata, {"amp", "_netaudio-arc", "_udp", "local"});
    // The record data is the instance's full name in wire form: the PTR target that the service
    // type's record points to.
    EXPECT_EQ(calls[0].rdata, rdata);
    for (const auto &call : calls) {
        EXPECT_EQ(call.interface_index, kNet0);
        EXPECT_EQ(call.rrtype, 12);
        EXPECT_EQ(call.rrclass, 1);
        EXPECT_EQ(call.flags, 0u);
    }

    // Only the types asked for.
    ASSERT_EQ(db_adhoc_browse_reconfirm_device(browser, device, DB_BROWSE_TYPE_CONMON_DEVICE, 0), AUD_SUCCESS);
    // A type mask limits reconfirmation to that type: one more call, the conmon one, for three in
    // all.
    EXPECT_EQ(callsOf(Op::ReconfirmRecord).back().name, "_netaudio-cmc._udp.local.");
    EXPECT_EQ(callsOf(Op::ReconfirmRecord).size(), 3u);

    // A daemon failure stops at the first type.
    fake_dnssd::fail_next(Op::ReconfirmRecord, kDNSServiceErr_Unknown);
    // The failing call is still counted, but no second call follows it, so the total rises only
    // from 3 to 4. The daemon's error surfaces as AUD_ERR_DNSSDFAIL.
    EXPECT_EQ(db_adhoc_browse_reconfirm_device(browser, device, 0, 0), AUD_ERR_DNSSDFAIL);
    EXPECT_EQ(callsOf(Op::ReconfirmRecord).size(), 4u);
}

TEST_F(MdnsReconfirm, ChannelAndLabelReconfirmTheirInstances)
{
    enter(DB_INDEX_MEDIA_CHANNEL, "ch1@amp", txt({"default", "id=1", "rate=48000", "enc=24"}));
    enter(DB_INDEX_MEDIA_CHANNEL, "left@amp", txt({"id=1", "rate=48000", "enc=24"}));
    db_browse_device *device = db_browse_tree_find_device(tree, "amp");
    ASSERT_NE(device, nullptr);
    // With the last argument 1, the channel and its label each get a PTR reconfirmation under the
    // _netaudio-chan type, channel first. The rdata of each is that instance's own full name.
    ASSERT_EQ(db_adhoc_browse_reconfirm_device(browser, device, 0, 1), AUD_SUCCESS);
    auto calls = callsOf(Op::ReconfirmRecord);
    ASSERT_EQ(calls.size(), 2u);
    Bytes channel;
    putName(channel, {"ch1@amp", "_netaudio-chan", "_udp", "local"});
    Bytes label;
    putName(label, {"left@amp", "_netaudio-chan", "_udp", "local"});
    EXPECT_EQ(calls[0].name, "_netaudio-chan._udp.local.");
    EXPECT_EQ(calls[0].rdata, channel);
    EXPECT_EQ(calls[1].rdata, label);
}

TEST_F(MdnsReconfirm, ReresolveQueuesWhatIsNotResolvingAlready)
{
    enter(DB_INDEX_MEDIA_DEVICE, "amp", txt({"arcp_vers=2.1.0"}));
    enter(DB_INDEX_CONMON_DEVICE, "amp", txt({"id=0011223344556677", "process=1"}));
    enter(DB_INDEX_VIA_DEVICE, "amp",
          txt({"id=0011223344556677", "process=1", "vers_min=1.0.0", "vers_curr=1.2.0"}));
    db_browse_device *device = db_browse_tree_find_device(tree, "amp");
    ASSERT_NE(device, nullptr);
    // Asking for via alone is refused outright rather than ignored.
    EXPECT_EQ(db_adhoc_browse_reresolve_device_on_network(browser, device, DB_BROWSE_TYPE_VIA_DEVICE),
              AUD_ERR_NOTSUPPORTED);

    // Counted after the three enter calls, because entering the device already issued resolves of
    // its own.
    size_t before = callsOf(Op::Resolve).size();
    ASSERT_EQ(db_adhoc_browse_reresolve_device_on_network(browser, device, 0), AUD_SUCCESS);
    auto resolves = callsOf(Op::Resolve);
    ASSERT_EQ(resolves.size(), before + 2);  // media and conmon; via is not resolved again
    EXPECT_EQ(resolves[before].regtype, "_netaudio-arc._udp.");
    EXPECT_EQ(resolves[before + 1].regtype, "_netaudio-cmc._udp.");
    // While the resolves are in flight, is_resolving reports exactly the media and conmon bits for
    // "amp" out of the device types asked about.
    EXPECT_EQ(db_adhoc_browse_is_resolving(browser, "amp", DB_BROWSE_TYPES_DEVICES),
              (uint32_t)(DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE));

    // Both are still resolving: nothing more is queued.
    ASSERT_EQ(db_adhoc_browse_reresolve_device_on_network(browser, device, 0), AUD_SUCCESS);
    // The same request again finds both types still marked as resolving, so no Resolve call is
    // added.
    EXPECT_EQ(callsOf(Op::Resolve).size(), before + 2);
}

}  // namespace
