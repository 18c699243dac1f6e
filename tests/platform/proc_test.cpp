#include "platform/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_io.hpp"
#include "platform/process_metrics.hpp"
#include "platform/spawn.hpp"
#include "support/descriptors.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// /proc/PID/stat of a process whose name holds a space and a ")", with a start time above 2^32.
constexpr const char* kOddStat =
    "21383 (we) ird) S 21381 21381 6676 0 -1 4194304 100 0 0 0 5 7 0 0 20 0 1 0 4294967301 "
    "3133440 393 18446744073709551615 94589071777792 94589071797673 140725728086048 0 0 0 0 0 0 "
    "0 0 0 17 4 0 0 0 0 0 94589071813680 94589071815296 94589489135616 140725728090763 "
    "140725728090783 140725728090783 140725728092139 0\n";

TEST(ProcParsers, StatFieldsAfterTheLastParenthesis) {
    auto st = parse_proc_stat(kOddStat);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 21383);
    EXPECT_EQ(st->comm, "we) ird");
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->ppid, 21381);
    EXPECT_EQ(st->pgrp, 21381);
    EXPECT_EQ(st->session, 6676);
    EXPECT_EQ(st->utime, 5u);
    EXPECT_EQ(st->stime, 7u);
    EXPECT_EQ(st->num_threads, 1);
    EXPECT_EQ(st->starttime, 4294967301u);
    EXPECT_EQ(st->rss_pages, 393u);
    EXPECT_EQ(identity_text(st->pid, st->starttime), "21383:1:5");

    for (const char* bad : {"", "21383 (cat", "21383 (cat) S 1 2 3",
                            "x (cat) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0 1",
                            "1 (cat) SS 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0 1",
                            "1 (cat) S 1 1 1 0 -1 0 0 0 0 0 x 0 0 0 0 0 0 0 1"}) {
        EXPECT_FALSE(parse_proc_stat(bad)) << bad;
    }
}

TEST(ProcParsers, StatmAndCpuTotals) {
    EXPECT_EQ(parse_statm_resident_pages("1000 250 30 1 0 100 0\n"), 250u);
    EXPECT_FALSE(parse_statm_resident_pages("1000"));

    auto totals = parse_cpu_totals(
        "cpu  10 20 30 40 0 0 0 0 0 0\ncpu0 5 10 15 20 0 0 0 0 0 0\ncpu1 5 10 15 20 0 0 0 0 0 0\n"
        "intr 1 2 3\nctxt 5\n");
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->total_ticks, 100u);
    EXPECT_EQ(totals->processors, 2);
    EXPECT_FALSE(parse_cpu_totals("intr 1 2\n"));
    // Guest time is part of user time already.
    auto guests = parse_cpu_totals("cpu  10 20 30 40 1 2 3 4 7 9\ncpu0 10 20 30 40 1 2 3 4 7 9\n");
    ASSERT_TRUE(guests);
    EXPECT_EQ(guests->total_ticks, 110u);

    // The real user id is the first of the four on the "Uid:" line.
    EXPECT_EQ(parse_status_real_uid("Name:\tsleep\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n"),
              1000u);
    EXPECT_FALSE(parse_status_real_uid("Name:\tsleep\nGid:\t5\t5\t5\t5\n"));
    EXPECT_FALSE(parse_status_real_uid("Uid:\tx\t0\t0\t0\n"));
}

TEST(ProcParsers, Cgroup2MountAndOwnCgroup) {
    // A hybrid layout: v1 controllers, the unified hierarchy below it; one mount point escaped.
    constexpr const char* mountinfo =
        "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
        "42 32 0:39 /sub /sys/fs/my\\040cgroups rw,relatime shared:7 master:1 - cgroup2 cgroup2 "
        "rw\n";
    auto mount = parse_cgroup2_mount(mountinfo);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mount_point, "/sys/fs/my cgroups");
    EXPECT_EQ(mount->root, "/sub");
    EXPECT_FALSE(
        parse_cgroup2_mount("33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"));

    EXPECT_EQ(parse_unified_cgroup_path("9:name=systemd:/\n4:memory:/x/y\n0::/user.slice/a b\n"),
              "/user.slice/a b");
    EXPECT_FALSE(parse_unified_cgroup_path("4:memory:/x/y\n"));

    struct Case {
        Cgroup2Mount mount;
        std::string path;
        std::optional<std::string> folder;
    } cases[] = {
        {{"/sys/fs/cgroup", "/"}, "/", "/sys/fs/cgroup"},
        {{"/sys/fs/cgroup/", "/"}, "/user.slice/x", "/sys/fs/cgroup/user.slice/x"},
        {{"/sys/fs/cgroup", "/user.slice"}, "/user.slice/x", "/sys/fs/cgroup/x"},
        {{"/sys/fs/cgroup", "/user.slice"}, "/user.slicex", std::nullopt},
        {{"/sys/fs/cgroup", "/user.slice"}, "/system.slice", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup_folder(c.mount, c.path), c.folder) << c.path;
}

