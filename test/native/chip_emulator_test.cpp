// The chip emulator's preload library, driven through the real open, ioctl and close calls by
// zelk_emulator_probe, which prints what each call gave; the emulator's log is checked too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the probe as a child process with the emulator library preloaded and compares what it left
// behind with what a case expects. run_probe prepares a temporary directory, an environment and an
// argument list, spawns the probe, waits for it and reads its standard output and the emulator's
// log into memory before deleting the directory. The parameterized test then searches both texts,
// so a case lists only the lines and fragments that matter to it.
struct ProbeRun {
  int exit_status = -1;
  std::string output;
  std::string log;
};

// A file that cannot be opened reads as an empty string, because an iterator on a failed stream
// equals the end iterator. A run that wrote no log therefore shows up as missing fragments, not as
// an error here.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs the probe's scenario under the emulator with the given ZELK_EMU_* settings.
// `rx`, when not empty, is the ZELK_EMU_RX schedule.
ProbeRun run_probe(const std::string& scenario, const std::vector<std::string>& settings,
                   const std::string& rx) {
  // The process id keeps test processes running at the same time apart. Cases that share a
  // scenario, such as the two `spi` ones, reuse the path in turn, which works because each run
  // removes the directory at its end.
  const auto directory = std::filesystem::temp_directory_path() /
                         ("zelk-probe-" + std::to_string(::getpid()) + "-" + scenario);
  std::filesystem::create_directories(directory);
  const auto log = directory / "log.jsonl";
  const auto output = directory / "output.txt";
  // A log left by an interrupted run under the same path must not be taken for this run's.
  std::filesystem::remove(log);

  // A preload the test itself runs under (a sanitizer's runtime) stays first.
  std::string preload = ZELK_CHIP_EMULATOR;
  // An empty LD_PRELOAD counts as unset, so the list does not start with a bare colon.
  if (const char* outer = std::getenv("LD_PRELOAD"); outer != nullptr && *outer != '\0') {
    preload = std::string(outer) + ":" + preload;
  }
  std::vector<std::string> environment{"LD_PRELOAD=" + preload, "ZELK_EMU_LOG=" + log.string()};
  if (!rx.empty()) {
    const auto schedule = directory / "rx.txt";
    // The temporary stream is closed at the end of this statement, so the schedule is on disk
    // before the probe starts.
    std::ofstream(schedule) << rx;
    environment.push_back("ZELK_EMU_RX=" + schedule.string());
  }
  // The child gets only the variables put in this list, not the whole environment of the test. A
  // ZELK_EMU_* variable set in the calling shell therefore cannot change a case.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // The pointers lead into the strings of `environment`, so that vector must not change from here
  // until the spawn. posix_spawn takes the null pointer as the end of the array.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = ZELK_EMULATOR_PROBE;
  std::string argument = scenario;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the file; the probe's standard error still appears with the
  // test's own.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = 0;
  ProbeRun run;
  // posix_spawn returns an error number, zero for success. On failure there is no child to wait
  // for and exit_status keeps its -1.
  if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
    // A probe ended by a signal also gives -1, so a crash cannot pass for exit status 0.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Both files are read after waitpid, when the child can write no more, and before remove_all
  // deletes them.
  run.output = read_all(output);
  run.log = read_all(log);
  std::filesystem::remove_all(directory);
  return run;
}

struct ProbeCase {
  const char* scenario;
  std::vector<std::string> settings;
  std::vector<std::string> output;  // lines the probe must print
  std::vector<std::string> log;     // fragments of log lines that must be there
  std::string rx{};                 // frames on the air, as ZELK_EMU_RX lists them
};

class ChipEmulatorProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(ChipEmulatorProbe, ServesTheNodesThroughTheRealCalls) {
  const ProbeCase& probe = GetParam();
  const ProbeRun run = run_probe(probe.scenario, probe.settings, probe.rx);
  // Stops the case here, since the searches below would only add noise after a failed run.
  ASSERT_EQ(run.exit_status, 0) << run.output;
  for (const auto& line : probe.output) {
    // The added newline pins the end of the line: "value 1" does not match "value 10". Order and
    // extra lines are not checked.
    EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << "missing \"" << line << "\" in\n"
                                                               << run.output;
  }
  for (const auto& fragment : probe.log) {
    EXPECT_NE(run.log.find(fragment), std::string::npos) << "missing " << fragment << " in\n"
                                                         << run.log;
  }
  // Holds for each scenario, also for those whose list of log fragments is empty: the probe must
  // keep the chip's rules throughout.
  EXPECT_EQ(run.log.find("\"violation\""), std::string::npos) << run.log;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ChipEmulatorProbe,
    testing::Values(
        ProbeCase{
            "gpio",
            {"ZELK_EMU_LINE_BUSY=5", "ZELK_EMU_GPIO=/dev/gpiochip0:pinctrl-rp1:54"},
            {"open ok", "chip gpiochip0 pinctrl-rp1 54", "line ok", "again EBUSY", "input EINVAL",
             "beyond EINVAL", "busy EBUSY", "set ok", "value 1", "spi-ioctl-on-chip ENOTTY",
             "close-line ok", "close-chip ok", "unserved ENOENT"},
            {R"("event":"line","path":"/dev/gpiochip0","offsets":[22],"consumer":"zelk-probe")",
             R"("event":"ce","value":1,"offset":22)", R"("event":"ce","value":0,"offset":22)",
             R"("event":"close","path":"/dev/gpiochip0","line":22)",
             R"("event":"close","path":"/dev/gpiochip0"})"}},
        // STATUS (0x0E) during every command byte; SETUP_AW reads 3, then the 1 written.
        ProbeCase{"spi",
                  {},
                  {"open ok", "speed 8000000", "frames 0e03 0e00 0e01", "joined 0e 01", "close ok"},
                  {R"("event":"close","path":"/dev/spidev0.0")",
                   R"("event":"exit","state":"power-down","ce":0,"spiMessages":2,"spiFrames":4)"}},
        ProbeCase{"spi", {"ZELK_EMU_CHIP=ones"}, {"frames ffff ffff ffff", "joined ff ff"}, {}},
        ProbeCase{"faults",
                  {"ZELK_EMU_OPEN_ERROR=/dev/spidev0.0=EACCES,/dev/gpiochip0=EBUSY"},
                  {"spidev0.0 EACCES", "spidev0.1 ok", "gpiochip0 EBUSY"},
                  {R"("event":"open","path":"/dev/spidev0.0","error":"EACCES")"}},
        ProbeCase{"faults", {"ZELK_EMU_SPI=/dev/spidev1.0"}, {"spidev0.0 ENOENT"}, {}},
        // A packet on RF channel 80 from the default TX_ADDR, then TX_DS (0x2E).
        ProbeCase{
            "send",
            {},
            {"open ok ok ok", "status 2e"},
            {R"("event":"tx","rfChannel":80,"address":"e7e7e7e7e7","payload":"42010203")",
             R"("event":"state","state":"tx")", R"("event":"exit","state":"power-down","ce":0)"}},
        // Two frames on channel 40 (the second padded to RX_PW_P0), one on another channel.
        ProbeCase{"receive",
                  {},
                  {"status 40 4e", "payloads 01020304 0a0b0000"},
                  {R"("event":"rx","rfChannel":40,"payload":"01020304")",
                   R"("event":"rx","rfChannel":40,"payload":"0a0b0000")"},
                  "# ms rfChannel payload\n1 40 01020304\n1.5 41 ffffffff\n3 40 0a0b\n"},
        ProbeCase{"reset",
                  {"ZELK_EMU_RESET_AFTER_MS=50"},
                  {"before 0e46", "after 0e02"},
                  {R"("event":"reset")"}}));

}  // namespace
