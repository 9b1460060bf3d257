// The devices file: the cloud identities of registered devices, kept across
// restarts in TELEMETRY_ROOT + "/mnt/cfg/telemetry/xyte-devices.json".
#include "device_manager.h"
#include "json_document.h"
#include "logging.h"
#include "telemetry_test_support.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace vexa::telemetry;
using vexa::telemetry::testkit::LogCapture;
using vexa::telemetry::testkit::ScopedRoot;
using vexa::test::TempDir;

namespace {

// Relative to the test root; the full path is built by DeviceManager::devicesFilePath.
const std::string k_devices_rel = "mnt/cfg/telemetry/xyte-devices.json";

// Identities as the cloud hands them out.
const std::string k_head_id = "4f6b2c1e-0d3a-4e9b-8c7f-1a2b3c4d5e6f";
const std::string k_head_key = "ak-3c9e1b7d5f2a4c6e8b0d1f3a5c7e9b1d";
const std::string k_hub = "https://hub.cloud.example/v1";
const std::string k_amp1_id = "9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d";
const std::string k_amp1_key = "ak-1d2c3b4a5f6e7d8c9b0a1f2e3d4c5b6a";
const std::string k_amp2_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string k_amp2_key = "ak-7e6d5c4b3a291807f6e5d4c3b2a19080";

// A manager with a head device and two children, over a private
// TELEMETRY_ROOT.
class DevicesFile : public testing::Test {
protected:
    void SetUp() override
    {
        // Writing the .keep file creates the telemetry directory, so writes to the devices file
        // can succeed.
        root_.write("mnt/cfg/telemetry/.keep", "");

        head_ = addDevice("VX-1001", "DRQ44A", "Stage Left", false);
        amp1_ = addDevice("VX-2001", "RQ3200K", "Amp 1", true);
        amp2_ = addDevice("VX-2002", "RQ6200K", "Amp 2", true);
    }

    // The sixth constructor argument is the main-flag text: "YES" for the head, "NO" for children.
    // The label is passed as the name and also set as the label.
    Device *addDevice(const std::string &serialId, const std::string &model, const std::string &label, bool child)
    {
        auto device = std::make_unique<Device>(serialId, model, "192.168.1.10", "NOT-SET:mac", label,
                                               child ? "NO" : "YES");
        device->label = label;
        device->child = child;
        Device *raw = device.get();
        manager_.devices().push_back(std::move(device));
        return raw;
    }

    static void setIdentity(Device &device, const std::string &id, const std::string &key, const std::string &hub)
    {
        device.xyteId = id;
        device.accessKey = key;
        device.hubUrl = hub;
    }

    // Returns nullopt when the file does not exist, which lets tests tell a missing file from an
    // empty one.
    std::optional<std::string> fileText() const { return root_.read(k_devices_rel); }
    void writeFileText(const std::string &text) const { root_.write(k_devices_rel, text); }

    // Names of the files kept aside next to the devices file.
    std::vector<std::string> keptAside() const
    {
        std::vector<std::string> names;
        // Returns an empty list if the directory cannot be opened. rfind(..., 0) == 0 is a
        // starts-with test on each entry name.
        DIR *dir = opendir(root_.file("mnt/cfg/telemetry").c_str());
        if (!dir)
            return names;
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("xyte-devices.json.unreadable-", 0) == 0)
                names.push_back(name);
        }
        closedir(dir);
        return names;
    }

    TempDir root_;
    // Declared after root_ so its path exists. DevicesFilePath checks that the devices file then
    // resolves under root_.
    ScopedRoot scopedRoot_{root_.path().c_str()};
    DeviceManager manager_{"/mnt/database/Project.bin", "/mnt/database/Netlist.txt", "/tmp/binextract/"};
    Device *head_ = nullptr;
    Device *amp1_ = nullptr;
    Device *amp2_ = nullptr;
};

