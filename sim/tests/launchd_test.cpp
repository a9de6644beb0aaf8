// The launchd stand-in: job definitions read with libplist, and a job run as launchd runs it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/launchd.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"

namespace tg::sim {
namespace {

using ::testing::HasSubstr;
using testing::SimulatedMac;

std::string jobDefinition(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         body + "</dict>\n</plist>\n";
}

TEST(LaunchJob, ReadsTheKeysLaunchdHonoursFromXMLAndBinaryLists) {
  const std::string xml = jobDefinition(
      "<key>Label</key><string>com.example.job</string>\n"
      "<key>ProgramArguments</key><array><string>/opt/a b/job</string><string>-x</string></array>\n"
      "<key>RunAtLoad</key><true/>\n"
      "<key>StartInterval</key><integer>10</integer>\n"
      "<key>AbandonProcessGroup</key><true/>\n"
      "<key>EnvironmentVariables</key><dict><key>A</key><string>1</string></dict>\n");
  plist_t parsed = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &parsed);
  ASSERT_NE(parsed, nullptr);
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(parsed, &binary, &length);
  const std::string binaryList(binary, length);
  plist_to_bin_free(binary);
  plist_free(parsed);

  for (const std::string& data : {xml, binaryList}) {
    const auto job = parseLaunchJob(data);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->label, "com.example.job");
    EXPECT_EQ(job->program, "/opt/a b/job");
    EXPECT_EQ(job->arguments, (std::vector<std::string>{"/opt/a b/job", "-x"}));
    EXPECT_TRUE(job->runAtLoad);
    EXPECT_EQ(job->startInterval, 10);
    EXPECT_TRUE(job->abandonProcessGroup);
    EXPECT_EQ(job->environment.at("A"), "1");
  }

  const auto program = parseLaunchJob(
      jobDefinition("<key>Label</key><string>j</string><key>Program</key><string>/p</string>"));
  ASSERT_TRUE(program);
  EXPECT_EQ(program->arguments, std::vector<std::string>{"/p"});
  EXPECT_FALSE(program->runAtLoad);
  EXPECT_FALSE(program->abandonProcessGroup);

  const auto unlabelled = parseLaunchJob(jobDefinition("<key>Program</key><string>/p</string>"));
  ASSERT_FALSE(unlabelled);
  EXPECT_EQ(unlabelled.error(), "no Label");
  const auto noProgram = parseLaunchJob(jobDefinition("<key>Label</key><string>j</string>"));
  ASSERT_FALSE(noProgram);
  EXPECT_EQ(noProgram.error(), "neither Program nor ProgramArguments");
  EXPECT_FALSE(parseLaunchJob("Label = j; Program = /p"));
}

// A job whose program records each run and leaves a child behind in its process group.
class LaunchdTest : public ::testing::Test {
 protected:
  // 10-second intervals at a time scale of 0.03 are 0.3 real seconds.
  SimulatedMac mac{"0.03"};
  std::filesystem::path plist = mac.path("/Library/LaunchDaemons/test.job.plist");
  std::filesystem::path children = mac.path("/private/tmp/children");

