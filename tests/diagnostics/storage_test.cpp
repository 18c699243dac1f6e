// The diagnostics store on disk: frames and checksums, the capacities and the folder limit, the
// staging replacement, the metadata record and its slots, the pools, retention, incidents,
// snapshots, and the opening of a store that earlier runs left behind.

#include "diagnostics/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "diagnostics/registry.hpp"
#include "support/store_fixture.hpp"

namespace qv {
namespace {

using test::service_event;
using test::StoreTest;
using test::write_text;

constexpr uint64_t kDay = 86'400'000;

std::string payload_of(size_t n, char c = 'x') {
    return std::string(n, c);
}

// ---- frames ---------------------------------------------------------------------------------

TEST(Frames, ChecksumIsFnvOfHeaderXorFnvOfPayload) {
    EXPECT_EQ(fnv1a64("CD01"), 0xe3dc019c5ae52f05ULL);
    std::string header = frame_header("", 7);
    ASSERT_EQ(header.size(), 24u);
    EXPECT_EQ(header.substr(0, 4), "CD01");
    uint64_t checksum = 0;
    for (int i = 7; i >= 0; --i)
        checksum = (checksum << 8) | static_cast<unsigned char>(header[16 + i]);
    EXPECT_EQ(checksum, fnv1a64(std::string_view(header).substr(0, 16)) ^ 0xcbf29ce484222325ULL);

    std::string frame = frame_header("hello", 0x0102030405060708ULL) + "hello";
    EXPECT_EQ(frame.substr(4, 4), std::string("\x05\0\0\0", 4));
    EXPECT_EQ(frame.substr(8, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
    auto decoded = decode_frame(frame, 5);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->value, 0x0102030405060708ULL);
    EXPECT_EQ(decoded->payload, "hello");
}

TEST(Frames, AnyChangedByteOrAShortRegionHoldsNoFrame) {
    std::string frame = frame_header("payload", 42) + "payload";
    for (size_t i = 0; i < frame.size(); ++i) {
        std::string bent = frame;
        bent[i] ^= 0x01;
        EXPECT_FALSE(decode_frame(bent, 2024)) << "byte " << i;
    }
    EXPECT_FALSE(decode_frame(frame.substr(0, 23), 2024));
    EXPECT_FALSE(decode_frame(frame.substr(0, frame.size() - 1), 2024));
    EXPECT_FALSE(decode_frame(frame, 6));  // longer than the place allows
    EXPECT_TRUE(decode_frame(frame + "trailing bytes mean nothing", 7));
}

// ---- file primitives ------------------------------------------------------------------------

class StoreFiles : public StoreTest {
  protected:
    StoreFiles() { std::filesystem::create_directories(folder()); }
};

TEST_F(StoreFiles, WritesUpToTheCapacityAndNotOneBytePast) {
    EXPECT_TRUE(write_store_file_at(folder(), "staging", 65535, "z").ok());
    EXPECT_EQ(std::filesystem::file_size(file("staging")), 65536u);
    EXPECT_EQ(bytes("staging").back(), 'z');
    auto past = write_store_file_at(folder(), "metadata", 65535, "zz");
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().kind, StoreErrorKind::TooLarge);
    EXPECT_FALSE(std::filesystem::exists(file("metadata")));
}

TEST_F(StoreFiles, TheFirstWriteBringsAFileToItsCapacity) {
    write_text(file("normal"), "short");
    write_text(file("failure"), payload_of(196608 + 100, 'y'));
    ASSERT_TRUE(write_store_file_at(folder(), "normal", 0, "S").ok());
    ASSERT_TRUE(write_store_file_at(folder(), "failure", 10, "F").ok());
    EXPECT_EQ(bytes("normal"), "Short" + std::string(196608 - 5, '\0'));
    EXPECT_EQ(std::filesystem::file_size(file("failure")), 196608u);
}

TEST_F(StoreFiles, AStrayFileCountsTowardsTheFolderLimit) {
    write_text(file("stray"), payload_of(kStoreLimit - 196608 + 1));
    auto full = write_store_file_at(folder(), "normal", 0, "x");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, StoreErrorKind::StoreFull);
    EXPECT_EQ(std::filesystem::file_size(file("normal")), 0u);  // closed unchanged
    std::filesystem::resize_file(file("stray"), kStoreLimit - 196608);
    EXPECT_TRUE(write_store_file_at(folder(), "normal", 0, "x").ok());
    EXPECT_EQ(*store_size(folder()), kStoreLimit);
}

TEST_F(StoreFiles, MissingFilesReadEmptyAndRemoveQuietly) {
    EXPECT_TRUE(remove_store_file(folder(), "snapshot").ok());
    EXPECT_EQ(*read_store_file(folder(), "snapshot"), "");
    EXPECT_FALSE(read_framed_file(folder(), "snapshot")->has_value());
    write_text(file("incident"), payload_of(262145));
    auto over = read_store_file(folder(), "incident");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, StoreErrorKind::Corrupt);
}