// Builds an entry in the order a new entry is written: access-key, then xyte-id, then hub-url only
// when given. For example, entryText("k", "i") gives {"access-key":"k","xyte-id":"i"}.
std::string entryText(const std::string &key, const std::string &id, const std::string *hub = nullptr)
{
    std::string text = "{\"access-key\":\"" + key + "\",\"xyte-id\":\"" + id + "\"";
    if (hub)
        text += ",\"hub-url\":\"" + *hub + "\"";
    return text + "}";
}

TEST_F(DevicesFile, PathIsUnderTheTelemetryRoot)
{
    EXPECT_EQ(DeviceManager::devicesFilePath(), root_.path() + "/mnt/cfg/telemetry/xyte-devices.json");
}

// ---------------------------------------------------------------------------
// addDeviceInfo

TEST_F(DevicesFile, AddWritesHeadWithHubUrlAndChildWithout)
{
    // hub-url is written for the head but not for the child, even though both have one set.
    // Entries appear in the order they were added, and no .tmp file is left behind.
    setIdentity(*head_, k_head_id, k_head_key, k_hub);
    setIdentity(*amp1_, k_amp1_id, k_amp1_key, k_hub);
    EXPECT_EQ(manager_.addDeviceInfo(*head_), 0);
    EXPECT_EQ(manager_.addDeviceInfo(*amp1_), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>("{\"VX-1001\":" + entryText(k_head_key, k_head_id, &k_hub) +
                                                     ",\"VX-2001\":" + entryText(k_amp1_key, k_amp1_id) + "}"));
    EXPECT_FALSE(root_.read(k_devices_rel + ".tmp").has_value()) << "the temporary file takes the file's name";
}

// Adding amp1 again rewrites its entry in place, keeping its first position. Two entries may carry
// the same xyte id.
TEST_F(DevicesFile, AddTwiceKeepsOneEntryWithTheNewerValues)
{
    setIdentity(*amp1_, k_amp1_id, k_amp1_key, "");
    setIdentity(*amp2_, k_amp2_id, k_amp2_key, "");
    ASSERT_EQ(manager_.addDeviceInfo(*amp1_), 0);
    ASSERT_EQ(manager_.addDeviceInfo(*amp2_), 0);
    setIdentity(*amp1_, k_amp2_id, "ak-renewed-0123456789abcdef", "");
    ASSERT_EQ(manager_.addDeviceInfo(*amp1_), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>("{\"VX-2001\":" + entryText("ak-renewed-0123456789abcdef", k_amp2_id) +
                                                     ",\"VX-2002\":" + entryText(k_amp2_key, k_amp2_id) + "}"));
}

TEST_F(DevicesFile, AddKeepsTheOrderOfAnExistingEntry)
{
    // This entry has xyte-id before access-key, extra spaces and a second entry with an unknown
    // field. The rewrite keeps that key order and both positions and the unknown field, appends
    // hub-url and drops all whitespace.
    writeFileText("{\"VX-1001\": {\"xyte-id\": \"old-id\", \"access-key\": \"old-key\"},\n"
                  " \"VX-9999\": {\"xyte-id\": \"other\", \"access-key\": \"other-key\", \"extra\": 5}}\n");
    setIdentity(*head_, k_head_id, k_head_key, k_hub);
    ASSERT_EQ(manager_.addDeviceInfo(*head_), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>(
                              "{\"VX-1001\":{\"xyte-id\":\"" + k_head_id + "\",\"access-key\":\"" + k_head_key +
                              "\",\"hub-url\":\"" + k_hub +
                              "\"},\"VX-9999\":{\"xyte-id\":\"other\",\"access-key\":\"other-key\",\"extra\":5}}"));
}

TEST_F(DevicesFile, ShortEntryIsAWholeWrite)
{
    // A whole write succeeds whatever its size.
    setIdentity(*amp1_, "id", "key", "");
    LogCapture log;
    EXPECT_EQ(manager_.addDeviceInfo(*amp1_), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>("{\"VX-2001\":{\"access-key\":\"key\",\"xyte-id\":\"id\"}}"));
    EXPECT_FALSE(log.hasPrefix(LogLevel::Error, ""));
}