  void writeJob(bool runAtLoad, bool abandon) {
    const auto program = mac.path("/usr/local/bin/job");
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/bash\n"
                              "[ \"$JOB_SETTING\" = from-plist ] || exit 3\n"
                              "sleep 30 &\n"
                              "echo $! >> \"$TALLYGUARD_ROOT/private/tmp/children\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::ofstream(plist) << jobDefinition(
        "<key>Label</key><string>test.job</string>\n"
        "<key>ProgramArguments</key><array><string>/usr/local/bin/job</string></array>\n"
        "<key>EnvironmentVariables</key><dict><key>JOB_SETTING</key>"
        "<string>from-plist</string></dict>\n"
        "<key>StartInterval</key><integer>10</integer>\n"
        "<key>RunAtLoad</key>" +
        std::string(runAtLoad ? "<true/>" : "<false/>") + "\n<key>AbandonProcessGroup</key>" +
        (abandon ? "<true/>" : "<false/>") + "\n");
  }

  // A job that prints one line on each of its two streams; `outputKeys` are its output keys.
  // Its interval (10 s, 0.3 real seconds) can be made long enough that a stop always comes
  // before a second run.
  void writePrintingJob(const std::string& outputKeys, int interval = 10) {
    const auto program = mac.path("/usr/local/bin/printing-job");
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\necho to standard output\necho to standard error >&2\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::ofstream(plist) << jobDefinition(
        "<key>Label</key><string>test.job</string>\n"
        "<key>Program</key><string>/usr/local/bin/printing-job</string>\n"
        "<key>RunAtLoad</key><true/>\n"
        "<key>StartInterval</key><integer>" +
        std::to_string(interval) + "</integer>\n" + outputKeys);
  }

  // Runs `macsim launchd` until `runs` runs have ended (or, at the most, `seconds` of real
  // time have passed), then stops it; returns the exits of the runs it made. Ending on the
  // record, not after a fixed time, keeps a busy machine from changing the outcome. The
  // stand-in's own output goes to `ownLog` when one is given.
  std::vector<nlohmann::json> runUntil(std::size_t runs, const std::filesystem::path& ownLog = {},
                                       double seconds = 20) {
    const std::size_t before = exitEvents().size();
    loadedNoEarlierThan = realSeconds();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!ownLog.empty()) {
        const int fd = ::open(ownLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execl(MACSIM_PATH, "macsim", "launchd", plist.c_str(), nullptr);
      ::_exit(127);
    }
    (void)testing::eventually([&] { return exitEvents().size() >= before + runs; }, seconds);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto exits = exitEvents();
    exits.erase(exits.begin(), exits.begin() + static_cast<long>(before));
    return exits;
  }

  // Seconds since 1970 on the clock the events are stamped with.
  static double realSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The times at which runs started, in order.
  std::vector<double> startTimes() {
    std::vector<double> times;
    for (const auto& event : mac.events()) {
      if (event["tool"] == "launchd" && event["args"][1] == "start")
        times.push_back(event["time"].get<double>());
    }
    return times;
  }

  // When the last runUntil started the stand-in: it loaded the job no earlier.
  double loadedNoEarlierThan = 0;

  std::vector<nlohmann::json> exitEvents() {
    std::vector<nlohmann::json> exits;
    for (const auto& event : mac.events()) {
      if (event["tool"] == "launchd" && event["args"][1] == "exit") exits.push_back(event);
    }
    return exits;
  }

  std::vector<int> childPids() {
    std::vector<int> pids;
    std::istringstream lines(readWholeFile(children));
    for (int pid = 0; lines >> pid;) pids.push_back(pid);
    return pids;
  }

  // Ends a recorded child that still runs. A child that ended long ago may have left its
  // process ID to another program by now, so only a "sleep 30" is ended.
  static void endChild(int pid) {
    const std::string commandLine = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (commandLine == std::string("sleep\0"
                                   "30\0",
                                   9))
      ::kill(pid, SIGKILL);
  }

  void TearDown() override {
    for (int pid : childPids()) endChild(pid);
  }
};

TEST_F(LaunchdTest, RunAtLoadStartsAtOnceAndStartIntervalAgainAndAgain) {
  writeJob(true, true);
  // Runs at 0, 0.3, 0.6 s and so on: the k-th run starts no sooner than k intervals after the
  // job was loaded, however late the machine lets each one start.
  const auto exits = runUntil(3);
  ASSERT_GE(exits.size(), 3u);
  const std::vector<double> starts = startTimes();
  ASSERT_GE(starts.size(), exits.size());
  for (std::size_t k = 1; k < starts.size(); ++k)
    EXPECT_GE(starts[k] - loadedNoEarlierThan, 0.3 * static_cast<double>(k) - 0.01) << "run " << k;
  for (const auto& exit : exits) EXPECT_EQ(exit["args"][2], "0") << "the plist's environment";
  // Every run that ended wrote its child; one still going when the stand-in was stopped may
  // have written its own too.
  EXPECT_GE(childPids().size(), exits.size());
  EXPECT_LE(childPids().size(), starts.size());
}

TEST_F(LaunchdTest, WithoutRunAtLoadTheFirstRunWaitsForTheInterval) {
  writeJob(false, true);
  // On a busy machine a second run may end before the stand-in is stopped: the first run's
  // start is what counts.
  ASSERT_GE(runUntil(1).size(), 1u);
  const std::vector<double> starts = startTimes();
  ASSERT_GE(starts.size(), 1u);
  EXPECT_GE(starts[0] - loadedNoEarlierThan, 0.3 - 0.01);
}

TEST_F(LaunchdTest, ProcessGroupEndsWithTheRunUnlessAbandoned) {
  for (const bool abandon : {true, false}) {
    std::filesystem::remove(children);
    writeJob(true, abandon);
    ASSERT_GE(runUntil(1).size(), 1u);
    const auto pids = childPids();
    ASSERT_GE(pids.size(), 1u);
    // An abandoned child lives on; otherwise it ends with the run (a busy machine may take a
    // while to deliver the signal, so that wait is generous).
    const auto ended = [&] { return !isProcessAlive(pids[0]); };
    if (abandon) {
      EXPECT_FALSE(testing::eventually(ended, 0.3)) << "AbandonProcessGroup true";
    } else {
      EXPECT_TRUE(testing::eventually(ended, 30)) << "AbandonProcessGroup false";
    }
    for (int pid : pids) endChild(pid);
  }
}

std::size_t countLines(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) count += l == line ? 1 : 0;
  return count;
}