TEST_F(StoreFiles, ReplacesThroughStagingInChunksAndReadsBack) {
    std::string payload;
    for (size_t i = 0; i < 150000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(replace_store_file(folder(), "snapshot", payload, 99).ok());
    auto frame = read_framed_file(folder(), "snapshot");
    ASSERT_TRUE(frame.ok() && frame->has_value());
    EXPECT_EQ((*frame)->value, 99u);
    EXPECT_EQ((*frame)->payload, payload);
    EXPECT_FALSE(std::filesystem::exists(file("staging")));

    ASSERT_TRUE(replace_store_file(folder(), "snapshot", "", 5).ok());
    EXPECT_EQ(bytes("snapshot").substr(0, 24), frame_header("", 5));
    EXPECT_EQ((*read_framed_file(folder(), "snapshot"))->payload, "");

    auto big = replace_store_file(folder(), "incident", payload_of(262121), 1);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind, StoreErrorKind::TooLarge);
    EXPECT_FALSE(std::filesystem::exists(file("incident")));
}

TEST_F(StoreFiles, AFailedReplacementLeavesNoValidFrame) {
    ASSERT_TRUE(replace_store_file(folder(), "incident", "old record", 1).ok());
    std::filesystem::create_directory(file("staging"));  // the chunk cannot be staged
    auto failed = replace_store_file(folder(), "incident", "new record", 2);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, StoreErrorKind::System);
    EXPECT_FALSE(read_framed_file(folder(), "incident")->has_value());
    EXPECT_EQ(bytes("incident").substr(24, 10), "old record");  // only the header is gone
}

// ---- metadata -------------------------------------------------------------------------------