TEST_F(DevicesFile, AddFailsWhenTheDirectoryIsMissing)
{
    TempDir elsewhere;
    // The new root has no mnt/cfg/telemetry directory, so the write fails, returns -1 and logs
    // exactly one error.
    setenv("TELEMETRY_ROOT", elsewhere.path().c_str(), 1);
    setIdentity(*head_, k_head_id, k_head_key, k_hub);
    LogCapture log;
    EXPECT_EQ(manager_.addDeviceInfo(*head_), -1);
    EXPECT_EQ(log.count(LogLevel::Error, "Error writing devices file: " + DeviceManager::devicesFilePath()), 1);
}

// ---------------------------------------------------------------------------
// removeDeviceInfo

TEST_F(DevicesFile, RemoveDropsEveryEntryWithTheId)
{
    // removeDeviceInfo matches on an entry's xyte-id, not its serial. Both VX-2001 and VX-2002
    // hold k_amp1_id and are removed, while "note", whose plain-string value is that id, stays.
    writeFileText("{\"VX-2001\":" + entryText(k_amp1_key, k_amp1_id) + ",\"VX-1001\":" +
                  entryText(k_head_key, k_head_id, &k_hub) + ",\"VX-2002\":" + entryText(k_amp2_key, k_amp1_id) +
                  ",\"note\":\"" + k_amp1_id + "\"}");
    EXPECT_EQ(DeviceManager::removeDeviceInfo(k_amp1_id), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>("{\"VX-1001\":" + entryText(k_head_key, k_head_id, &k_hub) +
                                                     ",\"note\":\"" + k_amp1_id + "\"}"));
}

// The file is kept and holds an empty object; it is not deleted.
TEST_F(DevicesFile, RemovingTheLastEntryLeavesAnEmptyObject)
{
    writeFileText("{\"VX-2001\":" + entryText(k_amp1_key, k_amp1_id) + "}");
    LogCapture log;
    EXPECT_EQ(DeviceManager::removeDeviceInfo(k_amp1_id), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>("{}"));
    EXPECT_FALSE(log.hasPrefix(LogLevel::Error, ""));
}

TEST_F(DevicesFile, RemoveWithoutFileFailsQuietly)
{
    LogCapture log;
    // A missing file returns -1 and logs no error.
    EXPECT_EQ(DeviceManager::removeDeviceInfo(k_amp1_id), -1);
    EXPECT_FALSE(log.hasPrefix(LogLevel::Error, ""));
}

TEST_F(DevicesFile, RemoveLeavesAnUnreadableFileAlone)
{
    // The file is cut inside an entry. Removal refuses it, leaves it byte for byte and logs one
    // parse error.
    const std::string cut = "{\"VX-2001\":" + entryText(k_amp1_key, k_amp1_id) + ",\"VX-2002\":{\"acc";
    writeFileText(cut);
    LogCapture log;
    EXPECT_EQ(DeviceManager::removeDeviceInfo(k_amp1_id), -1);
    EXPECT_EQ(fileText(), std::optional<std::string>(cut));
    EXPECT_EQ(log.count(LogLevel::Error, "removeDeviceInfo: JSON parsing failed for " + DeviceManager::devicesFilePath()),
              1);
}

// ---------------------------------------------------------------------------
// updateXyteInfo and isRegistered

TEST_F(DevicesFile, UpdateWithoutFileLeavesTheDevicesAlone)
{
    // With no file, the devices keep the identities they had and one Debug line notes the missing
    // file.
    setIdentity(*amp1_, k_amp1_id, k_amp1_key, "");
    LogCapture log;
    EXPECT_EQ(manager_.updateXyteInfo(), 0);
    EXPECT_EQ(amp1_->xyteId, k_amp1_id);
    EXPECT_EQ(amp1_->accessKey, k_amp1_key);
    EXPECT_EQ(log.count(LogLevel::Debug, DeviceManager::devicesFilePath() + " file does not exist"), 1);
}

