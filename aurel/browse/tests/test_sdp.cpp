// SDP parser: a table of session texts (versions, order and required
// lines, what is dropped and what invalidates the whole text), the AES67
// fields of a full session, redundant streams, and the SDP object.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <functional>
#include <string>

#include "sdp.h"

namespace {

// Session-level head every case shares unless it replaces it.
const std::string k_head =
    "v=0\r\n"
    "o=- 1311738121 42 IN IP4 192.0.2.10\r\n"
    "s=Stage left\r\n"
    "c=IN IP4 239.69.1.2/32\r\n"
    "t=0 0\r\n";

// Feeds SDP texts to sdp_session_parse and sdp_object_new and checks the result code and the
// session record. Table cases mostly share k_head and this media section: one L24 stream on port
// 5004 with payload 96 mapped to 48 kHz, 2 channels. Each case names the rule it tests and may add
// a check of the filled record. Two longer tests read a full session and a DUP-grouped pair of
// streams through the getters. The last test covers the object wrapper's argument checks, its copy
// of the text and its comparison.
const std::string k_audio =
    "m=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\n";

// Returns the address in network byte order as in_addr stores it, so it compares directly with the
// parser's addresses. A text that does not parse fails the test.
uint32_t ipv4(const char *text)
{
    struct in_addr address;
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1);
    return address.s_addr;
}

// sdp_session_parse takes a writable buffer, so it gets a copy and the case's text stays intact.
aud_error parse(const std::string &text, sdp_session *session)
{
    std::string copy = text;
    return sdp_session_parse(session, &copy[0], copy.size());
}

// An empty check skips the record checks, for cases where only the result code matters.
struct SdpCase {
    const char *name;
    std::string text;
    aud_error result;
    std::function<void(const sdp_session &)> check;
};

void PrintTo(const SdpCase &c, std::ostream *out)
{
    *out << c.name;
}

class SdpTextTest : public ::testing::TestWithParam<SdpCase> {};

TEST_P(SdpTextTest, ParsesToItsResult)
{
    const SdpCase &c = GetParam();
    sdp_session session;
    // Filling with 0xa5 means a field a check expects to be zero must have been written by the
    // parser; leftover stack zeros cannot pass.
    memset(&session, 0xa5, sizeof session);
    ASSERT_EQ(parse(c.text, &session), c.result);
    if (c.check) {
        c.check(session);
    }
}