TEST_F(StoreTest, MetadataWritesAlternateBetweenTheTwoSlots) {
    WriterState state = open();  // the opening is write 1
    std::string all;
    auto at = [&](uint64_t offset) {
        all = bytes("metadata");  // the frame points into it
        return decode_frame(std::string_view(all).substr(offset, 2048), 2024);
    };
    EXPECT_EQ(state.metadata_writes, 1u);
    EXPECT_EQ(at(2048)->value, 1u);
    EXPECT_FALSE(at(0));
    ASSERT_TRUE(write_metadata(state).ok());
    EXPECT_EQ(at(0)->value, 2u);
    ASSERT_TRUE(write_metadata(state).ok());
    EXPECT_EQ(at(2048)->value, 3u);
    EXPECT_EQ(at(0)->value, 2u);
    auto newest = at(2048);
    auto record = read_metadata(newest->payload);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->session, state.shared->session_id);
    EXPECT_EQ(record->versions.at(state.session), "1.0.0");
    EXPECT_EQ(bytes("metadata").size(), 65536u);
    // A folder the store creates is the owner's alone, and so are its files.
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {"metadata", "normal", "owner"}) {
        ASSERT_EQ(::stat(file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(MetadataRecord, WrittenInFieldOrderAndReadStrictly) {
    Metadata m;
    m.session = "r1-0";
    m.at = 5;
    m.version = "0.1.8";
    m.epoch = 3;
    m.versions = {{"r2-1", "0.2"}, {"r1-0", "0.1"}};
    m.last_cleared_at = 9;
    std::string text = to_json_text(m);
    EXPECT_EQ(
        text,
        R"({"v":1,"enabled":true,"active":true,"session":"r1-0","at":5,"version":"0.1.8",)"
        R"("epoch":3,"versions":{"r1-0":"0.1","r2-1":"0.2"},"last_paused_at":null,)"
        R"("last_resumed_at":null,"last_cleared_at":9,"dropped":0,"invalid":0,"interval":"active"})");
    auto back = read_metadata(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(to_json_text(*back), text);

    const std::string base =
        R"("v":1,"enabled":true,"active":true,"session":"s","at":1,"version":"1","dropped":0,"invalid":0,"interval":"paused")";
    auto minimal = read_metadata("{" + base + "}");
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->epoch, 0u);  // no marker ever matches epoch 0
    EXPECT_TRUE(minimal->versions.empty());
    EXPECT_FALSE(minimal->last_cleared_at);
    EXPECT_TRUE(read_metadata("{" + base + R"(,"last_cleared_at":null})").ok());
    for (const char* refused : {R"(,"extra":1)", R"(,"v":1)", R"(,"epoch":null)", R"(,"epoch":1.0)",
                                R"(,"epoch":-1)", R"(,"versions":{"a":1})"})
        EXPECT_FALSE(read_metadata("{" + base + refused + "}").ok()) << refused;
    std::string no_dropped = base;
    no_dropped.replace(no_dropped.find("\"dropped\":0"), 11, "\"dropped\":null");
    EXPECT_FALSE(read_metadata("{" + no_dropped + "}").ok());
    EXPECT_FALSE(read_metadata("{" + base + "} x").ok());
}

TEST(MetadataRecord, ValidityChecksOfTheStartUp) {
    Metadata m;
    m.session = "r1-0";
    m.version = "1.2.3-beta+4";
    EXPECT_TRUE(metadata_valid(m));
    auto with = [&](auto change) {
        Metadata copy = m;
        change(copy);
        return metadata_valid(copy);
    };
    EXPECT_FALSE(with([](Metadata& c) { c.v = 2; }));
    EXPECT_FALSE(with([](Metadata& c) { c.session = std::string(129, 'a'); }));
    EXPECT_FALSE(with([](Metadata& c) { c.version = "1_0"; }));
    EXPECT_FALSE(with([](Metadata& c) { c.versions = {{"a", "bad version"}}; }));
    EXPECT_FALSE(with([](Metadata& c) {
        for (int i = 0; i < 9; ++i) c.versions["r" + std::to_string(i)] = "1";
    }));
    EXPECT_TRUE(with([](Metadata& c) {
        for (int i = 0; i < 8; ++i) c.versions["any key at all " + std::to_string(i)] = "1";
    }));
}

// ---- pools ----------------------------------------------------------------------------------

TEST_F(StoreTest, TheNinetySeventhEventPushesOutTheOldestAndTakesItsSlot) {
    WriterState state = open();  // slot 0 holds app.session_started
    for (uint64_t g = 1; g < 96; ++g) store(state, service_event(g));
    ASSERT_EQ(state.pool(PoolId::Normal).size(), 96u);
    uint64_t oldest = state.pool(PoolId::Normal).front().seq;
    uint64_t dropped = state.shared->dropped.load();
    store(state, service_event(96));
    EXPECT_EQ(state.shared->dropped.load(), dropped + 1);
    EXPECT_EQ(state.pool(PoolId::Normal).size(), 96u);
    EXPECT_NE(state.pool(PoolId::Normal).front().seq, oldest);
    auto reused = slot("normal", 0);
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ(reused->facts.at("generation"), 96u);
    EXPECT_EQ(state.slot_index.at({0, reused->seq}), 0u);
}

TEST_F(StoreTest, OneSubjectKeepsAtMostTwentyFourFailureEvents) {
    WriterState state = open();
    for (uint64_t g = 1; g <= 24; ++g) store(state, service_event(g, Severity::Error));
    store(state, service_event(1, Severity::Error, "s2"));  // another subject
    EXPECT_EQ(state.pool(PoolId::Failure).size(), 25u);
    uint64_t dropped = state.shared->dropped.load();
    store(state, service_event(25, Severity::Error));
    const auto& failure = state.pool(PoolId::Failure);
    EXPECT_EQ(failure.size(), 25u);
    EXPECT_EQ(state.shared->dropped.load(), dropped + 1);
    EXPECT_EQ(std::count_if(failure.begin(), failure.end(),
                            [](const Event& e) { return e.facts.at("generation") == 1u; }),
              1);  // the first s1 error left; the s2 one stayed
}

TEST_F(StoreTest, AnErrorTakesItsSixteenNewestRelatedEventsAlong) {
    WriterState state = open();
    store(state, service_event(0, Severity::Error, "lonely"));
    EXPECT_EQ(state.pool(PoolId::Failure).size(), 1u);

    for (uint64_t g = 1; g <= 20; ++g) store(state, service_event(g).with_run("run-1"));
    store(state, service_event(50).with_run("run-2"));                        // another run
    store(state, service_event(51, Severity::Info, "s9").with_run("run-1"));  // other scopes
    store(state, service_event(99, Severity::Error).with_run("run-1"));
    const auto& failure = state.pool(PoolId::Failure);
    ASSERT_EQ(failure.size(), 1u + 16 + 1);
    EXPECT_EQ(failure[1].facts.at("generation"), 5u);  // oldest copied is the 16th newest
    EXPECT_EQ(failure[16].facts.at("generation"), 20u);
    EXPECT_EQ(failure.back().severity, Severity::Error);
    EXPECT_EQ(state.pool(PoolId::Normal).size(), 1u + 22);  // copies stay in the normal pool

    // Related also by operation alone, whatever the scopes.
    store(state, service_event(60, Severity::Info, "s7").with_operation("op-1"));
    store(state, service_event(61, Severity::Error, "s8").with_operation("op-1"));
    EXPECT_EQ(
        state.pool(PoolId::Failure)[state.pool(PoolId::Failure).size() - 2].facts.at("generation"),
        60u);
}

TEST_F(StoreTest, RetentionKeepsADayAndRewritesAPoolThatShrank) {
    WriterState state = open();  // its app.session_started goes too: this run is a day old
    uint64_t now = static_cast<uint64_t>(clock_->wall_ms());
    auto aged = [&](uint64_t age, uint64_t generation) {
        Event e = stamped(state, service_event(generation));
        e.session = "r-older-run";
        e.at = e.last_at = now - age;
        return e;
    };
    ASSERT_TRUE(store_event(state, aged(kDay - 1, 1)).ok());
    ASSERT_TRUE(store_event(state, aged(kDay, 2)).ok());
    Event future = aged(0, 3);
    future.last_at = now + 1;
    ASSERT_TRUE(store_event(state, future).ok());
    Event ours = stamped(state, service_event(4));  // this run, but a day behind its own clock
    clock_->advance_ms(static_cast<int64_t>(kDay));
    clock_->set_wall_ms(static_cast<int64_t>(now));
    ASSERT_TRUE(store_event(state, ours).ok());
    ASSERT_TRUE(store_event(state, aged(5, 5)).ok());

    ASSERT_TRUE(apply_retention(state).ok());
    const auto& normal = state.pool(PoolId::Normal);
    ASSERT_EQ(normal.size(), 2u);
    EXPECT_EQ(normal[0].facts.at("generation"), 1u);
    EXPECT_EQ(normal[1].facts.at("generation"), 5u);
    EXPECT_EQ(slot("normal", 0)->facts.at("generation"), 1u);  // rewritten from slot 0
    EXPECT_EQ(slot("normal", 1)->facts.at("generation"), 5u);
    EXPECT_FALSE(slot("normal", 2));

    // Nothing to drop: nothing is written (a deleted file stays deleted).
    std::filesystem::remove(file("normal"));
    ASSERT_TRUE(apply_retention(state).ok());
    EXPECT_FALSE(std::filesystem::exists(file("normal")));
}

TEST_F(StoreTest, AnIncidentIsKeptSevenDays) {
    WriterState state = open();
    uint64_t now = static_cast<uint64_t>(clock_->wall_ms());
    ASSERT_TRUE(replace_store_file(folder(), "incident", "x", 1).ok());
    state.incident = Incident{1, now - 604'799'999, "unclean_exit", {}, {}};
    ASSERT_TRUE(apply_retention(state).ok());
    EXPECT_TRUE(state.incident.has_value());
    state.incident->at = now - 604'800'000;
    ASSERT_TRUE(apply_retention(state).ok());
    EXPECT_FALSE(state.incident.has_value());
    EXPECT_FALSE(std::filesystem::exists(file("incident")));
}

TEST_F(StoreTest, AReleasedRepeatReplacesItsFirstRecordInPlace) {
    WriterState state = open();
    Event first = stamped(state, service_event(1));
    ASSERT_TRUE(store_event(state, first).ok());
    uint32_t at_slot = state.slot_index.at({0, first.seq});
    Event repeated = first;
    repeated.repeat = 3;
    repeated.last_at = first.at + 500;
    state.held.push_back(HeldEvent{repeated, {}, clock_->steady()});
    Event single = stamped(state, service_event(2));
    ASSERT_TRUE(store_event(state, single).ok());
    state.held.push_back(HeldEvent{single, {}, clock_->steady()});

    clock_->advance_ms(9999);
    ASSERT_TRUE(release_held_events(state, false).ok());
    EXPECT_EQ(state.held.size(), 2u);
    clock_->advance_ms(1);
    std::string before = bytes("normal");
    ASSERT_TRUE(release_held_events(state, false).ok());
    EXPECT_TRUE(state.held.empty());
    auto stored = slot("normal", at_slot);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->repeat, 3u);
    EXPECT_EQ(stored->seq, first.seq);
    EXPECT_EQ(stored->last_at, first.at + 500);
    EXPECT_EQ(state.pool(PoolId::Normal).size(), 3u);  // session_started, first, single
    std::string after = bytes("normal");
    size_t single_slot = state.slot_index.at({0, single.seq});
    EXPECT_EQ(after.substr(single_slot * 2048, 2048), before.substr(single_slot * 2048, 2048));
}

}  // namespace
}  // namespace qv