TEST_F(DevicesFile, UpdateFillsStoredDevicesAndClearsTheOthers)
{
    // The file decides: the head is filled from its entry. Each child without an entry is cleared
    // and logged by label, and model and serial are logged as each device is read.
    writeFileText("{\"VX-1001\":" + entryText(k_head_key, k_head_id, &k_hub) + "}");
    setIdentity(*amp1_, "stale-id", "stale-key", "stale-hub");
    setIdentity(*amp2_, "stale-id", "stale-key", "");
    LogCapture log;
    EXPECT_EQ(manager_.updateXyteInfo(), 0);

    EXPECT_EQ(head_->xyteId, k_head_id);
    EXPECT_EQ(head_->accessKey, k_head_key);
    EXPECT_EQ(head_->hubUrl, k_hub);
    for (Device *child : {amp1_, amp2_}) {
        EXPECT_EQ(child->xyteId, "");
        EXPECT_EQ(child->accessKey, "");
        EXPECT_EQ(child->hubUrl, "");
        EXPECT_EQ(log.count(LogLevel::Debug, "XML device is not yet registered: " + child->label), 1);
    }
    EXPECT_EQ(log.count(LogLevel::Debug, "reading xyte data for device model: RQ3200K"), 1);
    EXPECT_EQ(log.count(LogLevel::Debug, "serial_id: VX-2002"), 1);
}

TEST_F(DevicesFile, UpdateGivesEmptyTextForMissingKeys)
{
    // A non-string access-key (42) and a missing hub-url both give "", replacing the stale hub
    // value.
    writeFileText("{\"VX-2001\":{\"xyte-id\":\"" + k_amp1_id + "\",\"access-key\":42}}");
    setIdentity(*amp1_, "", "", "stale-hub");
    EXPECT_EQ(manager_.updateXyteInfo(), 0);
    EXPECT_EQ(amp1_->xyteId, k_amp1_id);
    EXPECT_EQ(amp1_->accessKey, "");
    EXPECT_EQ(amp1_->hubUrl, "");
}

TEST_F(DevicesFile, WhatAddWritesUpdateReadsBack)
{
    setIdentity(*head_, k_head_id, k_head_key, k_hub);
    // The child's hub-url is not written, so it reads back as "". isRegistered then holds for amp2
    // but not for amp1, which logs its serial and name.
    setIdentity(*amp2_, k_amp2_id, k_amp2_key, "not stored for a child");
    ASSERT_EQ(manager_.addDeviceInfo(*head_), 0);
    ASSERT_EQ(manager_.addDeviceInfo(*amp2_), 0);
    for (const DevicePtr &device : manager_.devices())
        setIdentity(*device, "", "", "");

    ASSERT_EQ(manager_.updateXyteInfo(), 0);
    EXPECT_EQ(head_->xyteId, k_head_id);
    EXPECT_EQ(head_->hubUrl, k_hub);
    EXPECT_EQ(amp2_->xyteId, k_amp2_id);
    EXPECT_EQ(amp2_->accessKey, k_amp2_key);
    EXPECT_EQ(amp2_->hubUrl, "");
    EXPECT_TRUE(manager_.isRegistered(*amp2_));

    LogCapture log;
    EXPECT_FALSE(manager_.isRegistered(*amp1_));
    EXPECT_EQ(log.count(LogLevel::Debug, "device is not registered VX-2001, device name: Amp 1"), 1);
}

// ---------------------------------------------------------------------------
// Entries that could not be written (a full or read-only configuration
// partition): the identity stays with its device until it is stored.