const SdpCase k_sdp_cases[] = {
    {"VersionOneIsNotSupported", "v=1\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=x\r\nt=0 0\r\n", AUD_ERR_NOTSUPPORTED, {}},
    {"FirstLineMustBeVersion", "o=- 1 1 IN IP4 192.0.2.1\r\nv=0\r\ns=x\r\nt=0 0\r\n", AUD_ERR_INVALIDDATA, {}},
    {"EmptyText", "", AUD_ERR_INVALIDDATA, {}},
    {"OriginMissingBeforeName", "v=0\r\ns=x\r\nt=0 0\r\n", AUD_ERR_INVALIDDATA, {}},
    {"TimeMissing", "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=x\r\n" + k_audio, AUD_ERR_INVALIDDATA, {}},
    {"LastLineWithoutLineEnd", k_head + "m=audio 5004 RTP/AVP 96", AUD_ERR_INVALIDDATA, {}},
    {"LineWithoutEqualsSign", k_head + "garbage\r\n", AUD_ERR_INVALIDDATA, {}},
    {"LoneLineFeedsAndBlankRunsAreLineEnds",
     "v=0\no=- 7 1 IN IP4 192.0.2.1\n\n\r\ns=x\nt=0 0\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.origin_session_id, 7u); }},
    {"OriginWithFiveTokens", "v=0\r\no=- 1 IN IP4 192.0.2.1\r\ns=x\r\nt=0 0\r\n", AUD_ERR_INVALIDDATA, {}},
    {"OriginWithBadAddress", "v=0\r\no=- 1 1 IN IP4 192.0.2\r\ns=x\r\nt=0 0\r\n", AUD_ERR_INVALIDDATA, {}},
    {"OriginSessionIdOverflows", "v=0\r\no=- 18446744073709551616 1 IN IP4 192.0.2.1\r\ns=x\r\nt=0 0\r\n",
     AUD_ERR_INVALIDDATA, {}},
    {"OriginOfIpv6IsDroppedOnly", "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=x\r\nt=0 0\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.flags & SDP_SESSION_FLAG_ORIGIN, 0u); }},
    {"EmptySessionName", "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=\r\nt=0 0\r\n", AUD_ERR_INVALIDDATA, {}},
    {"LongSessionNameIsCut",
     "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=" + std::string(80, 'n') + "\r\nt=0 0\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(strlen(s.name), (size_t)SDP_SESSION_NAME_SIZE - 1); }},
    {"ConnectionTtlOutOfRange", "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=x\r\nc=IN IP4 239.1.1.1/256\r\nt=0 0\r\n",
     AUD_ERR_INVALIDDATA, {}},
    {"ConnectionWithAddressCount",
     "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=x\r\nc=IN IP4 239.1.1.1/16/3\r\nt=0 0\r\n", AUD_SUCCESS,
     [](const sdp_session &s) {
         // From c=.../16/3 the TTL is 16 and the address count 3. A session-level c= line fills
         // media 0 but sets only the session flag, not the media one.
         EXPECT_EQ(s.media[0].ttl, 16);
         EXPECT_EQ(s.media[0].num_addresses, 3);
         EXPECT_TRUE(s.flags & SDP_SESSION_FLAG_CONNECTION);
         EXPECT_EQ(s.media[0].flags & SDP_MEDIA_FLAG_CONNECTION, 0u);
     }},
    {"SecondTimeLineIsDroppedWithItsRepeats",
     k_head + "r=7d 1h 0 25h\r\nt=1 2\r\nr=bad\r\n" + k_audio, AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media_count, 1); }},
    {"VideoMediaIsDroppedWithItsAttributes",
     // The video stream's attributes would make the text invalid if they were
     // read: a mid without a group, a ptime that is no number.
     k_head + "m=video 5004 RTP/AVP 96\r\na=mid:v\r\na=ptime:x\r\n", AUD_SUCCESS,
     [](const sdp_session &s) {
         // The dropped video section leaves no media and no media flag, and its invalid attributes
         // were never read.
         EXPECT_EQ(s.media_count, 0);
         EXPECT_EQ(s.flags & SDP_SESSION_FLAG_MEDIA, 0u);
     }},
    {"MediaOverOtherProtocolIsDropped", k_head + "m=audio 5004 RTP/SAVP 96\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media_count, 0); }},
    {"MediaWithTooFewTokens", k_head + "m=audio 5004 RTP/AVP\r\n", AUD_ERR_INVALIDDATA, {}},
    {"MediaWithPortPastRange", k_head + "m=audio 65536 RTP/AVP 96\r\n", AUD_ERR_INVALIDDATA, {}},
    {"MediaWithTooManyTokensIsDropped", k_head + "m=audio 5004 RTP/AVP 96 97 98 99 100 101 102 103\r\n",
     AUD_SUCCESS, [](const sdp_session &s) { EXPECT_EQ(s.media_count, 0); }},
    {"MediaPortCount", k_head + "m=audio 5004/2 RTP/AVP 96\r\n", AUD_SUCCESS,
     [](const sdp_session &s) {
         // "5004/2" splits into the base port 5004 and a port count of 2.
         EXPECT_EQ(s.media[0].port, 5004);
         EXPECT_EQ(s.media[0].num_ports, 2);
     }},
    {"RtpmapForTheMediasPayload", k_head + k_audio, AUD_SUCCESS,
     [](const sdp_session &s) {
         // The rtpmap's payload 96 matches the m= line, so L24/48000/2 gives encoding 24, rate
         // 48000 and 2 channels.
         EXPECT_EQ(s.media[0].encoding, 24);
         EXPECT_EQ(s.media[0].sample_rate, 48000u);
         EXPECT_EQ(s.media[0].channel_count, 2);
         EXPECT_TRUE(s.media[0].flags & SDP_MEDIA_FLAG_RTPMAP);
     }},
    {"RtpmapForAnotherPayloadIsDropped", k_head + "m=audio 5004 RTP/AVP 96\r\na=rtpmap:97 L24/48000/2\r\n",
     AUD_SUCCESS,
     [](const sdp_session &s) {
         // An rtpmap for payload 97 does not match the media's 96, so the encoding is zeroed over
         // the 0xa5 fill and the flag stays clear.
         EXPECT_EQ(s.media[0].encoding, 0);
         EXPECT_EQ(s.media[0].flags & SDP_MEDIA_FLAG_RTPMAP, 0u);
     }},
    {"RtpmapOfEightBitPcmIsDropped", k_head + "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L8/48000/2\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media[0].encoding, 0); }},
    {"RtpmapOfAnotherEncodingIsIgnored", k_head + "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n",
     AUD_SUCCESS, [](const sdp_session &s) { EXPECT_EQ(s.media[0].encoding, 0); }},
    {"SecondRtpmapIsDropped", k_head + k_audio + "a=rtpmap:96 L16/44100/8\r\n", AUD_SUCCESS,
     [](const sdp_session &s) {
         // Only the first rtpmap for the payload counts; the later L16/44100/8 line would have
         // changed both values.
         EXPECT_EQ(s.media[0].encoding, 24);
         EXPECT_EQ(s.media[0].channel_count, 2);
     }},
    {"RtpmapAtSessionLevel", k_head + "a=rtpmap:96 L24/48000/2\r\n", AUD_ERR_INVALIDDATA, {}},
    {"PtimeOfOneMillisecond", k_head + k_audio + "a=ptime:1\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media[0].packet_time_us, 1000u); }},
    {"PtimeOfAnEighth", k_head + k_audio + "a=ptime:0.125\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media[0].packet_time_us, 125u); }},
    {"PtimeOfAQuarter", k_head + k_audio + "a=ptime:0.25\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media[0].packet_time_us, 250u); }},
    {"PtimeBeyondThreeDecimals", k_head + k_audio + "a=ptime:0.3339\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media[0].packet_time_us, 333u); }},
    {"PtimeThatOverflowsMicroseconds", k_head + k_audio + "a=ptime:4294967.999\r\n", AUD_ERR_INVALIDDATA, {}},
    {"PtimeThatIsNoNumber", k_head + k_audio + "a=ptime:fast\r\n", AUD_ERR_INVALIDDATA, {}},
    {"SecondPtimeIsDropped", k_head + k_audio + "a=ptime:1\r\na=ptime:4\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media[0].packet_time_us, 1000u); }},
    {"UnknownAttributeIsDropped", k_head + "a=tool:mixer\r\n" + k_audio + "a=framecount:48\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media_count, 1); }},
    {"ClockOfAnotherPtpVersionIsDropped", k_head + "a=ts-refclk:ptp=IEEE1588-2002:00-1D-C1-FF-FE-12-34-56\r\n",
     AUD_SUCCESS, [](const sdp_session &s) { EXPECT_EQ(s.flags & SDP_SESSION_FLAG_TS_REFCLK, 0u); }},
    {"ClockIdentityTooShort", k_head + "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1\r\n", AUD_ERR_INVALIDDATA, {}},
    {"ClockDomainByNumber",
     k_head + k_audio + "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:domain-nmbr=3\r\n", AUD_SUCCESS,
     [](const sdp_session &s) {
         // domain-nmbr=3 is kept as the text "3". The line follows m=, so the clock goes to media
         // 0 and the session flag stays clear.
         EXPECT_STREQ(s.media[0].ptp_domain, "3");
         EXPECT_TRUE(s.media[0].flags & SDP_MEDIA_FLAG_TS_REFCLK);
         EXPECT_EQ(s.flags & SDP_SESSION_FLAG_TS_REFCLK, 0u);
     }},
    {"MediaClockWithoutDirectOffset", k_head + "a=mediaclk:sender\r\n", AUD_ERR_INVALIDDATA, {}},
    {"KeywordsWithoutValue", k_head + "a=keywds\r\n", AUD_ERR_INVALIDDATA, {}},
    {"KeywordsNamingAnotherSystem", k_head + "a=keywds:Aurelius other\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.is_aurel, 0); }},
    {"SecondMediaWithoutGroupIsDroppedWithItsAttributes",
     k_head + k_audio + "m=audio 5006 RTP/AVP 97\r\na=rtpmap:97 L16/44100/8\r\na=ptime:x\r\n", AUD_SUCCESS,
     [](const sdp_session &s) {
         // There is no DUP group, so the second audio section is dropped with its rtpmap and
         // invalid ptime, and the first stream's values stay.
         EXPECT_EQ(s.media_count, 1);
         EXPECT_EQ(s.media[0].port, 5004);
         EXPECT_EQ(s.media[0].encoding, 24);
     }},
    {"MidNotMatchingItsGroupMember",
     k_head + "a=group:DUP primary secondary\r\n" + k_audio + "a=mid:secondary\r\n", AUD_ERR_INVALIDDATA, {}},
    {"MidWithoutGroupIsDropped", k_head + k_audio + "a=mid:primary\r\n", AUD_SUCCESS, {}},
    {"GroupOfOtherSemanticsIsDropped", k_head + "a=group:LS a b\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.group_count, 0); }},
    {"GroupWithThreeMembers", k_head + "a=group:DUP a b c\r\n", AUD_ERR_INVALIDDATA, {}},
    {"LinesOutOfOrderEndTheSession", k_head + k_audio + "c=IN IP4 239.9.9.9\r\n", AUD_SUCCESS,
     [](const sdp_session &s) { EXPECT_EQ(s.media[0].connection_address, ipv4("239.69.1.2")); }},
    {"OverlongAttributeIsDropped", k_head + "a=keywds:" + std::string(130, 'k') + "\r\n", AUD_SUCCESS, {}},
};

// Each instance is named after its case, so case names must stay unique and usable as gtest names.
INSTANTIATE_TEST_SUITE_P(Texts, SdpTextTest, ::testing::ValuesIn(k_sdp_cases),
                         [](const ::testing::TestParamInfo<SdpCase> &info) { return std::string(info.param.name); });

TEST(SdpSessionTest, Aes67SessionFillsTheRecord)
{
    const std::string text = "v=0\r\n"
                             "o=audio 1311738121 42 IN IP4 192.0.2.10\r\n"
                             "s=Stage left\r\n"
                             "i=Front of house\r\n"
                             "c=IN IP4 239.69.1.2/32\r\n"
                             "t=0 0\r\n"
                             "a=keywds:Aurel\r\n"
                             "a=recvonly\r\n"
                             "m=audio 5004 RTP/AVP 96\r\n"
                             "i=Channels 1-2\r\n"
                             "a=rtpmap:96 L24/48000/2\r\n"
                             "a=ptime:1\r\n"
                             "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n"
                             "a=mediaclk:direct=963214424\r\n"
                             "a=sendonly\r\n";
    // sdp_object_new parses its own copy of the text. The session pointer below comes from the
    // object and is used only before sdp_object_free.
    sdp_object *object = NULL;
    ASSERT_EQ(sdp_object_new(text.data(), text.size(), &object), AUD_SUCCESS);
    const sdp_session *s = sdp_object_get_session(object);
    // The flags hold exactly these four; the keywds, direction and information lines add no
    // session flag.
    EXPECT_EQ(s->flags, (uint32_t)(SDP_SESSION_FLAG_ORIGIN | SDP_SESSION_FLAG_CONNECTION | SDP_SESSION_FLAG_TIME
                                   | SDP_SESSION_FLAG_MEDIA));
    EXPECT_EQ(sdp_session_get_origin_session_id(s), 1311738121u);
    EXPECT_EQ(sdp_session_get_origin_session_version(s), 42u);
    EXPECT_EQ(sdp_session_get_origin_address(s), ipv4("192.0.2.10"));
    EXPECT_EQ(s->origin_family, AF_INET);
    EXPECT_STREQ(sdp_session_get_origin_username(s), "audio");
    EXPECT_STREQ(sdp_session_get_name(s), "Stage left");
    EXPECT_STREQ(sdp_session_get_info(s), "Front of house");
    // Set by a=keywds:Aurel; the table case with "Aurelius other" leaves it zero.
    EXPECT_TRUE(sdp_session_is_aurel(s));
    EXPECT_EQ(sdp_session_get_media_count(s), 1u);
    EXPECT_EQ(sdp_session_get_connection_address(s), ipv4("239.69.1.2"));
    // The /32 suffix is the TTL; with no address count given, the count is 1.
    EXPECT_EQ(s->media[0].ttl, 32);
    EXPECT_EQ(s->media[0].num_addresses, 1);
    EXPECT_EQ(sdp_session_get_media_port(s), 5004);
    EXPECT_EQ(sdp_session_get_payload_type(s), 96);
    EXPECT_EQ(sdp_session_get_encoding(s), 24);
    EXPECT_EQ(sdp_session_get_sample_rate(s), 48000u);
    EXPECT_EQ(sdp_session_get_channel_count(s), 2);
    EXPECT_EQ(sdp_session_get_packet_time(s), 1000u);
    // Read from a=mediaclk:direct=963214424 on the media.
    EXPECT_EQ(sdp_session_get_media_clock_offset(s), 963214424u);
    // The media line's direction replaces the session-level one.
    EXPECT_EQ(sdp_session_get_direction(s), (unsigned int)SDP_DIRECTION_SENDONLY);
    // The title comes from the media-level i= line; get_info above returns the session-level one.
    EXPECT_STREQ(sdp_session_get_title(s), "Channels 1-2");
    const uint8_t identity[] = {0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x12, 0x34, 0x56};
    EXPECT_EQ(memcmp(sdp_session_get_ptp_clock_identity(s), identity, sizeof identity), 0);
    // A trailing :0 after the clock identity, without domain-nmbr= or domain-name=, is kept as the
    // domain text "0".
    EXPECT_STREQ(sdp_session_get_ptp_domain(s), "0");
    // Exact media flags: the sendonly line adds none.
    EXPECT_EQ(s->media[0].flags, (uint32_t)(SDP_MEDIA_FLAG_RTPMAP | SDP_MEDIA_FLAG_PTIME | SDP_MEDIA_FLAG_TS_REFCLK
                                            | SDP_MEDIA_FLAG_MEDIACLK));
    // Index 1 is past the single stream, so the getters give nullptr and port 0.
    EXPECT_EQ(sdp_session_get_title_at(s, 1), nullptr);
    EXPECT_EQ(sdp_session_get_media_port_at(s, 1), 0);
    sdp_object_free(object);
}

TEST(SdpSessionTest, DupGroupKeepsBothStreamsAndTheSecondStartsFromSessionLevel)
{
    const std::string text = "v=0\r\n"
                             "o=- 5 1 IN IP4 192.0.2.10\r\n"
                             "s=Redundant\r\n"
                             "c=IN IP4 239.69.1.2/32\r\n"
                             "t=0 0\r\n"
                             "a=group:DUP primary secondary\r\n"
                             "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:domain-name=studio\r\n"
                             "a=mediaclk:direct=100\r\n"
                             "m=audio 5004 RTP/AVP 96\r\n"
                             "a=rtpmap:96 L24/48000/2\r\n"
                             "a=mid:primary\r\n"
                             "m=audio 5006 RTP/AVP 97\r\n"
                             "c=IN IP4 239.70.1.2/32\r\n"
                             "a=rtpmap:97 L24/48000/2\r\n"
                             "a=mediaclk:direct=200\r\n"
                             "a=mid:secondary\r\n";
    sdp_session s;
    ASSERT_EQ(parse(text, &s), AUD_SUCCESS);
    // Both DUP members are counted; index 2 is past them and gives nullptr.
    EXPECT_EQ(sdp_session_get_group_count(&s), 2u);
    EXPECT_STREQ(sdp_session_get_group_member(&s, 1), "secondary");
    EXPECT_EQ(sdp_session_get_group_member(&s, 2), nullptr);
    EXPECT_TRUE(s.flags & SDP_SESSION_FLAG_DUP_GROUP);
    ASSERT_EQ(sdp_session_get_media_count(&s), 2u);
    EXPECT_EQ(sdp_session_get_media_port_at(&s, 0), 5004);
    EXPECT_EQ(sdp_session_get_media_port_at(&s, 1), 5006);
    // Stream 0 has no c= line and takes the session-level address; stream 1 uses its own.
    EXPECT_EQ(sdp_session_get_connection_address_at(&s, 0), ipv4("239.69.1.2"));
    EXPECT_EQ(sdp_session_get_connection_address_at(&s, 1), ipv4("239.70.1.2"));
    // The session-level offset 100 fills stream 0; stream 1's own mediaclk line gives 200.
    EXPECT_EQ(sdp_session_get_media_clock_offset_at(&s, 0), 100u);
    EXPECT_EQ(sdp_session_get_media_clock_offset_at(&s, 1), 200u);
    // Session-level clock carried into the second stream.
    EXPECT_STREQ(s.media[1].ptp_domain, "studio");
    EXPECT_EQ(s.media[1].ptp_clock_identity[7], 0x56);
    // Payload 97 and its rtpmap belong to stream 1 alone.
    EXPECT_EQ(s.media[1].payload_type, 97);
    EXPECT_EQ(s.media[1].encoding, 24);
}

TEST(SdpObjectTest, CopiesTheTextAndRefusesBadArguments)
{
    sdp_object *object = NULL;
    const std::string text = k_head + k_audio;
    // A NULL text, a zero length or a NULL result pointer is each refused before any parsing.
    EXPECT_EQ(sdp_object_new(NULL, 10, &object), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(sdp_object_new(text.data(), 0, &object), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(sdp_object_new(text.data(), text.size(), NULL), AUD_ERR_INVALIDPARAMETER);
    // A text that fails to parse makes no object.
    EXPECT_EQ(sdp_object_new("v=1\r\n", 5, &object), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(object, nullptr);

    // Only length bytes count: what follows in the caller's buffer is not
    // read, and the caller's text is left as it was.
    std::string buffer = text + "m=audio";
    const std::string before = buffer;
    // Only text.size() bytes are passed. The trailing "m=audio" has no line end, which the
    // LastLineWithoutLineEnd case shows is invalid, so success proves it was not read.
    ASSERT_EQ(sdp_object_new(buffer.data(), text.size(), &object), AUD_SUCCESS);
    EXPECT_EQ(buffer, before);
    // length records the byte count given, not the larger buffer's.
    EXPECT_EQ(object->length, text.size());

    sdp_object *same = NULL;
    sdp_object *other = NULL;
    ASSERT_EQ(sdp_object_new(text.data(), text.size(), &same), AUD_SUCCESS);
    const std::string changed = k_head + "m=audio 5006 RTP/AVP 96\r\n";
    ASSERT_EQ(sdp_object_new(changed.data(), changed.size(), &other), AUD_SUCCESS);
    // Objects from equal texts compare equal; one that differs only in the port (5006) does not.
    EXPECT_EQ(sdp_object_compare(object, same), 0);
    EXPECT_NE(sdp_object_compare(object, other), 0);
    sdp_object_free(object);
    sdp_object_free(same);
    sdp_object_free(other);
    // Freeing NULL is accepted and does nothing visible.
    sdp_object_free(NULL);
}

}  // namespace