// ---- opening --------------------------------------------------------------------------------

namespace qv {
namespace {

using test::StoreTest;

// Writes a record into a metadata slot as a run would have left it.
void put_metadata(const std::filesystem::path& folder, int slot, uint64_t value,
                  const Metadata& m) {
    std::string text = to_json_text(m);
    ASSERT_TRUE(
        write_store_file_at(folder, "metadata", slot * 2048, frame_header(text, value) + text)
            .ok());
}

Metadata ended_run(const std::string& session, bool enabled = true) {
    Metadata m;
    m.session = session;
    m.version = "0.9.0";
    m.enabled = enabled;
    m.active = false;
    m.interval = enabled ? "active" : "paused";
    m.dropped = 7;
    m.invalid = 3;
    return m;
}

TEST_F(StoreTest, ASecondOpenerGetsOwnershipAndTheFirstGoesOn) {
    WriterState first = open();
    ASSERT_EQ(first.health, "healthy");
    WriterState second = open();
    EXPECT_EQ(second.health, "ownership");
    EXPECT_TRUE(second.shared->degraded.load());
    EXPECT_FALSE(second.folder.has_value());
    EXPECT_TRUE(second.pool(PoolId::Normal).empty());
    store(first, service_event(1));
    EXPECT_EQ(first.pool(PoolId::Normal).size(), 2u);
}

TEST_F(StoreTest, TheSweepDeletesWhatDoesNotBelong) {
    std::filesystem::create_directories(folder());
    write_text(file("stray.txt"), "left by someone");
    write_text(file("failure"), std::string(196608, '\0'));
    std::string oversize = frame_header("{}", 1) + "{}";
    oversize.resize(196609, '\0');
    write_text(file("normal"), oversize);
    write_text(file("owner"), "not empty");
    WriterState state = open();
    EXPECT_EQ(state.health, "healthy");
    EXPECT_FALSE(std::filesystem::exists(file("stray.txt")));
    EXPECT_EQ(std::filesystem::file_size(file("failure")), 196608u);
    EXPECT_EQ(std::filesystem::file_size(file("owner")), 0u);
    EXPECT_EQ(state.pool(PoolId::Normal).size(), 1u);  // only this run's app.session_started
}

TEST_F(StoreTest, AStraySubFolderMakesTheOpeningFailWithDisk) {
    std::filesystem::create_directories(folder() / "sub");
    WriterState state = open();
    EXPECT_EQ(state.health, "disk");
    EXPECT_TRUE(state.shared->degraded.load());
    EXPECT_FALSE(state.folder.has_value());
    EXPECT_FALSE(state.owner.valid());
}

TEST_F(StoreTest, TheMetadataSlotWithTheGreaterWriteNumberWins) {
    std::filesystem::create_directories(folder());
    Metadata paused = ended_run("r1-0", false);
    Metadata running = ended_run("r1-0", true);
    put_metadata(folder(), 0, 7, paused);
    put_metadata(folder(), 1, 6, running);
    {
        WriterState state = open();
        EXPECT_FALSE(state.enabled);
        EXPECT_EQ(state.marker, "paused");
        EXPECT_EQ(state.metadata_writes, 8u);  // the start's own write, at offset 0
        auto at0 = decode_frame(bytes("metadata").substr(0, 2048), 2024);
        ASSERT_TRUE(at0.has_value());
        EXPECT_EQ(at0->value, 8u);
        EXPECT_TRUE(state.pool(PoolId::Normal).empty());  // disabled: no app.session_started
        EXPECT_FALSE(state.shared->enabled.load());
        EXPECT_EQ(state.shared->dropped.load(), 7u);
        EXPECT_EQ(state.shared->invalid.load(), 3u);
    }
    put_metadata(folder(), 0, 9, paused);
    put_metadata(folder(), 1, 9, running);  // equal numbers: slot 1
    WriterState state = open();
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.metadata_writes, 10u);
}

TEST_F(StoreTest, UnreadableOrInvalidMetadataWipesTheStore) {
    for (int variant = 0; variant < 2; ++variant) {
        {
            WriterState run = open();
            store(run, service_event(1));
        }
        if (variant == 0) {
            ASSERT_TRUE(write_store_file_at(folder(), "metadata", 0, std::string(4096, 0x5a)).ok());
        } else {
            Metadata nine = ended_run("r1-0");
            for (int i = 0; i < 9; ++i) nine.versions["r" + std::to_string(i)] = "1";
            put_metadata(folder(), 1, 100, nine);
        }
        WriterState state = open();
        EXPECT_EQ(state.health, "healthy");
        EXPECT_EQ(state.metadata_writes, 1u) << variant;
        EXPECT_EQ(state.pool(PoolId::Normal).size(), 1u) << variant;  // a first start again
        EXPECT_FALSE(state.incident.has_value());
        EXPECT_EQ(state.versions.size(), 1u);
    }
}

TEST_F(StoreTest, EightStoredVersionsMakeRoomForThisRun) {
    std::filesystem::create_directories(folder());
    Metadata eight = ended_run("r1-0");
    for (int i = 0; i < 8; ++i) eight.versions["r17000000000" + std::to_string(i) + "-0"] = "0.9";
    put_metadata(folder(), 1, 1, eight);
    WriterState state = open();
    EXPECT_EQ(state.versions.size(), 8u);
    EXPECT_FALSE(state.versions.count("r170000000000-0"));  // the smallest key went
    EXPECT_EQ(state.versions.at(state.session), "1.0.0");
}

TEST_F(StoreTest, DamagedPoolSlotsAreErasedAndCountedAtEveryStart) {
    std::vector<Event> stored;
    {
        WriterState run = open();
        for (uint64_t g = 1; g <= 3; ++g) store(run, service_event(g));
        run.active = false;  // an orderly end, so no incident takes the events away
        ASSERT_TRUE(write_metadata(run).ok());
        stored = run.pool(PoolId::Normal);
    }
    // Slot 1: a valid frame whose value is not the event's seq. Slot 2: erased header only.
    std::string all = bytes("normal");
    auto one = decode_frame(std::string_view(all).substr(2048, 2048), 2024);
    ASSERT_TRUE(one.has_value());
    std::string payload(one->payload);
    ASSERT_TRUE(write_store_file_at(folder(), "normal", 2048, frame_header(payload, 999)).ok());
    ASSERT_TRUE(write_store_file_at(folder(), "normal", 4096, std::string(24, '\0')).ok());
    {
        WriterState state = open();
        EXPECT_EQ(state.shared->dropped.load(), 2u);
        // Slots 0 and 3 survive; this run's event took the lowest free slot, 1.
        EXPECT_EQ(state.pool(PoolId::Normal).size(), 3u);
        EXPECT_EQ(state.slot_index.at({0, stored[3].seq}), 3u);
        EXPECT_EQ(bytes("normal").substr(4096, 24), std::string(24, '\0'));
        state.active = false;
        ASSERT_TRUE(write_metadata(state).ok());
    }
    WriterState again = open();
    EXPECT_EQ(again.shared->dropped.load(), 2u + 1);  // slot 2 still holds old payload bytes
}

TEST_F(StoreTest, AnUncleanEndBecomesAnIncidentOfThatRun) {
    std::string lost;
    std::vector<uint64_t> seqs;
    {
        WriterState run = open();
        lost = run.session;
        store(run, service_event(1).with_run("run-1"));
        store(run, service_event(2, Severity::Error).with_run("run-1"));
        store(run, service_event(3));
        Event other = stamped(run, service_event(4));
        other.session = "r-someone-else";
        ASSERT_TRUE(store_event(run, other).ok());
        // Dropped without its orderly end: the metadata still says active and enabled.
    }
    clock_->advance_ms(1000);
    WriterState state = open();
    ASSERT_EQ(state.health, "healthy");
    ASSERT_TRUE(state.incident.has_value());
    const Incident& incident = *state.incident;
    EXPECT_EQ(incident.kind, "unclean_exit");
    EXPECT_EQ(incident.versions.at(lost), "1.0.0");
    std::vector<std::string> order;
    for (const auto& e : incident.events)
        order.push_back(std::string(to_text(e.event)) + "/" + std::string(to_text(e.severity)) +
                        (e.facts.count("generation") ? "/" + e.facts.at("generation").dump() : ""));
    EXPECT_EQ(order, (std::vector<std::string>{
                         "app.unclean_exit/info", "service.process_state/error/2",
                         "service.process_state/info/3", "service.process_state/info/1",
                         "app.session_started/info"}));
    const Event& head = incident.events.front();
    EXPECT_EQ(head.session, lost);
    EXPECT_EQ(head.facts.at("incident"), "unclean_exit");
    EXPECT_GT(head.seq, incident.events[1].seq);
    // The pools now hold only this run's start; the incident is on disk and usable.
    EXPECT_EQ(state.pool(PoolId::Normal).size(), 1u);
    EXPECT_TRUE(state.pool(PoolId::Failure).empty());
    EXPECT_FALSE(std::filesystem::exists(file("failure")));
    auto frame = read_framed_file(folder(), "incident");
    ASSERT_TRUE(frame.ok() && frame->has_value());
    auto back = read_incident((*frame)->payload);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(incident_usable(*back));
    EXPECT_EQ(*to_json_text(*back), (*frame)->payload);
    // New numbers go on above the incident's.
    EXPECT_GT(state.pool(PoolId::Normal).front().seq, head.seq);
}

TEST_F(StoreTest, NoIncidentAfterAnOrderlyEndOrWhileRecordingWasOff) {
    std::filesystem::create_directories(folder());
    Metadata off = ended_run("r1-0", false);
    off.active = true;  // live, but switched off
    put_metadata(folder(), 1, 1, off);
    WriterState state = open();
    EXPECT_FALSE(state.incident.has_value());
    EXPECT_FALSE(state.incident_incomplete);
}

TEST_F(StoreTest, AnIncidentTooLargeLosesItsOldestEventsButNotItsHead) {
    WriterState state = open();
    Metadata lost = current_metadata(state);
    for (uint64_t g = 0; g < 150; ++g) {
        Event e = stamped(state, service_event(g, g % 10 == 0 ? Severity::Error : Severity::Info));
        e.facts["state"] = std::string(1900, 'w');  // larger than any valid event, to overflow
        state.pool(g % 10 == 0 ? PoolId::Failure : PoolId::Normal).push_back(e);
    }
    uint64_t dropped = state.shared->dropped.load();
    ASSERT_TRUE(make_incident(state, lost).ok());
    const Incident& incident = *state.incident;
    EXPECT_EQ(incident.events.front().event, EventName::UncleanExit);
    EXPECT_LT(incident.events.size(), 151u);
    // 150 events and this run's app.session_started, plus the head.
    EXPECT_EQ(state.shared->dropped.load() - dropped, 152u - incident.events.size());
    EXPECT_EQ(incident.events[1].severity, Severity::Error);  // errors are kept first
    EXPECT_EQ(incident.events.back().severity, Severity::Info);
    std::string text = *to_json_text(incident);
    EXPECT_LE(text.size(), kRecordPayloadMax);
    EXPECT_GT(text.size() + 1950, kRecordPayloadMax);  // one more event would not have fitted
    EXPECT_EQ((*read_framed_file(folder(), "incident"))->payload, text);
}

TEST_F(StoreTest, UnusableIncidentAndSnapshotFiles) {
    {
        WriterState run = open();
        run.active = false;
        ASSERT_TRUE(write_metadata(run).ok());
    }
    Frozen frozen{1, "r1-5", R"({"events":[],"v":1})", SnapshotSummary{0, false, 1, 2, 0}};
    std::string text = to_json_text(frozen);
    text.insert(text.size() - 2, R"(,"later":true)");  // an unknown key inside the summary
    ASSERT_TRUE(replace_store_file(folder(), "snapshot", text, 1).ok());
    ASSERT_TRUE(replace_store_file(
                    folder(), "incident",
                    R"({"v":1,"at":1,"kind":"unclean_exit","versions":{},"events":[],"x":0})", 1)
                    .ok());
    {
        WriterState state = open();
        ASSERT_TRUE(state.snapshot.has_value());
        EXPECT_EQ(state.snapshot->id, "r1-5");
        EXPECT_FALSE(state.incident.has_value());
        EXPECT_TRUE(state.incident_incomplete);
        EXPECT_TRUE(std::filesystem::exists(file("incident")));  // left for the record
        state.active = false;
        ASSERT_TRUE(write_metadata(state).ok());
    }
    std::string unknown_top = to_json_text(frozen);
    unknown_top.insert(unknown_top.size() - 1, R"(,"x":1)");
    ASSERT_TRUE(replace_store_file(folder(), "snapshot", unknown_top, 1).ok());
    WriterState state = open();
    EXPECT_FALSE(state.snapshot.has_value());
    EXPECT_FALSE(std::filesystem::exists(file("snapshot")));
}

// ---- snapshots ------------------------------------------------------------------------------

TEST(SnapshotSelection, AnEventMatchesWhenItsLifetimeOverlapsTheRange) {
    Event e = service_event(1).with_run("run-1");
    e.at = 100;
    e.last_at = 200;
    Selection s{Scope{ScopeKind::Service, "s1"}, std::nullopt, std::nullopt, std::nullopt, false};
    EXPECT_TRUE(selection_matches(e, s, 150, 160));
    EXPECT_TRUE(selection_matches(e, s, 200, 300));
    EXPECT_FALSE(selection_matches(e, s, 201, 300));
    EXPECT_FALSE(selection_matches(e, s, 0, 99));
    s.scope.id = "s2";
    EXPECT_FALSE(selection_matches(e, s, 0, 300));
    Selection app{app_scope(), std::string("run-1"), std::nullopt, std::nullopt, false};
    EXPECT_TRUE(selection_matches(e, app, 0, 300));
    app.run = "run-2";
    EXPECT_FALSE(selection_matches(e, app, 0, 300));
    EXPECT_FALSE(selection_matches(service_event(2), app, 0, UINT64_MAX));
}

class Snapshots : public StoreTest {
  protected:
    Snapshots() : state(open()) {
        state.pools = {};
        now = static_cast<uint64_t>(clock_->wall_ms());
    }
    Event at(Event e, uint64_t age) {
        e = stamped(state, std::move(e));
        e.at = e.last_at = now - age;
        return e;
    }
    void put(Event e) { ASSERT_TRUE(store_event(state, e).ok()); }
    static Selection on(Scope scope) {
        return Selection{std::move(scope), std::nullopt, std::nullopt, std::nullopt, false};
    }
    Json document(const Frozen& frozen) { return *parse_json(frozen.payload); }