TEST_F(DevicesFile, UnstoredIdentitySurvivesAReloadAndIsStoredOnceWritable)
{
    writeFileText("{\"VX-2001\":" + entryText("old-key", "old-id") + "}");
    setIdentity(*head_, k_head_id, k_head_key, k_hub);
    setIdentity(*amp1_, k_amp1_id, k_amp1_key, "");
    setIdentity(*amp2_, k_amp2_id, k_amp2_key, "");
    // The file is replaced through its temporary name; a directory there
    // makes every write fail.
    const std::string blocker = DeviceManager::devicesFilePath() + ".tmp";
    ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
    for (Device *device : {head_, amp1_, amp2_})
        EXPECT_EQ(manager_.addDeviceInfo(*device), -1);
    EXPECT_EQ(manager_.storeUnsavedDeviceInfo(), -1);

    // Reading the file back must not hand amp1 its old identity, nor clear
    // the others: each would register again as a new device.
    ASSERT_EQ(manager_.updateXyteInfo(), 0);
    EXPECT_EQ(head_->xyteId, k_head_id);
    EXPECT_EQ(amp1_->xyteId, k_amp1_id);
    EXPECT_EQ(amp1_->accessKey, k_amp1_key);
    EXPECT_EQ(amp2_->xyteId, k_amp2_id);

    // amp2's identity is dropped meanwhile: nothing is left to store for it.
    setIdentity(*amp2_, "", "", "");
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    LogCapture log;
    // Storing writes whatever is still unsaved. amp1 replaces its entry in first place, the head
    // is appended, amp2 has nothing left to store, and an Info line is logged for each stored
    // device.
    EXPECT_EQ(manager_.storeUnsavedDeviceInfo(), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>("{\"VX-2001\":" + entryText(k_amp1_key, k_amp1_id) +
                                                     ",\"VX-1001\":" + entryText(k_head_key, k_head_id, &k_hub) + "}"));
    EXPECT_EQ(log.count(LogLevel::Info, "Identity of VX-1001 stored in xyte-devices.json."), 1);

    // Stored: the file rules a reload again.
    writeFileText("{}");
    ASSERT_EQ(manager_.updateXyteInfo(), 0);
    EXPECT_EQ(head_->xyteId, "");
    EXPECT_EQ(amp1_->xyteId, "");
}

// ---------------------------------------------------------------------------
// Files that do not parse. Each fails the same way on every start, so none
// may stop the program, and none may be thrown away with the identities it
// still holds: it is kept aside and the devices register again.

// Entries of the child form with distinct ids, `count` of them.
std::string manyEntries(int count)
{
    // Serials run VX-5000, VX-5001 and so on. The id and key suffixes are 1000000 + i, so every
    // entry has the same length, and the size grows by a fixed step per entry.
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "VX-%04d", 5000 + i);
        const std::string n = std::to_string(1000000 + i);
        text += std::string(i ? "," : "") + "\"" + serial + "\":" +
                entryText("ak-0123456789abcdef0123456789-" + n, "id-aaaaaaaa-bbbb-cccc-dddd-" + n);
    }
    return text + "}";
}

// The largest number of entries that still parses within the file's budget.
int entriesThatFit()
{
    // Parses with the same capacity the file is given. The loop starts from one entry and stops at
    // the first count + 1 that fails, returning the last count that fits.
    JsonDocument doc(7968);
    int count = 1;
    while (doc.parse(manyEntries(count + 1)) == JsonError::Ok)
        ++count;
    return count;
}

struct UnreadableCase {
    const char *name;
    std::string text;
    // The name of the parse error expected at the end of the logged failure line.
    const char *error;
};

void PrintTo(const UnreadableCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.text.size() << " bytes, " << c.error;
}

// Inherits DevicesFile, so each case gets the three devices and the private root.
class UnreadableDevicesFile : public DevicesFile, public testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableDevicesFile, UpdateKeepsItAsideAndGoesOn)
{
    const UnreadableCase &c = GetParam();
    writeFileText(c.text);
    setIdentity(*amp1_, k_amp1_id, k_amp1_key, "");
    LogCapture log;

    // Update logs the parse error and moves the file aside under one new name with the same bytes.
    // It returns 0, and amp1 keeps its identity.
    EXPECT_EQ(manager_.updateXyteInfo(), 0);
    EXPECT_EQ(log.count(LogLevel::Error, std::string("deserializeJson() failed for dev_json: ") + c.error), 1);
    EXPECT_FALSE(fileText().has_value()) << "the unreadable file must leave its place";
    const std::vector<std::string> aside = keptAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(root_.read("mnt/cfg/telemetry/" + aside[0]), std::optional<std::string>(c.text));
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "Unreadable devices file kept as "));
    // The devices keep what they had, as without a file.
    EXPECT_EQ(amp1_->xyteId, k_amp1_id);

    // The next start finds no file and goes on as well.
    EXPECT_EQ(manager_.updateXyteInfo(), 0);
}