// StandardOutPath and StandardErrorPath, as launchd treats them: paths inside the Mac, opened
// for appending by every run, created when missing, the same file for both streams when both
// name it; no folder is made, and output that cannot go to its file goes nowhere.
TEST_F(LaunchdTest, RunsWriteTheirOutputIntoTheJobsFiles) {
  const std::string folder = "/Library/Logs/Test";
  std::filesystem::create_directories(mac.path(folder));
  const auto own = mac.path("/private/tmp/stand-in.log");
  const std::string out = "to standard output";
  const std::string err = "to standard error";
  constexpr int kOnceOnly = 100000;  // 50 real minutes
  const auto key = [](const std::string& name, const std::string& path) {
    return "<key>" + name + "</key><string>" + path + "</string>\n";
  };

  // Separate files: an existing one is appended to, a missing one is created.
  std::ofstream(mac.path(folder + "/job.out")) << "from before\n";
  writePrintingJob(key("StandardOutPath", folder + "/job.out") +
                   key("StandardErrorPath", folder + "/job.err"));
  // Runs at 0 and 0.3 s.
  const std::size_t runs = runUntil(2, own).size();
  ASSERT_GE(runs, 2u);
  const std::string outFile = readWholeFile(mac.path(folder + "/job.out"));
  EXPECT_EQ(outFile.rfind("from before\n" + out + "\n", 0), 0u) << outFile;
  EXPECT_EQ(countLines(outFile, out), runs) << "every run appends";
  EXPECT_EQ(countLines(outFile, err), 0u);
  const std::string errFile = readWholeFile(mac.path(folder + "/job.err"));
  EXPECT_EQ(countLines(errFile, err), runs);
  EXPECT_EQ(countLines(errFile, out), 0u);
  struct stat created {};
  ASSERT_EQ(::stat(mac.path(folder + "/job.err").c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 0022, 0u) << "only the job's user may write it";
  EXPECT_EQ(created.st_uid, ::geteuid());

  // After a rotation (the file renamed away) the next run makes a new file. From here on one run
  // each: the interval is far longer than the wait for it.
  std::filesystem::rename(mac.path(folder + "/job.out"), mac.path(folder + "/job.out.0"));
  writePrintingJob(
      key("StandardOutPath", folder + "/job.out") + key("StandardErrorPath", folder + "/job.err"),
      kOnceOnly);
  ASSERT_EQ(runUntil(1, own).size(), 1u);
  EXPECT_EQ(readWholeFile(mac.path(folder + "/job.out")), out + "\n");
  EXPECT_EQ(readWholeFile(mac.path(folder + "/job.out.0")), outFile);

  // One file for both streams, named relative to the Mac's top.
  writePrintingJob(key("StandardOutPath", "Library/Logs/Test/both.log") +
                       key("StandardErrorPath", folder + "/both.log"),
                   kOnceOnly);
  ASSERT_EQ(runUntil(1, own).size(), 1u);
  EXPECT_EQ(readWholeFile(mac.path(folder + "/both.log")), out + "\n" + err + "\n");
  // None of these lines reached the stand-in's own log.
  EXPECT_EQ(countLines(readWholeFile(own), out) + countLines(readWholeFile(own), err), 0u)
      << readWholeFile(own);

  // A file in a folder that does not exist: not made, the stand-in says so, the line is lost.
  writePrintingJob(key("StandardOutPath", "/Library/Logs/Missing/job.log") +
                       key("StandardErrorPath", folder + "/job.err"),
                   kOnceOnly);
  std::filesystem::remove(own);
  ASSERT_EQ(runUntil(1, own).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(mac.path("/Library/Logs/Missing")));
  const std::string ownLog = readWholeFile(own);
  EXPECT_THAT(ownLog, HasSubstr("launchd: test.job: cannot open " +
                                mac.path("/Library/Logs/Missing/job.log").string()));
  EXPECT_EQ(countLines(ownLog, out), 0u) << ownLog;
  EXPECT_EQ(countLines(readWholeFile(mac.path(folder + "/job.err")), err), runs + 2);

  // Without output keys the output reaches the stand-in's own log.
  writePrintingJob("", kOnceOnly);
  std::filesystem::remove(own);
  ASSERT_EQ(runUntil(1, own).size(), 1u);
  EXPECT_EQ(readWholeFile(own), out + "\n" + err + "\n");
}

TEST_F(LaunchdTest, LaunchctlLoadsOnceAndUnloads) {
  writeJob(true, true);
  const std::string path = testing::quoted(plist.string());
  ASSERT_EQ(testing::runCommand("launchctl load " + path).status, 0);
  ASSERT_TRUE(testing::eventually([&] { return childPids().size() == 1; }));
  EXPECT_THAT(testing::runCommand("launchctl list").out, HasSubstr("\ttest.job\n"));
  EXPECT_THAT(testing::runCommand("launchctl load " + path).err,
              HasSubstr("service already loaded"));

  ASSERT_EQ(testing::runCommand("launchctl unload " + path).status, 0);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::runCommand("launchctl list").out == "PID\tStatus\tLabel\n"; }));
  const auto again = testing::runCommand("launchctl unload " + path);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("no such service is loaded"));
  EXPECT_EQ(mac.countEvents("launchctl", {"load", plist.string()}), 2u);
}

}  // namespace
}  // namespace tg::sim