Spawned start_sleeper(const std::string& cwd = "/") {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.cwd = cwd;
    auto s = spawn_process(o);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
}

// A start returns once the child has begun its exec; its memory shows once sleep is loaded.
bool loaded(pid_t pid) {
    return test::eventually([&] {
        auto st = read_proc_stat(pid);
        return st && st->rss_pages.value_or(0) > 0;
    });
}

bool zombie(pid_t pid) {
    return test::eventually([&] {
        auto st = read_proc_stat(pid);
        return st && st->state == 'Z';
    });
}

// Read in one go while it is short, a kernel file gives what reading it to the end gives: one
// of many pages, which each read gives a page of, and one of less than a page.
TEST(ProcFiles, KernelTextReadInOneGoWhenShort) {
    struct Case {
        const char* path;
        size_t longest_line;
    };
    for (const Case& c : {Case{"/proc/kallsyms", 512}, Case{"/proc/self/mountinfo", 1024}}) {
        SCOPED_TRACE(c.path);
        int fd = ::open(c.path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto whole = pread_to_end(fd);
        auto quick = pread_kernel_text(fd, c.longest_line);
        ::close(fd);
        ASSERT_TRUE(whole && quick);
        EXPECT_GT(whole->size(), 0u);
        EXPECT_EQ(quick->size(), whole->size());
        EXPECT_TRUE(*quick == *whole);
    }
}

TEST(ProcFacts, FactsOfARealChild) {
    test::TempDir dir;
    Spawned s = start_sleeper(dir.path().string());
    pid_t pid = s.child.pid();
    ASSERT_TRUE(loaded(pid));
    auto st = read_proc_stat(pid);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->comm, "sleep");
    EXPECT_EQ(st->ppid, ::getpid());
    EXPECT_EQ(st->session, pid);  // spawned into a new session
    EXPECT_EQ(read_process_cwd(pid), std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(read_process_uid(pid), ::getuid());
    auto rss = read_resident_bytes(pid);
    ASSERT_TRUE(rss);
    EXPECT_GT(*rss, 0u);
    auto totals = read_cpu_totals();
    ASSERT_TRUE(totals);
    EXPECT_GE(totals->processors, 1);
    bool listed = false;
    for (const auto& p : list_processes()) listed |= p.pid == pid && p.comm == "sleep";
    EXPECT_TRUE(listed);
    s.child.kill();
    ASSERT_TRUE(s.child.wait());
}

size_t open_descriptors() {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// A process's reading comes from the stat the listing read, or from one read of its own: a
// process that has gone reads as gone, and a table holds no file of any process between passes.
TEST(ProcFacts, AReadingIsTheListingsOrOneOfItsOwnAndHoldsNoFile) {
    ProcessFactsSource source = proc_facts_source();
    ASSERT_TRUE(source.system_ticks());
    EXPECT_TRUE(source.system_ticks());
    Spawned s = start_sleeper();
    uint32_t pid = static_cast<uint32_t>(s.child.pid());
    ASSERT_TRUE(loaded(static_cast<pid_t>(pid)));
    auto st = read_proc_stat(static_cast<pid_t>(pid));
    ASSERT_TRUE(st);
    for (const ProcStat* seen : std::vector<const ProcStat*>{nullptr, &*st}) {
        auto reading = source.read(pid, seen);
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->starttime, st->starttime);
        EXPECT_GT(reading->resident_bytes, 0u);
    }
    ProcStat listed = *st;
    listed.utime = 1000;
    listed.stime = 7;
    EXPECT_EQ(source.read(pid, &listed)->cpu_ticks, 1007u) << "the listing's reading is used";

    ProcessTable table(1, source);
    table.refresh({});  // /proc/stat, held from now on
    const size_t before = open_descriptors();
    table.refresh({pid});
    EXPECT_EQ(table.processes().count(pid), 1u);
    table.refresh({pid}, {{pid, *st}});
    EXPECT_EQ(table.processes().count(pid), 1u);
    EXPECT_EQ(open_descriptors(), before) << "a process's stat file is held";

    s.child.kill();
    ASSERT_TRUE(zombie(static_cast<pid_t>(pid)));
    EXPECT_FALSE(source.read(pid, nullptr));  // a zombie
    ASSERT_TRUE(s.child.wait());
    EXPECT_FALSE(source.read(pid, nullptr));  // reaped
    EXPECT_FALSE(source.read(0, nullptr));
    table.refresh({pid});
    EXPECT_TRUE(table.processes().empty());
}

// A held stat file reads its own process at every pass and goes with it; what a pass does not
// read is let go at the sweep, and nothing is held past the limit.
TEST(ProcFacts, MemberObservationsFollowTheirProcessesAndLetGoOfWhatAPassDidNotRead) {
    Spawned a = start_sleeper();
    Spawned b = start_sleeper();
    const pid_t pa = a.child.pid();
    const pid_t pb = b.child.pid();
    ASSERT_TRUE(loaded(pa));
    ASSERT_TRUE(loaded(pb));
    const size_t before = open_descriptors();
    MemberObservations stats(1);
    auto first = stats.read(pa);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pid, pa);
    ASSERT_TRUE(stats.read(pb));  // past the limit: read, not held
    EXPECT_EQ(stats.held(), 1u);
    EXPECT_EQ(open_descriptors(), before + 1);
    stats.sweep();
    auto again = stats.read(pa);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->starttime, first->starttime);
    EXPECT_EQ(open_descriptors(), before + 1) << "read through the held file";

    a.child.kill();
    ASSERT_TRUE(a.child.wait());
    EXPECT_FALSE(stats.read(pa));  // reaped: its file fails and goes
    EXPECT_EQ(stats.held(), 0u);
    ASSERT_TRUE(stats.read(pb));
    EXPECT_EQ(stats.held(), 1u);
    stats.sweep();
    stats.sweep();  // a pass that read nothing
    EXPECT_EQ(stats.held(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    b.child.kill();
    ASSERT_TRUE(b.child.wait());
}

// A member keeps the number of the listing that first found it while every listing reads it,
// past the bound of held files too; one a listing missed, or gone, starts again at the next.
TEST(ProcFacts, AMemberIsObservedSinceTheListingThatFirstFoundIt) {
    Spawned a = start_sleeper();
    Spawned b = start_sleeper();
    const pid_t pa = a.child.pid();
    const pid_t pb = b.child.pid();
    ASSERT_TRUE(loaded(pa));
    ASSERT_TRUE(loaded(pb));
    MemberObservations seen(1);  // b is read past the bound, from files opened for the read
    const uint64_t first = seen.listing();
    ASSERT_TRUE(seen.read(pa));
    ASSERT_TRUE(seen.read(pb));
    EXPECT_EQ(seen.sweep(), first + 1);
    ASSERT_TRUE(seen.read(pa));
    ASSERT_TRUE(seen.read(pb));
    EXPECT_EQ(seen.since(pa), first);
    EXPECT_EQ(seen.since(pb), first) << "observed past the bound as well";
    seen.sweep();
    ASSERT_TRUE(seen.read(pa));  // a listing without b
    seen.sweep();
    ASSERT_TRUE(seen.read(pb));
    EXPECT_EQ(seen.since(pa), first);
    EXPECT_EQ(seen.since(pb), first + 3) << "missed by a listing: new again";
    a.child.kill();
    ASSERT_TRUE(a.child.wait());
    EXPECT_FALSE(seen.read(pa));
    EXPECT_EQ(seen.since(pa), 0u) << "gone: no longer observed";
    b.child.kill();
    ASSERT_TRUE(b.child.wait());
}

// The children file held beside a stat reads the process's children as they come and go, costs
// no open after the first, and goes with the stat at the sweep.
TEST(ProcFacts, AHeldChildrenFileFollowsItsProcessesChildren) {
    SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", "while read -r l; do sleep 300 & done"};
    o.in = Stdio::pipe();
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    const pid_t shell = s->child.pid();
    ASSERT_TRUE(loaded(shell));
    const size_t before = open_descriptors();
    MemberObservations stats(4);
    auto children_now = [&] {
        std::vector<int32_t> out;
        EXPECT_TRUE(stats.read(shell));
        EXPECT_TRUE(stats.children(shell, out));
        return out;
    };
    EXPECT_TRUE(children_now().empty());
    EXPECT_EQ(open_descriptors(), before + 2);
    ASSERT_EQ(::write(s->in.get(), "a\nb\n", 4), 4);
    std::vector<int32_t> kids;
    ASSERT_TRUE(test::eventually([&] { return (kids = children_now()).size() == 2; }));
    EXPECT_EQ(open_descriptors(), before + 2) << "read through the held files";
    ASSERT_EQ(::kill(kids[0], SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return children_now() == std::vector<int32_t>{kids[1]}; }));

    stats.sweep();
    stats.sweep();
    EXPECT_EQ(stats.held(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    std::vector<int32_t> unheld;  // read from a file of its own
    EXPECT_TRUE(stats.children(shell, unheld));
    EXPECT_EQ(unheld, std::vector<int32_t>{kids[1]});
    EXPECT_EQ(open_descriptors(), before);
    ::kill(kids[1], SIGKILL);
    s->child.kill();
    (void)s->child.wait();
}

TEST(ProcIdentity, StableWhileAliveAbsentOnceGone) {
    Spawned s = start_sleeper();
    uint32_t pid = static_cast<uint32_t>(s.child.pid());
    auto first = process_identity(pid);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, identity_text(static_cast<int32_t>(pid), read_proc_stat(pid)->starttime));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(process_identity(pid), first);
    EXPECT_TRUE(process_alive(pid));

    s.child.kill();
    // Killed but not yet reaped: a zombie has no identity.
    ASSERT_TRUE(zombie(static_cast<pid_t>(pid)));
    EXPECT_FALSE(process_identity(pid));
    ASSERT_TRUE(s.child.wait());
    EXPECT_FALSE(process_identity(pid));
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(process_identity(0));
}

TEST(ProcIdentity, KillByIdentitySparesAProcessThatReusedThePid) {
    Spawned s = start_sleeper();
    uint32_t pid = static_cast<uint32_t>(s.child.pid());
    std::string identity = *process_identity(pid);

    // The pid now belongs to another process: its identity differs from the recorded one.
    IdentitySource reused = [](uint32_t p) -> std::optional<std::string> {
        return identity_text(static_cast<int32_t>(p), 1);
    };
    EXPECT_FALSE(kill_by_identity(pid, identity, reused));
    EXPECT_FALSE(s.child.wait_for(100ms));
    EXPECT_TRUE(process_alive(pid));

    EXPECT_FALSE(kill_by_identity(pid, identity_text(static_cast<int32_t>(pid), 1)));
    EXPECT_TRUE(process_alive(pid));

    EXPECT_TRUE(kill_by_identity(pid, identity));
    auto st = s.child.wait_for(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_FALSE(kill_by_identity(pid, identity));
}

// The pidfd takes the last descriptor, so the identity cannot be read: the kill says so, and
// its caller tries again, rather than taking the process for gone.
TEST(ProcIdentity, KillByIdentityOutOfDescriptorsSaysSoAndSignalsNothing) {
    Spawned s = start_sleeper();
    uint32_t pid = static_cast<uint32_t>(s.child.pid());
    std::string identity = *process_identity(pid);
    test::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    taken.free_one();
    auto killed = kill_by_identity(pid, identity);
    taken.release();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), EMFILE);
    EXPECT_FALSE(s.child.wait_for(100ms)) << "signalled without its identity read";
    EXPECT_TRUE(kill_by_identity(pid, identity));
    EXPECT_TRUE(s.child.wait_for(5s));
}