TEST_P(UnreadableDevicesFile, AddStartsAfreshButKeepsTheOldFile)
{
    const UnreadableCase &c = GetParam();
    writeFileText(c.text);
    setIdentity(*head_, k_head_id, k_head_key, k_hub);

    // Adding starts a new file holding only the head's entry, while the unreadable one is kept
    // aside unchanged.
    EXPECT_EQ(manager_.addDeviceInfo(*head_), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>("{\"VX-1001\":" + entryText(k_head_key, k_head_id, &k_hub) + "}"));
    const std::vector<std::string> aside = keptAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(root_.read("mnt/cfg/telemetry/" + aside[0]), std::optional<std::string>(c.text));
}

// The lambda names each case after its name field. The 80-entry case relies on the bound checked
// in the capacity test, and the nested case puts 12 arrays inside one object.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableDevicesFile,
    testing::Values(UnreadableCase{"FirstCharacterCannotStartValue", "garbage", "InvalidInput"},
                    UnreadableCase{"Empty", "", "EmptyInput"},
                    UnreadableCase{"CutWhileWriting",
                                   "{\"VX-2001\":{\"access-key\":\"" + k_amp1_key + "\",\"xyte-id\":\"" + k_amp1_id +
                                       "\"},\"VX-2002\":{\"access-key\":\"ak-7e6",
                                   "IncompleteInput"},
                    UnreadableCase{"LargerThanTheBudget", manyEntries(80), "NoMemory"},
                    UnreadableCase{"NestedTooDeep", "{\"a\":" + std::string(12, '[') + std::string(12, ']') + "}",
                                   "TooDeep"}),
    [](const testing::TestParamInfo<UnreadableCase> &info) { return std::string(info.param.name); });

TEST_F(DevicesFile, TwoUnreadableFilesAreBothKept)
{
    // The second unreadable file gets its own kept-aside name and does not overwrite the first.
    writeFileText("first bad file");
    ASSERT_EQ(manager_.updateXyteInfo(), 0);
    writeFileText("{\"second\":");
    ASSERT_EQ(manager_.updateXyteInfo(), 0);
    EXPECT_EQ(keptAside().size(), 2u);
}

// ---------------------------------------------------------------------------
// Capacity

TEST_F(DevicesFile, FullFileRefusesANewEntryAndStaysAsItWas)
{
    // The bounds make sure manyEntries(80) really exceeds the budget, so the 80-entry unreadable
    // case keeps its meaning.
    const int fit = entriesThatFit();
    ASSERT_GT(fit, 10);
    ASSERT_LT(fit, 80) << "the overfull case above relies on 80 entries not fitting";
    const std::string full = manyEntries(fit);
    writeFileText(full);

    // This entry costs as much as one more of the generated ones.
    setIdentity(*amp1_, "id-aaaaaaaa-bbbb-cccc-dddd-2000000", "ak-0123456789abcdef0123456789-2000000", "");
    amp1_->serialId = "VX-9999";
    LogCapture log;
    // A new serial with an entry as large as a generated one does not fit. The file stays as it
    // was, and one Error names the serial.
    EXPECT_EQ(manager_.addDeviceInfo(*amp1_), -1);
    EXPECT_EQ(fileText(), std::optional<std::string>(full));
    EXPECT_EQ(log.count(LogLevel::Error, "Devices file is full, entry not stored for: VX-9999"), 1);

    // A device already stored can be written again with its identity.
    setIdentity(*amp1_, "id-aaaaaaaa-bbbb-cccc-dddd-1000000", "ak-0123456789abcdef0123456789-1000000", "");
    amp1_->serialId = "VX-5000";
    // Rewriting VX-5000 with the values it already has fits and returns 0, and the rewritten text
    // is identical to the file.
    EXPECT_EQ(manager_.addDeviceInfo(*amp1_), 0);
    EXPECT_EQ(fileText(), std::optional<std::string>(full));
}

} // namespace