    WriterState state;
    uint64_t now = 0;
};

TEST_F(Snapshots, SelectionErrors) {
    EXPECT_EQ(freeze_snapshot(state, on(Scope{ScopeKind::App, "application"})).error(),
              DiagnosticsError::InvalidSelection);
    EXPECT_EQ(freeze_snapshot(state, on(app_scope())).error(), DiagnosticsError::UnavailableScope);
    put(at(service_event(1), 1000));
    Selection run = on(app_scope());
    run.run = "";
    EXPECT_EQ(freeze_snapshot(state, run).error(), DiagnosticsError::InvalidSelection);
    Selection future = on(app_scope());
    future.to = now + 1;
    EXPECT_EQ(freeze_snapshot(state, future).error(), DiagnosticsError::InvalidSelection);
    Selection backwards = on(app_scope());
    backwards.from = now - 10;
    backwards.to = now - 20;
    EXPECT_EQ(freeze_snapshot(state, backwards).error(), DiagnosticsError::InvalidSelection);
    EXPECT_EQ(freeze_snapshot(state, on(Scope{ScopeKind::Service, "s9"})).error(),
              DiagnosticsError::UnavailableScope);
    Selection old = on(app_scope());
    old.to = now - 5000;
    EXPECT_EQ(freeze_snapshot(state, old).error(), DiagnosticsError::UnavailableRange);
    Selection incident = on(app_scope());
    incident.incident = true;
    EXPECT_EQ(freeze_snapshot(state, incident).error(), DiagnosticsError::UnavailableRange);
    EXPECT_FALSE(state.snapshot.has_value());
    EXPECT_FALSE(std::filesystem::exists(file("snapshot")));
}

TEST_F(Snapshots, TheDefaultWindowIsTheFifteenMinutesBeforeNow) {
    put(at(service_event(1), 16 * 60 * 1000));
    put(at(service_event(2), 14 * 60 * 1000));
    auto frozen = freeze_snapshot(state, on(app_scope()));
    ASSERT_TRUE(frozen.ok());
    Json doc = document(*frozen);
    EXPECT_EQ(doc["events"].size(), 1u);
    EXPECT_EQ(doc["events"][0]["facts"]["generation"], 2u);
    EXPECT_EQ(doc["window"], (Json{{"from", now - 900000}, {"to", now}}));
    EXPECT_EQ(doc["range"], (Json{{"from", now - 14 * 60 * 1000}, {"to", now - 14 * 60 * 1000}}));
    EXPECT_EQ(frozen->summary.count, 1u);
    EXPECT_FALSE(frozen->summary.truncated);
    EXPECT_EQ(frozen->summary.from, now - 14 * 60 * 1000);
    // Held and on disk; the document's keys are in byte order.
    ASSERT_TRUE(state.snapshot.has_value());
    EXPECT_EQ((*read_framed_file(folder(), "snapshot"))->payload, to_json_text(*frozen));
    EXPECT_EQ(frozen->payload.rfind(R"({"events":[{"at":)", 0), 0u);
}

TEST_F(Snapshots, WidensByTheRunsAndOperationsOfTheSelectedEvents) {
    auto event = [&](std::vector<Scope> scopes, std::optional<std::string> run,
                     std::optional<std::string> op, uint64_t tag) {
        Event e = new_event(EventName::ConfigOperation, std::move(scopes), Severity::Info,
                            Outcome::Observed)
                      .with_fact("kind", "load")
                      .with_fact("schema", tag);
        if (run) e.run = run;
        if (op) e.operation = op;
        return at(std::move(e), 100);
    };
    Scope p1{ScopeKind::Project, "p1"}, s1{ScopeKind::Service, "s1"}, s2{ScopeKind::Service, "s2"};
    put(event({p1, s1}, "R1", "O1", 1));                   // directly selected
    put(event({p1}, "R1", "O2", 2));                       // same run, scopes within
    put(event({p1, app_scope()}, std::nullopt, "O2", 3));  // same operation as 2
    put(event({p1, s2}, "R1", "O3", 4));                   // same run, but a scope outside
    put(event({p1}, std::nullopt, "O3", 5));               // O3 never joined
    put(event({app_scope()}, std::nullopt, std::nullopt, 6));
    auto frozen = freeze_snapshot(state, on(s1));
    ASSERT_TRUE(frozen.ok());
    Json doc = document(*frozen);
    std::vector<uint64_t> tags;
    for (const auto& e : doc["events"]) tags.push_back(e["facts"]["schema"]);
    EXPECT_EQ(tags, (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(Snapshots, LabelsReplaceEveryIdentifierAndContextCopiesCountOnce) {
    Event project_x = at(new_event(EventName::ConfigOperation, {Scope{ScopeKind::Project, "x"}},
                                   Severity::Info, Outcome::Observed)
                             .with_fact("kind", "load")
                             .with_fact("schema", 0),
                         300);
    put(project_x);
    put(at(service_event(1, Severity::Info, "x").with_run("run-a"), 200));
    put(at(service_event(2, Severity::Error, "x").with_run("run-a").with_operation("op-z"), 100));
    ASSERT_EQ(state.pool(PoolId::Failure).size(), 2u);  // the error and its context copy
    Selection selection = on(app_scope());
    selection.run = "run-a";
    auto frozen = freeze_snapshot(state, selection);
    ASSERT_TRUE(frozen.ok());
    Json doc = document(*frozen);
    ASSERT_EQ(doc["events"].size(), 2u);  // the copy in both pools once; project x has no run
    // Kept order: the error first, then the newest; labels follow that walk.
    const Json& error = doc["events"][1];
    EXPECT_EQ(error["session"], "session-1");
    EXPECT_EQ(error["scope"], (Json::array({{{"id", "project-2"}, {"kind", "project"}},
                                            {{"id", "service-3"}, {"kind", "service"}}})));
    EXPECT_EQ(error["run"], "run-4");
    EXPECT_EQ(error["operation"], "operation-5");
    EXPECT_EQ(doc["events"][0]["session"], "session-1");
    EXPECT_EQ(doc["selection"], (Json{{"incident", false},
                                      {"run", "run-4"},
                                      {"scope", {{"id", "app-6"}, {"kind", "app"}}}}));
    EXPECT_EQ(doc["sessions"], (Json{{"session-1", "1.0.0"}}));
    EXPECT_EQ(frozen->payload.find(state.session), std::string::npos);
}

TEST_F(Snapshots, WhatDoesNotFitLeavesOldestNonErrorsFirst) {
    for (uint64_t g = 0; g < 192; ++g) {
        Event e = at(service_event(g, g % 8 == 0 ? Severity::Error : Severity::Info), 1000 - g);
        e.facts["state"] = std::string(1800, 'q');
        state.pool(g % 8 == 0 ? PoolId::Failure : PoolId::Normal).push_back(e);
    }
    auto frozen = freeze_snapshot(state, on(app_scope()));
    ASSERT_TRUE(frozen.ok());
    EXPECT_TRUE(frozen->summary.truncated);
    std::string text = to_json_text(*frozen);
    EXPECT_LE(text.size(), kRecordPayloadMax);
    EXPECT_GT(text.size() + 1900, kRecordPayloadMax);
    Json doc = document(*frozen);
    std::set<uint64_t> kept;
    for (const auto& e : doc["events"]) kept.insert(e["facts"]["generation"].get<uint64_t>());
    EXPECT_EQ(kept.size(), frozen->summary.count);
    for (uint64_t g = 0; g < 192; g += 8) EXPECT_TRUE(kept.count(g)) << "error " << g;
    EXPECT_TRUE(kept.count(191));
    EXPECT_FALSE(kept.count(1));
}

}  // namespace
}  // namespace qv