TEST(ProcIdentity, AFolderIsReadOnlyWhileThePidIsStillThatProcess) {
    test::TempDir dir;
    Spawned s = start_sleeper(dir.path().string());
    const uint32_t pid = static_cast<uint32_t>(s.child.pid());
    const std::string identity = *process_identity(pid);
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(read_cwd_by_identity(pid, identity), folder);
    EXPECT_EQ(read_cwd_by_identity(pid, identity_text(static_cast<int32_t>(pid), 1)), std::nullopt);
    // The pid changes hands while the folder is read: what was read belongs to the other one.
    int asked = 0;
    IdentitySource reused_meanwhile = [&](uint32_t p) -> std::optional<std::string> {
        return ++asked == 1 ? identity : identity_text(static_cast<int32_t>(p), 1);
    };
    EXPECT_EQ(read_cwd_by_identity(pid, identity, reused_meanwhile), std::nullopt);
    EXPECT_EQ(asked, 2);
    s.child.kill();
    ASSERT_TRUE(s.child.wait());
    EXPECT_EQ(read_cwd_by_identity(pid, identity), std::nullopt);
}

// A held folder reads its process until that process ends: as a zombie it has no folder left,
// so whoever wants the last one must read it before the end.
TEST(ProcIdentity, AHeldProcessFolderReadsItsProcessUntilItEnds) {
    test::TempDir dir;
    Spawned s = start_sleeper(dir.path().string());
    const pid_t pid = s.child.pid();
    UniqueFd held = open_process_folder(pid);
    ASSERT_TRUE(held);
    EXPECT_EQ(read_cwd_at(held.get()), std::filesystem::canonical(dir.path()).string());
    EXPECT_FALSE(open_process_folder(0));
    EXPECT_EQ(read_cwd_at(-1), std::nullopt);
    s.child.kill();
    ASSERT_TRUE(zombie(pid));
    EXPECT_EQ(read_cwd_at(held.get()), std::nullopt);
    ASSERT_TRUE(s.child.wait());
    EXPECT_EQ(read_cwd_at(held.get()), std::nullopt);
}

}  // namespace
}  // namespace qv
