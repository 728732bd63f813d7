// Service manager stand-in and the process helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/processes.h"
#include "platform/servicecontrol.h"
#include "system/servicemanager.h"
#include "testenv.h"

// Declared here so that posix_spawn can hand the test's own environment to each child.
extern char** environ;

namespace dz {
namespace {

class ServiceManagerTest : public ::testing::Test {
  protected:
    // Resetting before and after each test keeps recorded start requests and running state from
    // leaking between tests.
    void SetUp() override { svc::reset(); }
    void TearDown() override { svc::reset(); }
};

TEST_F(ServiceManagerTest, StartsEachServiceOnceAndRecordsEveryRequest) {
    TServiceManager sm;
    ASSERT_TRUE(sm.Connect(QString(), QString(), SC_MANAGER_ALL_ACCESS));
    for (const char* name : {"AudioSrv", "RasMan"}) {
        ASSERT_TRUE(sm.OpenServiceConnection(name));
        EXPECT_TRUE(sm.StartService()) << name;
        EXPECT_FALSE(sm.StartService()) << name;  // already running
    }
    ASSERT_TRUE(sm.OpenServiceConnection("rasman"));  // names compare without case
    EXPECT_FALSE(sm.StartService());
    // Every StartService call is recorded, including the ones that fail because the service
    // already runs, and each keeps the spelling it was opened with.
    EXPECT_EQ(svc::startRequests(),
              QStringList({"AudioSrv", "AudioSrv", "RasMan", "RasMan", "rasman"}));
    EXPECT_TRUE(svc::isRunning("audiosrv"));
    // A name holding a backslash is refused.
    EXPECT_FALSE(sm.OpenServiceConnection("bad\\name"));
    EXPECT_FALSE(sm.StartService());
}

TEST_F(ServiceManagerTest, WithoutManagerNothingOpensOrStarts) {
    svc::setAvailable(false);
    TServiceManager sm;
    EXPECT_FALSE(sm.Connect());
    EXPECT_EQ(sm.serviceControlManager(), 0u);
    EXPECT_FALSE(sm.OpenServiceConnection("RasMan"));
    EXPECT_FALSE(sm.StartService());
    svc::setAvailable(true);
    TServiceManager remote;
    // Connecting to a named machine fails even when the manager is available.
    EXPECT_FALSE(remote.Connect("otherpc"));  // only the local computer
    // Nothing was recorded because no service connection ever opened.
    EXPECT_TRUE(svc::startRequests().isEmpty());
    EnableDebugPrivilege();  // does nothing, and says nothing
}

// Starts a child with its output sent nowhere, so that nothing it leaves
// behind holds the test's output open.
pid_t spawn(const std::vector<const char*>& argv) {
    pid_t pid = 0;
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    // Standard input, output and error are each opened read-write on /dev/null in the child.
    for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    // On failure posix_spawn returns the error code itself, and the helper turns that into -1.
    return rc == 0 ? pid : -1;
}

TEST(ProcessHelpers, FindsTheServiceHostByCommandLineAndEndsIt) {
    // The shell stops itself: no grandchild outlives the test.
    const pid_t child = spawn({"/bin/sh", "-c", "kill -STOP $$", "-k", "netsvc"});
    // With sh -c, "-k" becomes $0 and "netsvc" becomes $1, so both appear on the command line
    // while the stopped shell waits to be found.
    ASSERT_GT(child, 0);
    qint64 found = 0;
    for (const auto& p : proc::snapshot()) {
        QString cmd;
        GetProcessCommandLine(p.pid, cmd);
        // Both the pid and the text must match, so an unrelated host with the same arguments is
        // not picked up.
        if (p.pid == child && cmd.contains("-k netsvc")) found = p.pid;
    }
    EXPECT_EQ(found, child);
    QString cmd;
    GetProcessCommandLine(child, cmd);
    // The command line joins the arguments with single spaces.
    EXPECT_EQ(cmd, "/bin/sh -c kill -STOP $$ -k netsvc");
    EXPECT_TRUE(proc::terminate(child));
    int status = 0;
    // Reaping confirms the stopped child was ended by a signal and leaves no zombie.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ProcessHelpers, ExitedProcessGivesEmptyCommandLine) {
    const pid_t child = spawn({"/bin/true"});
    ASSERT_GT(child, 0);
    ::siginfo_t info{};
    // Exited but not yet reaped (a zombie), then gone altogether.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    // The output is preset so the check shows that the call clears it rather than leaving it
    // untouched.
    QString cmd = "stale";
    GetProcessCommandLine(child, cmd);
    EXPECT_EQ(cmd, "");
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    cmd = "stale";
    GetProcessCommandLine(child, cmd);
    EXPECT_EQ(cmd, "");
    // A negative pid also yields an empty command line.
    GetProcessCommandLine(-1, cmd);
    EXPECT_EQ(cmd, "");
    EXPECT_FALSE(proc::terminate(0));  // never the own process group
}

TEST(ProcessHelpers, SnapshotHoldsThisProcess) {
    bool seen = false;
    // The executable name must be the test binary's, and the recorded parent must match this
    // process's parent.
    for (const auto& p : proc::snapshot())
        if (p.pid == ::getpid()) seen = p.exeName == "test_system" && p.ppid == ::getppid();
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace dz
